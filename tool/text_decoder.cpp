/*
 * Turns bytes that arrive in pieces of any size into text, then judges whether a sample of that
 * text is text at all. Feed settles the mode from the first bytes, then passes bytes through or
 * pairs them into 16-bit units for Unit, which joins surrogates and appends UTF-8. What is
 * incomplete at the end of one Feed waits in the members for the next, so one decoder serves one
 * file, and Finish must follow the last Feed to release or refuse what still waits.
 */
#include "text_decoder.h"

namespace {

const char kUtf8Mark[] = "\xEF\xBB\xBF";
const char kUtf16LeMark[] = "\xFF\xFE";
const char kUtf16BeMark[] = "\xFE\xFF";

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// True while `s` may still grow into `mark`.
bool may_become(const std::string& s, const std::string& mark) {
  return s.size() < mark.size() && mark.compare(0, s.size(), s) == 0;
}

// Picks the shortest form for the code point: 0x20AC is below 0x10000 and gives E2 82 AC.
void append_utf8(std::uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

const char* TextDecoder::Name() const {
  return mode_ == Mode::kUtf16Le ? "UTF-16LE (it begins with the byte order mark FF FE)"
                                 : "UTF-16BE (it begins with the byte order mark FE FF)";
}

bool TextDecoder::Fail(const std::string& what, std::uint64_t at, std::string* error) const {
  *error = std::string("the text is ") + Name() + " but does not decode: " + what;
  // UINT64_MAX stands for no position, so the message ends without one.
  if (at != UINT64_MAX) *error += " at byte " + std::to_string(at);
  return false;
}

bool TextDecoder::Unit(std::uint16_t unit, std::string* text, std::string* error) {
  // Feed has already counted both bytes of the unit, so its first byte lies two back.
  const std::uint64_t at = offset_ - 2;
  const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_ != 0) {
    if (!is_low) return Fail("a high surrogate without its low half", high_at_, error);
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    append_utf8(0x10000 + ((std::uint32_t{high_} - 0xD800) << 10) + (unit - 0xDC00u), text);
    high_ = 0;
    return true;
  }
  if (is_low) return Fail("a low surrogate without its high half", at, error);
  if (is_high) {
    high_ = unit;
    high_at_ = at;
    return true;
  }
  append_utf8(unit, text);
  return true;
}

bool TextDecoder::Feed(const char* data, std::size_t n, std::string* text, std::string* error) {
  std::size_t i = 0;
  // Goes byte by byte because a mark may be split between calls. If the mode is still open
  // afterwards, i equals n and the loop over units below does nothing.
  while (mode_ == Mode::kStart && i < n) {
    start_ += data[i++];
    ++offset_;
    if (starts_with(start_, kUtf16LeMark)) {
      mode_ = Mode::kUtf16Le;
    } else if (starts_with(start_, kUtf16BeMark)) {
      mode_ = Mode::kUtf16Be;
    } else if (starts_with(start_, kUtf8Mark)) {
      mode_ = Mode::kBytes;  // the mark is dropped
    } else if (!may_become(start_, kUtf8Mark) && !may_become(start_, kUtf16LeMark) &&
               !may_become(start_, kUtf16BeMark)) {
      mode_ = Mode::kBytes;
      *text += start_;
    }
  }
  if (mode_ == Mode::kBytes) {
    text->append(data + i, n - i);
    offset_ += n - i;
    return true;
  }
  for (; i < n; ++i) {
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    ++offset_;
    // -1 means none is pending; 0 could not, as it is a valid byte.
    if (first_byte_ < 0) {
      first_byte_ = byte;
      continue;
    }
    const std::uint16_t unit = mode_ == Mode::kUtf16Le
                                   ? static_cast<std::uint16_t>(byte << 8 | first_byte_)
                                   : static_cast<std::uint16_t>(first_byte_ << 8 | byte);
    first_byte_ = -1;
    if (!Unit(unit, text, error)) return false;
  }
  return true;
}

bool TextDecoder::Finish(std::string* text, std::string* error) {
  if (mode_ == Mode::kStart) {
    *text += start_;  // too short to be a mark
    // Leaving kStart keeps a second Finish from appending the held bytes again.
    mode_ = Mode::kBytes;
  }
  if (mode_ == Mode::kBytes) return true;
  if (first_byte_ >= 0) return Fail("it ends in the middle of a character (an odd length)",
                                  UINT64_MAX, error);
  if (high_ != 0) return Fail("a high surrogate without its low half", high_at_, error);
  return true;
}

bool decode_text(const std::string& bytes, std::string* text, std::string* error) {
  TextDecoder decoder;
  text->clear();
  return decoder.Feed(bytes.data(), bytes.size(), text, error) && decoder.Finish(text, error);
}

namespace {

bool is_control_byte(unsigned char b) {
  return b <= 0x08 || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
}

// NUL at every byte of one parity, and at fewer than half of the other's
// (a file of NULs is not UTF-16).
bool looks_like_unmarked_utf16(const std::string& text) {
  // A single byte would pass the test below: the odd parity has 0 NULs of 0 bytes, which counts as
  // all.
  if (text.size() < 2) return false;
  std::size_t nuls[2] = {0, 0};
  std::size_t bytes[2] = {0, 0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    ++bytes[i % 2];
    if (text[i] == '\0') ++nuls[i % 2];
  }
  for (int parity = 0; parity < 2; ++parity) {
    const int other = 1 - parity;
    if (nuls[parity] == bytes[parity] && 2 * nuls[other] < bytes[other]) return true;
  }
  return false;
}

}  // namespace

TextStart judge_text_start(const std::string& text, std::size_t file_bytes) {
  TextStart start;
  start.text_bytes = text.size();
  for (const char c : text) {
    if (is_control_byte(static_cast<unsigned char>(c))) ++start.control_bytes;
  }
  // Tested before the control bytes, since NUL is one of them and would make larger UTF-16 samples
  // kNotText.
  if (looks_like_unmarked_utf16(text)) {
    start.kind = TextStart::kUnmarkedUtf16;
  } else if (file_bytes >= kLeastJudgedBytes && start.control_bytes * 20 > start.text_bytes) {
    // Of 1024 bytes, 51 control bytes still pass (1020) and 52 do not (1040).
    start.kind = TextStart::kNotText;
  }
  return start;
}
