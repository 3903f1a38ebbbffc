/*
 * Runs tables of byte strings through the text decoder and compares verdict, text and error
 * message with exact expected values. The first test decodes each entry twice, with decode_text on
 * the whole string and with a TextDecoder fed byte by byte and then finished, and wants the same
 * result from both. The second hands judge_text_start the text at the start of a file together
 * with the file's size, and checks the kind it returns. Loop expectations carry the case name, so
 * a failure tells its row.
 */
#include "text_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// An empty error marks an entry that must decode; the loop derives the expected verdict from it,
// so a failing entry needs a message here.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;   // when it decodes
  std::string error;  // when it does not
};

const std::string kLe = "the text is UTF-16LE (it begins with the byte order mark FF FE) but does "
                        "not decode: ";

TEST(TextDecoderTest, MarksAndUtf16) {
  using std::string;
  // Entries with a NUL inside give their length, since a std::string built from a plain literal
  // stops at the first NUL. Literals are split after "\xFE" or "\xD8" because a hex escape would
  // swallow a following "a". Byte positions in the errors count the mark: after FF FE and "a\0"
  // the lone surrogate is at byte 4. The pair 3D D8 00 DE is D83D DE00, which gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
  const DecodeCase cases[] = {
      {"bytes pass as they are", string("a\xE9\0b\r\n", 6), string("a\xE9\0b\r\n", 6), ""},
      {"empty", "", "", ""},
      {"a UTF-8 mark is dropped", "\xEF\xBB\xBFSRCIDX=a", "SRCIDX=a", ""},
      {"the mark alone", "\xEF\xBB\xBF", "", ""},
      {"part of a mark is bytes", "\xEF\xBB", "\xEF\xBB", ""},
      {"a mark not at the start stays", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF", ""},
      {"a second mark stays", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF", ""},
      {"UTF-16LE", string("\xFF\xFE" "c\0a\0f\0\xE9\0\r\0\n\0", 14), "caf\xC3\xA9\r\n", ""},
      {"UTF-16BE", string("\xFE\xFF\0c\0\xE9\x20\xAC", 8), "c\xC3\xA9\xE2\x82\xAC", ""},
      {"UTF-16LE surrogate pair", string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", ""},
      {"UTF-16 mark alone", "\xFF\xFE", "", ""},
      {"UTF-16 NUL stays a NUL", string("\xFF\xFE\0\0", 4), string("\0", 1), ""},
      {"a lone low surrogate", string("\xFF\xFE" "a\0\x00\xDC", 6), "",
       kLe + "a low surrogate without its high half at byte 4"},
      {"a high surrogate before a plain unit", string("\xFF\xFE\x3D\xD8" "a\0", 6), "",
       kLe + "a high surrogate without its low half at byte 2"},
      {"a high surrogate at the end", "\xFF\xFE\x3D\xD8", "",
       kLe + "a high surrogate without its low half at byte 2"},
      {"an odd length", string("\xFF\xFE" "a\0b", 5), "",
       kLe + "it ends in the middle of a character (an odd length)"},
      {"big-endian says so", string("\xFE\xFF\xDC\x00", 4), "",
       "the text is UTF-16BE (it begins with the byte order mark FE FF) but does not decode: a "
       "low surrogate without its high half at byte 2"},
  };
  for (const DecodeCase& c : cases) {
    std::string text, error;
    const bool ok = decode_text(c.bytes, &text, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.name;
    // After a failure the output text is left unchecked; only the verdict and the message count.
    if (ok) {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_EQ(error, c.error) << c.name;

    // Fed a byte at a time, as a pipe may deliver it, it reads the same.
    TextDecoder decoder;
    // Output gathers here across the calls, so Feed has to append and not overwrite.
    std::string pieces, piece_error;
    bool piece_ok = true;
    for (char byte : c.bytes) {
      if (!decoder.Feed(&byte, 1, &pieces, &piece_error)) {
        piece_ok = false;
        break;
      }
    }
    // Some verdicts need the end of the input: an odd length, a high surrogate as the last unit,
    // or EF BB that never became a mark. After a failed Feed this is skipped, which keeps the
    // first error.
    if (piece_ok) piece_ok = decoder.Finish(&pieces, &piece_error);
    EXPECT_EQ(piece_ok, ok) << c.name;
    if (ok) {
      EXPECT_EQ(pieces, c.text) << c.name;
    }
    EXPECT_EQ(piece_error, c.error) << c.name;
  }
}

struct StartCase {
  const char* name;
  std::string bytes;  // the whole file, its text as it is
  TextStart::Kind kind;
};

// The start of a file is judged before its lines are read: UTF-16 without
// a byte order mark at any length, control bytes from 1 KiB on, more than
// one in twenty.
TEST(TextDecoderTest, JudgesTheStartOfAFile) {
  const std::string lines = "SRCIDX=s.idx\r\n0 = 1\r\n";
  // `n` bytes of text, `controls` of them control bytes spread among them.
  auto text_with = [](std::size_t n, std::size_t controls, char control) {
    std::string text(n, 'a');
    // Spreads the control bytes by whole steps: 2000 / 101 is 19, so the last lands at 1900.
    // `controls` must not exceed `n`, or the step is 0 and they all fall on the first byte.
    for (std::size_t i = 0; i < controls; ++i) text[i * (n / controls)] = control;
    return text;
  };
  // The limits are tested from both sides: 100 in 2000 is exactly one in twenty and stays text,
  // 101 is over. In the 7-byte UTF-16 case every odd byte is NUL but only one of four even ones;
  // in the 8-byte case two of four even ones are, and it counts as text.
  const StartCase cases[] = {
      {"text", lines, TextStart::kText},
      {"empty", "", TextStart::kText},
      {"little-endian", unmarked_utf16(lines, false), TextStart::kUnmarkedUtf16},
      {"big-endian", unmarked_utf16(lines, true), TextStart::kUnmarkedUtf16},
      {"one character", unmarked_utf16("5", true), TextStart::kUnmarkedUtf16},
      {"one byte and a NUL", std::string("\xFF\0", 2), TextStart::kUnmarkedUtf16},
      {"a long one: UTF-16, not control bytes", unmarked_utf16(std::string(5000, 'x'), false),
       TextStart::kUnmarkedUtf16},
      {"one byte", "5", TextStart::kText},
      {"a line of NULs", std::string(8, '\0') + "\n", TextStart::kText},
      {"a NUL character among UTF-16", std::string("a\0\0\0b\0\n", 7),
       TextStart::kUnmarkedUtf16},
      {"NUL at half the bytes of the other parity", std::string("a\0\0\0\0\0b\0", 8),
       TextStart::kText},
      {"an index record (offset 5, length 10)", std::string("\x05\0\0\0\n\0\0\0", 8),
       TextStart::kText},
      {"a line of text before", "0 = 1\n" + unmarked_utf16(lines, false), TextStart::kText},
      {"a NUL, a CR and an ESC in a short line", std::string("0 = 1\0\r\x1B\n", 9),
       TextStart::kText},
      {"1 KiB of NULs", std::string(1024, '\0'), TextStart::kNotText},
      {"1 KiB less a byte of NULs", std::string(1023, '\0'), TextStart::kText},
      {"one control byte in twenty", text_with(2000, 100, '\x01'), TextStart::kText},
      {"more than one in twenty", text_with(2000, 101, '\x01'), TextStart::kNotText},
      {"ESC", text_with(2000, 101, '\x1B'), TextStart::kNotText},
      {"DEL", text_with(2000, 101, '\x7F'), TextStart::kNotText},
      {"BS", text_with(2000, 101, '\x08'), TextStart::kNotText},
      {"SO", text_with(2000, 101, '\x0E'), TextStart::kNotText},
      {"tabs are text", text_with(2000, 1000, '\t'), TextStart::kText},
      {"line ends are text", text_with(2000, 1000, '\n') + text_with(2000, 1000, '\r'),
       TextStart::kText},
      {"VT and FF are text", text_with(2000, 1000, '\v') + text_with(2000, 1000, '\f'),
       TextStart::kText},
  };
  for (const StartCase& c : cases) {
    const TextStart start = judge_text_start(c.bytes, c.bytes.size());
    EXPECT_EQ(start.kind, c.kind) << c.name;
    EXPECT_EQ(start.text_bytes, c.bytes.size()) << c.name;
  }
  // What counts is the size of the file: a UTF-16 file of 2 KiB whose text
  // is 1 KiB of control bytes is not text.
  const TextStart utf16 = judge_text_start(std::string(1024, '\x01'), 2050);
  // The size 2050 is a two-byte mark plus 1024 units of two bytes, while the text passed in has
  // one byte per character.
  EXPECT_EQ(utf16.kind, TextStart::kNotText);
  EXPECT_EQ(utf16.control_bytes, 1024u);
  // Control bytes alone, yet text: 1000 bytes is below the 1 KiB from which they count.
  EXPECT_EQ(judge_text_start(std::string(1000, '\x01'), 1000).kind, TextStart::kText);
}

}  // namespace
