#include "ustring.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

namespace {

const char kWhiteSpace[] = " \t\v\f";
const char kCommentMarker[] = "//";

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The number parsers skip a wider class: line feed and carriage return too.
bool is_number_space(char c) {
  return is_white_space(c) || c == '\n' || c == '\r';
}

// Value of `c` as a digit of `base`, or -1.
int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

// A parsed integer before its range check: sign and magnitude, with
// `overflow` set when the magnitude does not fit 64 bits.
struct Magnitude {
  bool negative = false;
  bool overflow = false;
  std::uint64_t value = 0;
};

// Picks the text to read and its base. The automatic base searches the
// whole text for "0X", then for "0x", and reads hexadecimal behind the first
// occurrence; a leading zero never means octal. Returns false for a base
// that is not supported.
bool choose_base(const std::string& text, int base, std::string::size_type* start,
                 int* chosen) {
  *start = 0;
  if (base == 8 || base == 10 || base == 16) {
    *chosen = base;
    return true;
  }
  if (base != -1) return false;
  std::string::size_type p = text.find("0X");
  if (p == std::string::npos) p = text.find("0x");
  if (p == std::string::npos) {
    *chosen = 10;
  } else {
    *start = p + 2;
    *chosen = 16;
  }
  return true;
}

// Reads one integer from text[pos...] in `base`, by the rules documented in
// the header. Returns false when no number could be read.
bool read_magnitude(const std::string& text, std::string::size_type pos, int base,
                    bool allow_minus, Magnitude* out) {
  const std::string::size_type n = text.size();
  while (pos < n && is_number_space(text[pos])) ++pos;
  if (pos == n) return false;
  if (text[pos] == '+' || text[pos] == '-') {
    if (text[pos] == '-') {
      if (!allow_minus) return false;
      out->negative = true;
    }
    ++pos;
  }
  if (base == 16 && pos + 1 < n && text[pos] == '0' &&
      (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    pos += 2;  // a prefix; a digit must follow it directly
  }
  bool any_digit = false;
  for (; pos < n; ++pos) {
    const int d = digit_value(text[pos], base);
    if (d < 0) break;
    any_digit = true;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (out->value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      out->overflow = true;
    } else {
      out->value = out->value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  return any_digit;
}

// Parses `text` as an integer of type T; sets *ok when given, returns 0 on
// failure.
template <typename T>
T parse_integer(const std::string& text, bool* ok, int base) {
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  Magnitude m;
  std::string::size_type start = 0;
  int chosen = 0;
  bool good = choose_base(text, base, &start, &chosen) &&
              read_magnitude(text, start, chosen, kSigned, &m) && !m.overflow;
  T result = 0;
  if (good) {
    const std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!m.negative) {
      good = m.value <= max_positive;
      if (good) result = static_cast<T>(m.value);
    } else {
      // The magnitude of the lowest value is max + 1.
      good = m.value <= max_positive + 1;
      if (good) {
        result = m.value == 0 ? T(0) : static_cast<T>(-static_cast<T>(m.value - 1) - 1);
      }
    }
  }
  if (ok) *ok = good;
  return good ? result : T(0);
}

// Collects the longest prefix of `text` that has the shape of a decimal
// real number. Sets *has_digit when the mantissa holds a digit.
std::string collect_real(const std::string& text, bool* has_digit) {
  const std::string::size_type n = text.size();
  std::string::size_type pos = 0;
  while (pos < n && is_number_space(text[pos])) ++pos;
  std::string run;
  if (pos < n && (text[pos] == '+' || text[pos] == '-')) run += text[pos++];
  bool seen_point = false;
  *has_digit = false;
  for (; pos < n; ++pos) {
    const char c = text[pos];
    if (c >= '0' && c <= '9') {
      *has_digit = true;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
    run += c;
  }
  if (*has_digit && pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
    // The exponent counts only with at least one digit; "2e" reads as 2.
    std::string exponent(1, text[pos]);
    std::string::size_type p = pos + 1;
    if (p < n && (text[p] == '+' || text[p] == '-')) exponent += text[p++];
    bool exponent_digit = false;
    for (; p < n && text[p] >= '0' && text[p] <= '9'; ++p) {
      exponent += text[p];
      exponent_digit = true;
    }
    if (exponent_digit) run += exponent;
  }
  return run;
}

// strtod reads the decimal point of the current locale; the text is read
// by the conventions of the "C" locale, so its "." is put into that form.
std::string in_current_locale(std::string run) {
  const char* point = std::localeconv()->decimal_point;
  if (!point || std::strcmp(point, ".") == 0) return run;
  const std::string::size_type at = run.find('.');
  if (at != std::string::npos) run.replace(at, 1, point);
  return run;
}

// A fresh stream in the classic locale with the default format state.
struct NumberStream {
  std::ostringstream os;
  NumberStream() { os.imbue(std::locale::classic()); }
};

template <typename T>
UString format_real(T value) {
  NumberStream s;
  s.os << static_cast<double>(value);
  return UString(s.os.str());
}

// Integer text: `padded_hex` selects the setNum style of base 16 (at least
// four upper-case digits, "0"-filled), otherwise lower-case digits as
// needed. Negative values in base 8 and 16 are written as their two's
// complement in the width of T.
template <typename T>
UString format_integer(T value, int base, bool padded_hex) {
  using Unsigned = typename std::make_unsigned<T>::type;
  NumberStream s;
  switch (base) {
    case 10:
      // Widened so that a char-sized type would never be written as a
      // character.
      if constexpr (std::numeric_limits<T>::is_signed) {
        s.os << static_cast<long long>(value);
      } else {
        s.os << static_cast<unsigned long long>(value);
      }
      break;
    case 8:
      s.os << std::oct << static_cast<unsigned long long>(static_cast<Unsigned>(value));
      break;
    case 16:
      if (padded_hex) {
        s.os.fill('0');
        s.os.width(4);
        s.os << std::uppercase << std::hex << std::right;
      } else {
        s.os << std::hex;
      }
      s.os << static_cast<unsigned long long>(static_cast<Unsigned>(value));
      break;
    default:
      break;
  }
  return UString(s.os.str());
}

}  // namespace

UString::UString() = default;
UString::UString(const std::string& s) : std::string(s) {}
UString::UString(const std::string& s, unsigned int pos) : std::string(s, pos) {}
UString::UString(const std::string& s, unsigned int pos, unsigned int n)
    : std::string(s, pos, n) {}
UString::UString(const char* s) : std::string(s) {}
UString::UString(const char* s, unsigned int n) : std::string(s, n) {}
UString::UString(unsigned int n, char c) : std::string(n, c) {}

UString UString::stripWhiteSpace() const {
  const size_type begin = find_first_not_of(kWhiteSpace);
  if (begin == npos) return *this;  // empty or all whitespace: unchanged
  const size_type end = find_last_not_of(kWhiteSpace);
  return UString(substr(begin, end - begin + 1));
}

UString UString::simplifyWhiteSpace() const {
  const UString stripped = stripWhiteSpace();
  UString result;
  result.reserve(stripped.size());
  bool in_run = false;
  for (char c : stripped) {
    if (c == '\0') {
      in_run = false;
    } else if (!is_white_space(c)) {
      result += c;
      in_run = false;
    } else if (!in_run) {
      result += c;
      in_run = true;
    }
  }
  return result;
}

UString UString::section(const char* sep, int first, int last) {
  return section(std::string(sep), first, last);
}

UString UString::section(std::string sep, int first, int last) {
  if (sep.empty()) return UString();
  int field = -1;
  size_type start = 0;
  size_type end = find(sep, 0);
  while (start != npos) {
    ++field;
    if (field == first) {
      while (end != npos && field != last) {
        end = find(sep, end + sep.size());
        ++field;
      }
      return UString(substr(start, end == npos ? npos : end - start));
    }
    start = end == npos ? npos : end + sep.size();
    end = start == npos ? npos : find(sep, start);
  }
  return UString();
}

int UString::sectionCount(std::string sep) {
  const UString simplified = simplifyWhiteSpace();
  int count = 0;
  for (size_type p = simplified.find(sep, 0); p != npos; p = simplified.find(sep, p + 1)) {
    ++count;
  }
  return count;
}

int UString::sectionCount(const char* sep) { return sectionCount(std::string(sep)); }

UString UString::comment() const {
  const size_type p = find(kCommentMarker);
  return p == npos ? UString() : UString(substr(p + 2));
}

UString UString::removeComment() const {
  const size_type p = find(kCommentMarker);
  return p == npos ? *this : UString(substr(0, p));
}

UString UString::lower() const {
  UString result(*this);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

UString UString::upper() const {
  UString result(*this);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool UString::operator==(const char* s) { return compare(s) == 0; }

UString UString::operator+(const char* s) {
  UString result(*this);
  result.append(s);
  return result;
}

short UString::toShort(bool* ok, int base) const { return parse_integer<short>(*this, ok, base); }
unsigned short UString::toUShort(bool* ok, int base) const {
  return parse_integer<unsigned short>(*this, ok, base);
}
int UString::toInt(bool* ok, int base) const { return parse_integer<int>(*this, ok, base); }
unsigned int UString::toUInt(bool* ok, int base) const {
  return parse_integer<unsigned int>(*this, ok, base);
}
long UString::toLong(bool* ok, int base) const { return parse_integer<long>(*this, ok, base); }
unsigned long UString::toULong(bool* ok, int base) const {
  return parse_integer<unsigned long>(*this, ok, base);
}

char UString::toByte(bool* ok, int base) const {
  const unsigned int low = static_cast<unsigned short>(toShort(ok, base)) & 0xFFu;
  return static_cast<char>(low >= 0x80u ? static_cast<int>(low) - 0x100 : static_cast<int>(low));
}

unsigned char UString::toUByte(bool* ok, int base) const {
  return static_cast<unsigned char>(toUShort(ok, base) & 0xFFu);
}

double UString::toDouble(bool* ok) const {
  bool has_digit = false;
  const std::string run = collect_real(*this, &has_digit);
  double value = 0;
  bool good = has_digit;
  if (good) {
    errno = 0;
    value = std::strtod(in_current_locale(run).c_str(), nullptr);
    good = errno != ERANGE;
  }
  if (ok) *ok = good;
  return good ? value : 0.0;
}

float UString::toFloat(bool* ok) const {
  const double value = toDouble(ok);
  // Beyond half an ulp above FLT_MAX the nearest float is infinity; the
  // conversion itself would be undefined there.
  const double overflow_threshold = 0x1.ffffffp127;
  if (value >= overflow_threshold) return std::numeric_limits<float>::infinity();
  if (value <= -overflow_threshold) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

UString UString::setNum(float value) { return format_real(value); }
UString UString::setNum(double value) { return format_real(value); }
UString UString::setNum(short value, int base) { return format_integer(value, base, true); }
UString UString::setNum(unsigned short value, int base) {
  return format_integer(value, base, true);
}
UString UString::setNum(int value, int base) { return format_integer(value, base, true); }
UString UString::setNum(unsigned int value, int base) { return format_integer(value, base, true); }
UString UString::setNum(long value, int base) { return format_integer(value, base, true); }
UString UString::setNum(unsigned long value, int base) {
  return format_integer(value, base, true);
}

UString UString::number(float value) { return format_real(value); }
UString UString::number(double value) { return format_real(value); }
UString UString::number(long value, int base) { return format_integer(value, base, false); }
UString UString::number(unsigned long value, int base) {
  return format_integer(value, base, false);
}
UString UString::number(int value, int base) { return format_integer(value, base, false); }
UString UString::number(unsigned int value, int base) {
  return format_integer(value, base, false);
}

std::string& UString::replaceSlash(std::string& s) {
  for (size_type p = s.find('\\'); p != npos; p = s.find('\\', p)) s[p] = '/';
  return s;
}

UString UString::fixDirectory() {
  UString result = stripWhiteSpace();
  replaceSlash(result);
  if (!result.empty() && result.back() != '/') result = result + "/";
  return result;
}

UString UString::sprintf(const char* format, ...) {
  char buffer[2048] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return UString(static_cast<const char*>(buffer));
}
