// Any text and base for the number parsers: no undefined behaviour, and a
// value that parses formats to text that parses back to the same value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ustring/ustring.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const int kBases[] = {8, 10, 16, -1, 0, 2, 36, -16};

// Integers go back through number(), which writes two's complement in base
// 8 and 16; the unsigned parser of the same width reads that back.
template <typename Signed, typename Unsigned, typename ParseS, typename ParseU>
void round_trip(const UString& text, int base, ParseS parse_signed, ParseU parse_unsigned) {
  bool ok = false;
  const Signed s = parse_signed(text, &ok, base);
  if (ok) {
    bool again = false;
    check(parse_signed(UString::number(s, 10), &again, 10) == s && again);
    check(parse_unsigned(UString::number(s, 16), &again, 16) == static_cast<Unsigned>(s) && again);
    check(parse_unsigned(UString::number(s, 8), &again, 8) == static_cast<Unsigned>(s) && again);
  }
  const Unsigned u = parse_unsigned(text, &ok, base);
  if (ok) {
    bool again = false;
    UString any;
    for (int b : {8, 10, 16}) {
      check(parse_unsigned(any.setNum(u, b), &again, b) == u && again);
      check(parse_unsigned(UString::number(u, b), &again, b) == u && again);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int base = kBases[data[0] % (sizeof kBases / sizeof kBases[0])];
  const UString text(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  round_trip<int, unsigned int>(
      text, base, [](const UString& t, bool* ok, int b) { return t.toInt(ok, b); },
      [](const UString& t, bool* ok, int b) { return t.toUInt(ok, b); });
  round_trip<long, unsigned long>(
      text, base, [](const UString& t, bool* ok, int b) { return t.toLong(ok, b); },
      [](const UString& t, bool* ok, int b) { return t.toULong(ok, b); });

  bool ok = false;
  const unsigned short us = text.toUShort(&ok, base);
  if (ok) {
    bool again = false;
    check(UString::number(static_cast<unsigned int>(us), 10).toUShort(&again, 10) == us && again);
  }
  const short sh = text.toShort(&ok, base);
  if (ok) {
    bool again = false;
    UString any;
    check(any.setNum(sh, 10).toShort(&again, 10) == sh && again);
    check(any.setNum(sh, 16).toUShort(&again, 16) == static_cast<unsigned short>(sh) && again);
  }
  bool byte_ok = false;
  text.toByte(&byte_ok, base);
  text.toShort(&ok, base);
  check(byte_ok == ok);  // the 8-bit members take the 16-bit flag
  text.toUByte(&byte_ok, base);
  text.toUShort(&ok, base);
  check(byte_ok == ok);

  // Reals are written with six significant digits: the round trip is close,
  // not exact.
  const double d = text.toDouble(&ok);
  if (ok && std::isfinite(d)) {
    bool again = false;
    const double back = UString::number(d).toDouble(&again);
    check(again || std::fabs(d) < 1e-300);  // a denormal can underflow on the way
    if (again) check(std::fabs(back - d) <= std::fabs(d) * 1e-5);
  }
  text.toFloat(&ok);
  return 0;
}
