// The program's text as it meets the system: UTF-8 inside, converted where
// it comes in and where it goes to the wide functions of Windows.

#include "win32_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SequenceCase {
  const char* name;
  std::string text;
  std::size_t length;  // of the sequence at byte 0
};

TEST(Win32TextTest, Utf8SequenceLength) {
  const SequenceCase cases[] = {
      {"ASCII", "a", 1},
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"the last code point", "\xF4\x8F\xBF\xBF", 4},
      {"Windows-1252 e acute", "\xE9t\xE9", 0},
      {"a continuation byte alone", "\x80", 0},
      {"cut short", "\xE2\x82", 0},
      {"cut short by ASCII", "\xC3" "a", 0},
      {"overlong two bytes", "\xC0\xAF", 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0},
      {"a surrogate", "\xED\xA0\x80", 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"no lead byte of any length", "\xF8\x88\x80\x80\x80", 0},
  };
  for (const SequenceCase& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << c.name;
  }
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("my caf\xC3\xA9/\xCE\xB1\xCE\xB2.idx"));
  EXPECT_FALSE(is_utf8("my caf\xE9/\xCE\xB1\xCE\xB2.idx"));
}

TEST(Win32TextTest, ProgramTextKeepsUtf8) {
  for (const std::string text : {"", "d.idx", "C:\\my caf\xC3\xA9\\d.idx", "\xCE\xB1\xCE\xB2-\xD0\xB6"}) {
    EXPECT_EQ(program_text(text), text);
  }
}

#if !defined(_WIN32)
// Names are bytes that go to the system as they are, whatever they hold.
TEST(Win32TextTest, ProgramTextKeepsAnyBytesOutsideWindows) {
  const std::string bytes = "my caf\xE9/\xFF\x80.idx";
  EXPECT_EQ(program_text(bytes), bytes);
}
#else

std::string ansi_as_utf8(const std::string& bytes) {
  return to_utf8(decode_code_page(CP_ACP, bytes.data(), bytes.size()));
}

// A line that is not UTF-8 was written in the ANSI code page: it becomes the
// UTF-8 of those characters, so that it joins UTF-8 text as one encoding.
TEST(Win32TextTest, ProgramTextReadsOtherBytesInTheAnsiCodePage) {
  const std::string cp1252 = "SRCIDX=my caf\xE9\\s.idx";
  const std::string text = program_text(cp1252);
  EXPECT_EQ(text, ansi_as_utf8(cp1252));
  EXPECT_TRUE(is_utf8(text));
  EXPECT_NE(text, cp1252);
  EXPECT_EQ(widen(text), decode_code_page(CP_ACP, cp1252.data(), cp1252.size()));
}

// Each part of a text is read in its own encoding: one byte that is not
// UTF-8 does not turn the UTF-8 beside it into ANSI characters.
TEST(Win32TextTest, WidenReadsEachPartInItsEncoding) {
  const std::string greek = "\xCE\xB1\xCE\xB2";  // alpha beta
  EXPECT_EQ(widen(greek + ".cfg: 'caf\xE9'"),
            L"\u03B1\u03B2.cfg: 'caf" + decode_code_page(CP_ACP, "\xE9", 1) + L"'");
  EXPECT_EQ(widen("x\xE9\xE8y" + greek),
            L"x" + decode_code_page(CP_ACP, "\xE9\xE8", 2) + L"y\u03B1\u03B2");
  EXPECT_EQ(widen(""), L"");
  EXPECT_EQ(to_utf8(widen("caf\xC3\xA9 \xF0\x9F\x98\x80")), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

struct LongFormCase {
  const wchar_t* full;
  const wchar_t* expected;
};

TEST(Win32TextTest, LongPathForm) {
  const LongFormCase cases[] = {
      {L"C:\\dir\\d.idx", L"\\\\?\\C:\\dir\\d.idx"},
      {L"z:\\d.idx", L"\\\\?\\z:\\d.idx"},
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\d.idx", L"\\\\?\\UNC\\server\\share\\d.idx"},
      {L"\\\\?\\C:\\dir\\d.idx", L"\\\\?\\C:\\dir\\d.idx"},          // already long
      {L"\\\\?\\UNC\\server\\share\\d", L"\\\\?\\UNC\\server\\share\\d"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},                                // a device
      {L"\\\\.\\COM1", L"\\\\.\\COM1"},
      {L"", L""},
      {L"d.idx", L"d.idx"},  // not a full path: nothing to add
  };
  for (const LongFormCase& c : cases) {
    EXPECT_EQ(long_path_form(c.full), c.expected) << "full path: " << to_utf8(c.full);
  }
}

std::wstring current_directory() {
  wchar_t buffer[32768];
  const DWORD n = GetCurrentDirectoryW(32768, buffer);
  std::wstring dir(buffer, n);
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  return dir;
}

TEST(Win32TextTest, SystemNameIsTheFullPathInLongForm) {
  const std::wstring here = current_directory();
  ASSERT_EQ(here.compare(1, 2, L":\\"), 0) << to_utf8(here);
  EXPECT_EQ(system_name("d.idx"), L"\\\\?\\" + here + L"d.idx");
  EXPECT_EQ(system_name("sub/../d.idx"), L"\\\\?\\" + here + L"d.idx");
  EXPECT_EQ(system_name("C:/dir/./d.idx"), L"\\\\?\\C:\\dir\\d.idx");
  EXPECT_EQ(system_name("C:\\my caf\xC3\xA9\\d.idx"), L"\\\\?\\C:\\my caf\u00E9\\d.idx");
  EXPECT_EQ(system_name("\\\\server\\share\\d.idx"), L"\\\\?\\UNC\\server\\share\\d.idx");
  EXPECT_EQ(system_name("\\\\?\\C:\\a\\..\\d.idx"), L"\\\\?\\C:\\a\\..\\d.idx");  // as given
  EXPECT_EQ(system_name("NUL"), L"\\\\.\\NUL");
  EXPECT_EQ(system_name(""), L"");
  // Far beyond MAX_PATH, the name is still whole.
  const std::string deep = "C:\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') + "\\d.idx";
  EXPECT_EQ(system_name(deep), L"\\\\?\\" + widen(deep));
}

#endif  // _WIN32

}  // namespace
