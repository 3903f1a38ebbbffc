// The bytes of a configuration file as the text its lines are read from.
//
// A file that begins with a UTF-16 byte order mark (FF FE: little-endian,
// FE FF: big-endian) is UTF-16 text and comes out as UTF-8, without the
// mark. A UTF-8 byte order mark (EF BB BF) at the very start is dropped.
// Any other file is bytes and comes out exactly as it is, whatever its
// encoding; so does a byte order mark anywhere but at the start.
//
// UTF-16 without a byte order mark cannot be told from bytes for sure, so
// it is read as bytes too (and its lines end at their first NUL); the
// decoder only tells whether the first line looks like it, so that the user
// can be told how to save the file.

#ifndef IDXMERGE_TOOL_TEXT_DECODER_H_
#define IDXMERGE_TOOL_TEXT_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

class TextDecoder {
 public:
  // Appends the text of the next `n` bytes of the file to *text. Fails,
  // with the reason in *error, on UTF-16 that does not decode.
  bool Feed(const char* data, std::size_t n, std::string* text, std::string* error);
  // At the end of the file; fails when UTF-16 text ends inside a character.
  bool Finish(std::string* text, std::string* error);

  // True once the first line of text read as bytes (up to its first LF, or
  // all of it at the end) is whole and has NUL at every even byte and at no
  // odd one, or the reverse: ASCII text in UTF-16 without a byte order mark.
  bool LooksLikeUnmarkedUtf16() const;

 private:
  enum class Mode { kStart, kBytes, kUtf16Le, kUtf16Be };

  bool Unit(std::uint16_t unit, std::string* text, std::string* error);
  bool Fail(const std::string& what, std::uint64_t at, std::string* error) const;
  const char* Name() const;
  void LookAtFirstLine(const char* data, std::size_t n);

  Mode mode_ = Mode::kStart;
  std::string start_;          // the first bytes, until they tell the mode
  std::uint64_t offset_ = 0;   // bytes of the file taken so far
  int first_byte_ = -1;        // the first byte of a UTF-16 unit, if pending
  std::uint16_t high_ = 0;     // a high surrogate waiting for its low half
  std::uint64_t high_at_ = 0;  // where it began

  // The first line of text read as bytes, as far as it has come: where each
  // of its even and odd bytes are NUL, not NUL, or both.
  struct FirstLine {
    bool whole = false;
    std::uint64_t length = 0;
    bool nul_at[2] = {false, false};
    bool text_at[2] = {false, false};
  };
  FirstLine first_line_;
};

// The whole file at once.
bool decode_text(const std::string& bytes, std::string* text, std::string* error);

#endif  // IDXMERGE_TOOL_TEXT_DECODER_H_
