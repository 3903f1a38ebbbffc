/*
 * Tests how configuration bytes become text: which byte order marks are dropped, how UTF-16 is
 * turned into UTF-8 and what is said of input that does not decode. Each input goes through the
 * decoder twice, in one piece and byte by byte, and both ways must agree, as state has to carry
 * over between Feed calls until Finish settles what is still open. The second test follows the
 * decoder's verdict on whether unmarked input looks like UTF-16, and the moment from which that
 * verdict is given.
 */
#include "text_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// An empty `error` means that the bytes must decode, and `text` is then compared; otherwise `text`
// is not looked at. The bytes are a std::string with an explicit length wherever they hold a NUL,
// which would end a plain literal.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;   // when it decodes
  std::string error;  // when it does not
};

// The message for little-endian input up to its reason; each failing case adds its own.
const std::string kLe = "the text is UTF-16LE (it begins with the byte order mark FF FE) but does "
                        "not decode: ";

TEST(TextDecoderTest, MarksAndUtf16) {
  using std::string;
  // Positions in the messages count from the start of the input, mark included: after FF FE and
  // the two bytes of "a", a bad unit is at byte 4. A high surrogate is blamed itself, not the unit
  // after it. The pair 3D D8 00 DE holds D83D and DE00, which make U+1F600. Literals are split
  // after a mark because a following "a" or "c" would be read as part of the hex escape.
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
    if (ok) {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_EQ(error, c.error) << c.name;

    // Fed a byte at a time, as a pipe may deliver it, it reads the same.
    TextDecoder decoder;
    // `pieces` is handed to each Feed and to Finish and compared only at the end, so the test
    // relies on both adding to the string rather than replacing it.
    std::string pieces, piece_error;
    bool piece_ok = true;
    for (char byte : c.bytes) {
      // Feeding stops at the first error, whose text must be the one that the whole input gave,
      // with the same byte position although each call saw a single byte.
      if (!decoder.Feed(&byte, 1, &pieces, &piece_error)) {
        piece_ok = false;
        break;
      }
    }
    // Some answers are known only at the end: EF BB may still become a mark, and an odd byte or a
    // high surrogate may still be completed. Finish has to settle them, so it is called unless an
    // error came before.
    if (piece_ok) piece_ok = decoder.Finish(&pieces, &piece_error);
    EXPECT_EQ(piece_ok, ok) << c.name;
    if (ok) {
      EXPECT_EQ(pieces, c.text) << c.name;
    }
    EXPECT_EQ(piece_error, c.error) << c.name;
  }
}

struct Utf16Case {
  const char* name;
  std::string bytes;
  bool looks_like_utf16;
};

// UTF-16 without a mark is read as bytes; the decoder tells whether the
// first line looks like it, once that line is whole.
TEST(TextDecoderTest, TellsAFirstLineThatLooksLikeUnmarkedUtf16) {
  const std::string lines = "SRCIDX=s.idx\r\n0 = 1\r\n";
  // The negative cases lie close to the rule. In the index record the bytes before the LF are 05
  // 00 00 00, with NULs at odd offsets but also at offset 2, so it is not taken for text. A line
  // of NULs alone does not count either.
  const Utf16Case cases[] = {
      {"little-endian", unmarked_utf16(lines, false), true},
      {"big-endian", unmarked_utf16(lines, true), true},
      {"one line without a line end", unmarked_utf16("0 = 1", false), true},
      {"one character", unmarked_utf16("5", true), true},
      {"the rest of the file does not matter", unmarked_utf16("5 = 1\n", false) + "\x01\x02\x03",
       true},
      {"with a byte order mark it is decoded", "\xFF\xFE" + unmarked_utf16(lines, false), false},
      {"UTF-8", lines, false},
      {"no NUL at all", "S", false},
      {"a line of NULs", std::string(8, '\0') + "\n", false},
      {"NUL at every odd byte, and at an even one too", std::string("a\0\0\0b\0\n", 7), false},
      {"an index record (offset 5, length 10)", std::string("\x05\0\0\0\n\0\0\0", 8), false},
      {"only the first line counts", "0 = 1\n" + unmarked_utf16(lines, false), false},
      {"an empty first line", "\n" + unmarked_utf16(lines, false), false},
      {"empty", "", false},
  };
  for (const Utf16Case& c : cases) {
    TextDecoder whole;
    std::string text, error;
    ASSERT_TRUE(whole.Feed(c.bytes.data(), c.bytes.size(), &text, &error)) << c.name;
    ASSERT_TRUE(whole.Finish(&text, &error)) << c.name;
    EXPECT_EQ(whole.LooksLikeUnmarkedUtf16(), c.looks_like_utf16) << c.name;

    // Byte by byte: known from the first line end on, not before.
    const std::size_t line_end = c.bytes.find('\n');
    TextDecoder pieces;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      ASSERT_TRUE(pieces.Feed(&c.bytes[i], 1, &text, &error)) << c.name;
      // Without a line end this stays false through the loop; the verdict for such input is then
      // expected only after Finish, below.
      const bool first_line_whole = line_end != std::string::npos && i >= line_end;
      EXPECT_EQ(pieces.LooksLikeUnmarkedUtf16(), c.looks_like_utf16 && first_line_whole)
          << c.name << ", byte " << i;
    }
    ASSERT_TRUE(pieces.Finish(&text, &error)) << c.name;
    EXPECT_EQ(pieces.LooksLikeUnmarkedUtf16(), c.looks_like_utf16) << c.name;
  }
}

}  // namespace
