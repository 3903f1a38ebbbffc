// The program's text and the system's: on Windows every string inside the
// program is UTF-8, and the wide (UTF-16) functions get it converted, with
// names in the form that takes paths of any length. Elsewhere text is bytes
// that go to the system unchanged.
//
// Text becomes UTF-8 where it comes in: the command line is taken as UTF-16,
// names from the system are UTF-16, and a configuration line goes through
// program_text(). So a message or a name joined from parts of different
// sources (a configuration path and a backup suffix from the command line)
// is in one encoding.

#ifndef IDXMERGE_TOOL_WIN32_TEXT_H_
#define IDXMERGE_TOOL_WIN32_TEXT_H_

#include <cstddef>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

// The length of the well-formed UTF-8 sequence that begins at text[pos]
// (1 to 4), or 0 when none does: a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a code point beyond U+10FFFF.
inline std::size_t utf8_sequence_length(const std::string& text, std::size_t pos) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(pos);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > n) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(pos + k) < 0x80 || byte(pos + k) > 0xBF) return 0;
  }
  return length;
}

inline bool is_utf8(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

#if defined(_WIN32)

// Bytes in `code_page` as UTF-16.
inline std::wstring decode_code_page(UINT code_page, const char* bytes, std::size_t size) {
  if (size == 0) return std::wstring();
  const int n = MultiByteToWideChar(code_page, 0, bytes, static_cast<int>(size), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes, static_cast<int>(size), &wide[0], n);
  return wide;
}

// The program's text as UTF-16. It is UTF-8; a run of bytes that is not
// (which no text that came in through program_text() holds) is read in the
// ANSI code page, as the system's narrow functions would read it, so that
// one stray part cannot garble the UTF-8 around it.
inline std::wstring widen(const std::string& text) {
  std::wstring wide;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    const bool valid = utf8_sequence_length(text, pos) != 0;
    while (end < text.size() && (utf8_sequence_length(text, end) != 0) == valid) {
      end += valid ? utf8_sequence_length(text, end) : 1;
    }
    wide += decode_code_page(valid ? CP_UTF8 : CP_ACP, text.data() + pos, end - pos);
    pos = end;
  }
  return wide;
}

// UTF-16 from the system as the program's text: UTF-8.
inline std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &text[0], n, nullptr, nullptr);
  return text;
}

// Bytes from outside (a line of a configuration file) as the program's text:
// valid UTF-8 (as Notepad saves it, and as a UTF-16 file decodes) is kept;
// any other bytes are text in the ANSI code page, as other programs of the
// system wrote them, and are converted whole.
inline std::string program_text(const std::string& bytes) {
  if (is_utf8(bytes)) return bytes;
  return to_utf8(decode_code_page(CP_ACP, bytes.data(), bytes.size()));
}

// The form of a full path (as GetFullPathNameW gives it) that the wide file
// functions take at any length: "C:\dir\f" becomes "\\?\C:\dir\f" and
// "\\server\share\f" becomes "\\?\UNC\server\share\f". Names already behind
// "\\?\" and devices ("\\.\NUL", as NUL and CON resolve) are kept, and so is
// anything else, which has no long form.
inline std::wstring long_path_form(const std::wstring& full) {
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  const bool drive = full.size() >= 3 && full[1] == L':' && full[2] == L'\\' &&
                     ((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z'));
  return drive ? L"\\\\?\\" + full : full;
}

// The name that the wide file functions get for `path`: its full path in
// long form, so that a path beyond MAX_PATH (260 characters) works, also
// when a temporary's suffix takes it past the limit. The full path is made
// by the system's own rules (".." and "." resolved, "/" read as "\", trailing
// dots and blanks of a name dropped), so a short path names the same file
// as it always did. A path that has no full path is given as it is.
inline std::wstring system_name(const std::string& path) {
  const std::wstring wide = widen(path);
  if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; size != 0 && attempt < 2; ++attempt) {
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    if (n == 0) break;
    if (n < size) {
      full.resize(n);
      return long_path_form(full);
    }
    size = n;  // the working directory changed between the calls
  }
  return wide;
}

#else

inline std::string program_text(const std::string& bytes) { return bytes; }

#endif  // _WIN32

#endif  // IDXMERGE_TOOL_WIN32_TEXT_H_
