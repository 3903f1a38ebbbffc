/*
 * Pins down the text UString produces: integers and reals written by setNum and number, paths
 * rewritten by replaceSlash and fixDirectory, and sprintf output. The integer tables hold
 * callables that one shared loop runs and compares, while the other tests loop over plain values.
 * setNum returns its text instead of storing it, so a single object can serve a whole table and
 * must still hold its starting value afterwards. The round-trip test feeds the formatted text back
 * into the parsing members, which ties the two directions together.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "ustring/ustring.h"

namespace {

// The call is stored as a callable so that a row's argument keeps its own type and picks its own
// overload. A shared value column would turn short(-1) into the same argument as int -1, yet their
// hex texts differ: FFFF against FFFFFFFF.
struct FormatCase {
  const char* what;
  std::function<UString()> format;
  std::string expected;
};

// Walks a half-open range. EXPECT_EQ does not abort, so the rows after a failing one still run,
// and the row's label tells which one failed.
void check(const FormatCase* begin, const FormatCase* end) {
  for (const FormatCase* c = begin; c != end; ++c) EXPECT_EQ(c->format(), c->expected) << c->what;
}

// setNum writes hex in capitals, padded with zeros to at least four digits but never cut: 255
// gives 00FF and 74565 gives 12345. Octal is not padded. A negative in base 8 or 16 shows the bits
// of its argument's own width, so -1 in octal is 177777 for a 16-bit short and 37777777777 for a
// 32-bit int.
TEST(UStringFormatTest, SetNumIntegers) {
  UString s("abc");
  const FormatCase cases[] = {
      {"int 255 hex", [&] { return s.setNum(255, 16); }, "00FF"},
      {"int 0 hex", [&] { return s.setNum(0, 16); }, "0000"},
      {"int 74565 hex, not cut", [&] { return s.setNum(74565, 16); }, "12345"},
      {"short -1 hex", [&] { return s.setNum(short(-1), 16); }, "FFFF"},
      {"int -1 hex", [&] { return s.setNum(-1, 16); }, "FFFFFFFF"},
      {"short -1 oct", [&] { return s.setNum(short(-1), 8); }, "177777"},
      {"int -1 oct", [&] { return s.setNum(-1, 8); }, "37777777777"},
      {"int 8 oct", [&] { return s.setNum(8, 8); }, "10"},
      {"int -42 dec", [&] { return s.setNum(-42, 10); }, "-42"},
      {"ushort 65535 dec", [&] { return s.setNum(static_cast<unsigned short>(65535), 10); }, "65535"},
      {"ushort 10 hex", [&] { return s.setNum(static_cast<unsigned short>(10), 16); }, "000A"},
      {"short -32768 dec", [&] { return s.setNum(short(-32768), 10); }, "-32768"},
      {"short -32768 hex", [&] { return s.setNum(short(-32768), 16); }, "8000"},
      {"uint max dec", [&] { return s.setNum(4294967295u, 10); }, "4294967295"},
      {"uint max hex", [&] { return s.setNum(4294967295u, 16); }, "FFFFFFFF"},
      {"int min dec", [&] { return s.setNum(INT_MIN, 10); }, "-2147483648"},
      {"long 255 hex", [&] { return s.setNum(255L, 16); }, "00FF"},
      {"ulong 7 oct", [&] { return s.setNum(7UL, 8); }, "7"},
      {"int 0 oct", [&] { return s.setNum(0, 8); }, "0"},
  };
  check(std::begin(cases), std::end(cases));
  EXPECT_EQ(s, "abc") << "setNum must not change the string";
}

// Unlike setNum, number writes lower-case hex without padding, so 255 is ff and 0 is a single
// digit. It is static, so these lambdas capture nothing.
TEST(UStringFormatTest, NumberIntegers) {
  const FormatCase cases[] = {
      {"int 255 hex", [] { return UString::number(255, 16); }, "ff"},
      {"int 0 hex", [] { return UString::number(0, 16); }, "0"},
      {"int -1 hex", [] { return UString::number(-1, 16); }, "ffffffff"},
      {"int -1 oct", [] { return UString::number(-1, 8); }, "37777777777"},
      {"int 8 oct", [] { return UString::number(8, 8); }, "10"},
      {"int -42 dec", [] { return UString::number(-42, 10); }, "-42"},
      {"uint max hex", [] { return UString::number(4294967295u, 16); }, "ffffffff"},
      {"uint 74565 hex", [] { return UString::number(74565u, 16); }, "12345"},
      {"long -7 dec", [] { return UString::number(-7L, 10); }, "-7"},
      {"ulong 4095 hex", [] { return UString::number(4095UL, 16); }, "fff"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(UStringFormatTest, LongUsesTheWidthOfLong) {
  // Negative longs in base 8 and 16 are two's complement of long's own width,
  // so the text parses back to the same bit pattern.
  const std::string expected_hex(sizeof(long) * 2, 'f');
  EXPECT_EQ(UString::number(-1L, 16), expected_hex);
  UString s;
  // A long fills at least eight hex digits here, so setNum's padding adds nothing and the two
  // results differ only in letter case.
  EXPECT_EQ(s.setNum(-1L, 16), UString(expected_hex).upper());
  // LONG_MIN has no positive counterpart in a long, so code that negates first and then prints
  // digits would overflow on it.
  EXPECT_EQ(UString::number(LONG_MIN, 10), std::to_string(LONG_MIN));
  EXPECT_EQ(UString::number(ULONG_MAX, 10), std::to_string(ULONG_MAX));
}

TEST(UStringFormatTest, UnsupportedBasesGiveEmptyText) {
  UString s("x");
  // Just 8, 10 and 16 are supported for writing. Base -1, which the parsing members accept, yields
  // empty text here.
  for (int base : {0, 2, 36, -16, -1, 9}) {
    EXPECT_EQ(s.setNum(5, base), "") << base;
    EXPECT_EQ(s.setNum(short(5), base), "") << base;
    EXPECT_EQ(s.setNum(5UL, base), "") << base;
    EXPECT_EQ(UString::number(5, base), "") << base;
    EXPECT_EQ(UString::number(5UL, base), "") << base;
  }
}

struct RealCase {
  double value;
  std::string expected;
};

// Six significant digits, trailing zeros dropped, with an exponent once it is below -4 or reaches
// 6. Rounding comes before that choice: 999999.5 rounds up to 1000000, whose exponent is 6, so it
// prints as 1e+06, while 999999 stays plain.
TEST(UStringFormatTest, RealsAsGeneralNotationWithSixDigits) {
  const RealCase cases[] = {
      {3.14159265, "3.14159"}, {100, "100"},          {0.5, "0.5"},           {-2.5, "-2.5"},
      {123456, "123456"},      {2.0 / 3.0, "0.666667"}, {0.0001, "0.0001"},   {1234567, "1.23457e+06"},
      {999999.5, "1e+06"},     {0.00001, "1e-05"},    {0, "0"},               {-0.000123456789, "-0.000123457"},
      {1e100, "1e+100"},       {999999, "999999"},
  };
  UString s("keep");
  for (const RealCase& c : cases) {
    EXPECT_EQ(UString::number(c.value), c.expected) << c.value;
    EXPECT_EQ(s.setNum(c.value), c.expected) << c.value;
  }
  // Widened to double, 0.1f is about 0.10000000149; six digits hide the difference.
  EXPECT_EQ(UString::number(0.1f), "0.1");
  EXPECT_EQ(s.setNum(0.1f), "0.1");
  EXPECT_EQ(s.setNum(-1.5f), "-1.5");
  EXPECT_EQ(s, "keep");
}

TEST(UStringFormatTest, FormattedIntegersParseBack) {
  const long long values[] = {0, 1, 7, 8, 9, 15, 16, 255, 4095, 32767, 65535, 65536,
                              1234567, 2147483647LL, 4294967295LL};
  UString s;
  for (long long v : values) {
    for (int base : {8, 10, 16}) {
      const unsigned int u = static_cast<unsigned int>(v);
      bool ok = false;
      EXPECT_EQ(s.setNum(u, base).toUInt(&ok, base), u) << v << " base " << base;
      EXPECT_TRUE(ok);
      EXPECT_EQ(UString::number(u, base).toUInt(&ok, base), u) << v << " base " << base;
      EXPECT_TRUE(ok);
      // Larger values would be cut by the cast to unsigned short, for example 65536 to 0.
      if (v <= 65535) {
        const unsigned short us = static_cast<unsigned short>(v);
        EXPECT_EQ(s.setNum(us, base).toUShort(&ok, base), us) << v << " base " << base;
        EXPECT_TRUE(ok);
      }
      // Negative values: base 10 keeps the sign; base 8 and 16 give the bit
      // pattern, which the unsigned member of the same width reads back.
      const int negative = -static_cast<int>(v % 2147483647LL);
      const std::string text = s.setNum(negative, base);
      if (base == 10) {
        EXPECT_EQ(UString(text).toInt(&ok, 10), negative) << text;
      } else {
        EXPECT_EQ(UString(text).toUInt(&ok, base), static_cast<unsigned int>(negative)) << text;
      }
      EXPECT_TRUE(ok) << text;
    }
  }
  const double reals[] = {0.5, -2.25, 1e-7, 123456, 6.02e23, -1e-300};
  for (double d : reals) {
    bool ok = false;
    // Six significant digits can be off by up to 5e-6 of the value, so the tolerance is relative.
    // A fixed one would be meaningless across 6.02e23 and -1e-300.
    EXPECT_NEAR(UString::number(d).toDouble(&ok), d, std::abs(d) * 1e-5) << d;
    EXPECT_TRUE(ok);
  }
}

TEST(UStringPathTest, ReplaceSlashChangesItsArgumentInPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b\\c", "a/b/c"},
      {"\\\\server\\share", "//server/share"},
      {"no/backslash", "no/backslash"},
      {"", ""},
      {"\\", "/"},
  };
  for (const auto& c : cases) {
    std::string s = c.first;
    std::string& result = UString::replaceSlash(s);
    // Comparing addresses proves that the returned reference is the argument itself and not a
    // copy.
    EXPECT_EQ(&result, &s);
    EXPECT_EQ(s, c.second) << c.first;
  }
  UString u("x\\y");
  UString::replaceSlash(u);
  EXPECT_EQ(u, "x/y");
}

// Outer blanks go, backslashes turn into slashes, and a slash is added unless one already ends the
// text. Empty text stays empty, so it cannot turn into the root directory. Blank-only text is not
// trimmed but still gets its slash, a trailing CR is kept, and dot segments are not resolved.
TEST(UStringPathTest, FixDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"  C:\\work\\data  ", "C:/work/data/"},
      {"data/", "data/"},
      {"data\\", "data/"},
      {"/", "/"},
      {"a//", "a//"},
      {"my dir", "my dir/"},
      {"", ""},
      {"   ", "   /"},
      {"data\r", "data\r/"},
      {"../x/./y", "../x/./y/"},
  };
  for (const auto& c : cases) {
    UString s(c.first);
    EXPECT_EQ(s.fixDirectory(), c.second) << "\"" << c.first << "\"";
    EXPECT_EQ(s, c.first);
  }
}

TEST(UStringSprintfTest, FormatsIntoAtMost2047Characters) {
  EXPECT_EQ(UString::sprintf("plain text"), "plain text");
  EXPECT_EQ(UString::sprintf("%d-%s", 7, "x"), "7-x");
  const char* empty_format = "";
  EXPECT_EQ(UString::sprintf(empty_format), "");
  // The %c writes a NUL and the result ends there, so the b after it is lost.
  EXPECT_EQ(UString::sprintf("a%cb", 0), "a");
  EXPECT_EQ(UString::sprintf("%05.1f|%x", 2.5, 255u), "002.5|ff");

  const std::string fits(2047, 'x');
  EXPECT_EQ(UString::sprintf("%s", fits.c_str()), fits);
  const std::string over(2048, 'y');
  EXPECT_EQ(UString::sprintf("%s", over.c_str()), std::string(2047, 'y'));
  // The limit covers the whole output, not one argument: 2 characters of prefix leave room for
  // 2045 of the 5000.
  EXPECT_EQ(UString::sprintf("ab%s", std::string(5000, 'z').c_str()),
            "ab" + std::string(2045, 'z'));
}

}  // namespace
