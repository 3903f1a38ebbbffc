#include "text_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
    std::string pieces, piece_error;
    bool piece_ok = true;
    for (char byte : c.bytes) {
      if (!decoder.Feed(&byte, 1, &pieces, &piece_error)) {
        piece_ok = false;
        break;
      }
    }
    if (piece_ok) piece_ok = decoder.Finish(&pieces, &piece_error);
    EXPECT_EQ(piece_ok, ok) << c.name;
    if (ok) {
      EXPECT_EQ(pieces, c.text) << c.name;
    }
    EXPECT_EQ(piece_error, c.error) << c.name;
  }
}

}  // namespace
