// The bytes of a configuration file as the text its lines are read from.
//
// A file that begins with a UTF-16 byte order mark (FF FE: little-endian,
// FE FF: big-endian) is UTF-16 text and comes out as UTF-8, without the
// mark. A UTF-8 byte order mark (EF BB BF) at the very start is dropped.
// Any other file is bytes and comes out exactly as it is, whatever its
// encoding; so does a byte order mark anywhere but at the start.
//
// UTF-16 without a byte order mark cannot be told from bytes for sure, so
// the decoder reads it as bytes too; judge_text_start tells it, and a file
// that is not text, from the first text of the file, before any line is
// taken.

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

 private:
  enum class Mode { kStart, kBytes, kUtf16Le, kUtf16Be };

  bool Unit(std::uint16_t unit, std::string* text, std::string* error);
  bool Fail(const std::string& what, std::uint64_t at, std::string* error) const;
  const char* Name() const;

  Mode mode_ = Mode::kStart;
  std::string start_;          // the first bytes, until they tell the mode
  std::uint64_t offset_ = 0;   // bytes of the file taken so far
  int first_byte_ = -1;        // the first byte of a UTF-16 unit, if pending
  std::uint16_t high_ = 0;     // a high surrogate waiting for its low half
  std::uint64_t high_at_ = 0;  // where it began
};

// The whole file at once.
bool decode_text(const std::string& bytes, std::string* text, std::string* error);

// How much of a file is judged before its first line is taken, and the
// least of it that can be judged not text: a short file with a few
// control bytes is still read line by line.
constexpr std::size_t kTextSampleBytes = 64 * 1024;
constexpr std::size_t kLeastJudgedBytes = 1024;

struct TextStart {
  enum Kind {
    kText,
    // NUL at every byte of one parity and at fewer than half of the other's:
    // ASCII as UTF-16 without a byte order mark, which read as bytes would
    // end each line at its first NUL.
    kUnmarkedUtf16,
    // More than one byte in twenty is a control byte that no text holds
    // (00-08, 0E-1F, 7F; tab, line ends, VT and FF are text).
    kNotText,
  };
  Kind kind = kText;
  std::size_t control_bytes = 0;  // of `text`
  std::size_t text_bytes = 0;
};

// Judges `text`, the decoded text of the first `file_bytes` bytes of a file
// (its first kTextSampleBytes, or all of a shorter one). The UTF-16 pattern
// counts in a text of any length from two bytes; control bytes only where
// `file_bytes` is at least kLeastJudgedBytes.
TextStart judge_text_start(const std::string& text, std::size_t file_bytes);

#endif  // IDXMERGE_TOOL_TEXT_DECODER_H_
