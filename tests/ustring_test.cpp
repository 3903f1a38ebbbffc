/*
 * Checks how UString takes text apart: trimming, splitting into fields and comments, changing
 * case, comparing, constructing and parsing numbers. Most tests loop over a table of inputs and
 * expected results, and several compare the source string afterwards because the operations return
 * new values. Integer parsing shares one helper that receives the member under test as a callable,
 * so the same row layout serves different widths. Parsing reports success through a bool pointer,
 * apart from the returned number.
 */
#include "ustring/ustring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Strings with embedded NULs need an explicit length.
UString bytes(const char* s, unsigned int n) { return UString(s, n); }

// std::string rather than a char pointer, so that a row can carry an embedded NUL with its full
// length.
struct TextCase {
  std::string input;
  std::string expected;
};

// Space, tab, vertical tab and form feed are stripped from the ends; CR and LF count as text, so "
// \n " becomes "\n". Text made up only of blanks comes back unchanged, not empty, and callers
// cannot use an empty result to detect a blank line.
TEST(UStringTrimTest, StripWhiteSpace) {
  const TextCase cases[] = {
      {"  a  b  ", "a  b"},   {"\ta\t\tb\t", "a\t\tb"}, {"   ", "   "},
      {"\t \t", "\t \t"},     {"", ""},                 {"a\r\n", "a\r\n"},
      {" \n ", "\n"},         {"\v\fx\f\v", "x"},       {"x", "x"},
      {std::string("\0 a", 3), std::string("\0 a", 3)},  // NUL is not whitespace
  };
  for (const TextCase& c : cases) {
    const UString s(c.input);
    EXPECT_EQ(s.stripWhiteSpace(), c.expected) << "input: \"" << c.input << "\"";
    EXPECT_EQ(s, c.input) << "the string itself must not change";
  }
}

// A run of blanks shrinks to its first character, not to a plain space: "a\t b" gives "a\tb",
// while " a \t b " gives "a b" because that inner run starts with a space. Blank-only text keeps
// one character. A NUL is removed but still ends a run, which leaves two spaces in "a \0 b".
TEST(UStringTrimTest, SimplifyWhiteSpace) {
  const TextCase cases[] = {
      {"  a  b  ", "a b"}, {"\ta\t\tb\t", "a\tb"}, {" a \t b ", "a b"}, {"a\t b", "a\tb"},
      {"a\v\fb", "a\vb"},  {"   ", " "},           {"\t \t", "\t"},     {"", ""},
      {std::string("a \0 b", 5), "a  b"},  // the NUL goes and splits the run
      {"a\r\n  b", "a\r\n b"},             // CR and LF are kept as text
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(UString(c.input).simplifyWhiteSpace(), c.expected) << "input: \"" << c.input << "\"";
  }
}

// Field numbers start at 0 and both ends are included; -1 as last means up to the end of the text.
struct SectionCase {
  std::string text;
  std::string sep;
  int first;
  int last;
  std::string expected;
};

// Separators between the chosen fields are kept: fields 1 to -1 of "a=b=c" give "b=c". A last
// below first, or past the final field, also runs to the end. A negative first, a first past the
// final field or an empty separator gives empty text. Matches are taken left to right without
// overlap, so "a===b" split at "==" has the fields "a" and "=b".
TEST(UStringSectionTest, FieldsBetweenSeparators) {
  const SectionCase cases[] = {
      {"a=b=c", "=", 0, 0, "a"},      {"a=b=c", "=", 1, 1, "b"},
      {"a=b=c", "=", 2, 2, "c"},      {"a=b=c", "=", 3, 3, ""},
      {"a=b=c", "=", 0, 1, "a=b"},    {"a=b=c", "=", 1, -1, "b=c"},
      {"a=b=c", "=", 0, -1, "a=b=c"}, {"a=b=c", "=", 1, 7, "b=c"},
      {"a=b=c", "=", 1, 0, "b=c"},    {"a=b=c", "=", 2, 1, "c"},
      {"a=b=c", "=", -1, -1, ""},     {"a=b=c", "=", -2, 0, ""},
      {"a==b", "=", 1, 1, ""},        {"a==b", "=", 2, 2, "b"},
      {"=a", "=", 0, 0, ""},          {"a=", "=", 1, 1, ""},
      {"a=", "=", 1, -1, ""},         {"abc", "=", 0, 0, "abc"},
      {"abc", "=", 0, -1, "abc"},     {"abc", "=", 1, -1, ""},
      {"", "=", 0, 0, ""},            {"", "=", 0, -1, ""},
      {"", "=", 1, -1, ""},           {"KEY = VALUE", "=", 0, 0, "KEY "},
      {"KEY = VALUE", "=", 1, -1, " VALUE"},
      {"a::b::c", "::", 1, 1, "b"},   {"a::b::c", "::", 1, -1, "b::c"},
      {"a===b", "==", 0, 0, "a"},     {"a===b", "==", 1, 1, "=b"},
      {"a===b", "==", 2, 2, ""},      {"abc", "", 0, 0, ""},
      {"abc", "", 0, -1, ""},         {"abc", "", 2, 5, ""},
      {"abc", "", -1, -1, ""},        {"  a = b  ", "=", 0, 0, "  a "},  // not simplified
  };
  for (const SectionCase& c : cases) {
    UString s(c.text);
    const std::string where =
        "\"" + c.text + "\" sep \"" + c.sep + "\" (" + std::to_string(c.first) + ", " +
        std::to_string(c.last) + ")";
    EXPECT_EQ(s.section(c.sep, c.first, c.last), c.expected) << where;
    // The char pointer form of the separator has to agree with the string form on each row.
    EXPECT_EQ(s.section(c.sep.c_str(), c.first, c.last), c.expected) << where << " (char*)";
    EXPECT_EQ(s, c.text) << where;
  }
}

struct CountCase {
  std::string text;
  std::string sep;
  int expected;
};

// The result is the number of separators, one less than the number of fields in simple cases.
// Matches may overlap here, unlike in section: "a===b" holds "==" twice, at positions 1 and 2.
// Simplifying first turns " a  b " into "a b", which has one space. An empty separator matches at
// each position including the end, so "abc" gives 4.
TEST(UStringSectionTest, SectionCountCountsSeparatorsInSimplifiedText) {
  const CountCase cases[] = {
      {"KEY=VALUE", "=", 1}, {"a=b=c", "=", 2}, {"abc", "=", 0}, {"", "=", 0},
      {"   ", "=", 0},       {"a===b", "==", 2}, {"aaa", "aa", 2}, {" a  b ", " ", 1},
      {"abc", "", 4},        {"", "", 1},        {"a  =  b", " = ", 1},
  };
  for (const CountCase& c : cases) {
    UString s(c.text);
    EXPECT_EQ(s.sectionCount(c.sep), c.expected) << "\"" << c.text << "\" sep \"" << c.sep << "\"";
    EXPECT_EQ(s.sectionCount(c.sep.c_str()), c.expected) << "\"" << c.text << "\" (char*)";
  }
}

struct CommentCase {
  std::string text;
  std::string comment;
  std::string without;
};

// The first // splits the text and belongs to neither half. Blanks beside it are kept, which is
// why the left part of the first row ends in a space. With "///x" the marker is the first two
// slashes and the third is comment text. Without a marker, the comment is empty and the text is
// returned whole.
TEST(UStringCommentTest, SplitsAtFirstMarker) {
  const CommentCase cases[] = {
      {"SRCIDX = a.idx // note", " note", "SRCIDX = a.idx "},
      {"// whole", " whole", ""},
      {"no comment", "", "no comment"},
      {"a//b//c", "b//c", "a"},
      {"a/ /b", "", "a/ /b"},
      {"//", "", ""},
      {"///x", "/x", ""},
      {"", "", ""},
  };
  for (const CommentCase& c : cases) {
    const UString s(c.text);
    EXPECT_EQ(s.comment(), c.comment) << c.text;
    EXPECT_EQ(s.removeComment(), c.without) << c.text;
  }
}

TEST(UStringCaseTest, OnlyAsciiLettersChange) {
  const UString s("Ab1-Z");
  EXPECT_EQ(s.lower(), "ab1-z");
  EXPECT_EQ(s.upper(), "AB1-Z");
  EXPECT_EQ(s, "Ab1-Z");
  // These are two bytes outside ASCII, then the direct neighbours of the letter ranges: @ and [
  // around A to Z, ` and { around a to z. A range test that is off by one would change one of
  // them.
  const UString high("\xC4\xE4@[`{");
  EXPECT_EQ(high.lower(), high);
  EXPECT_EQ(high.upper(), high);
  // The conversion goes by length, so the letter after the NUL is changed too.
  EXPECT_EQ(bytes("a\0b", 3).upper(), bytes("A\0B", 3));
}

TEST(UStringOperatorTest, EqualityIsExact) {
  UString s("abc");
  EXPECT_TRUE(s == "abc");
  EXPECT_FALSE(s == "ABC");
  EXPECT_FALSE(s == "abc ");
  EXPECT_FALSE(s == "ab");
  UString empty;
  EXPECT_TRUE(empty == "");
}

TEST(UStringOperatorTest, PlusMakesANewString) {
  UString s("ab");
  EXPECT_EQ(s + "cd", "abcd");
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(s + "", "ab");
}

TEST(UStringConstructorTest, Forms) {
  const std::string hello = "hello";
  // The same number means different things here: after a char pointer it is a length, after a
  // std::string it is a start position. That gives "hel" from the first call and "lo" from the
  // second, so swapping a literal for a std::string changes the result.
  EXPECT_EQ(UString("hello", 3u), "hel");
  EXPECT_EQ(UString(hello, 3u), "lo");
  // A start equal to the size is valid and leaves nothing; one further throws.
  EXPECT_EQ(UString(hello, 5u), "");
  EXPECT_THROW(UString(hello, 6u), std::out_of_range);
  EXPECT_EQ(UString(hello, 1u, 3u), "ell");
  // A count that reaches past the end is shortened to what is left.
  EXPECT_EQ(UString(hello, 1u, 10u), "ello");
  EXPECT_THROW(UString(hello, 6u, 1u), std::out_of_range);
  EXPECT_EQ(UString(3u, 'x'), "xxx");
  EXPECT_EQ(UString(0u, 'x'), "");
  // With a length the NUL is stored as data; without one it ends the text after the first
  // character.
  EXPECT_EQ(UString("a\0b", 3u).size(), 3u);
  EXPECT_EQ(UString("a\0b").size(), 1u);
  EXPECT_EQ(UString(), "");
  // The class adds nothing to std::string's layout.
  EXPECT_EQ(sizeof(UString), sizeof(std::string));
}

// Integer parsing. `ok` false rows leave the value unchecked.
struct IntCase {
  std::string text;
  // -1 asks the parser to choose between hex and decimal by looking for a 0x prefix.
  int base;
  bool ok;
  // Wide enough for negative values and for the top of a 32-bit unsigned int in one column.
  long long value;
};

// Runs one table against one parsing member. The member comes in as a callable because the members
// return different types; the result widens to long long for the comparison.
template <typename Parse>
void check_int_cases(const char* member, const IntCase* begin, const IntCase* end, Parse parse) {
  for (const IntCase* c = begin; c != end; ++c) {
    bool ok = !c->ok;  // make sure the flag is written
    const long long value = parse(UString(c->text), &ok, c->base);
    EXPECT_EQ(ok, c->ok) << member << "(\"" << c->text << "\", base " << c->base << ")";
    if (c->ok && ok) {
      EXPECT_EQ(value, c->value) << member << "(\"" << c->text << "\", base " << c->base << ")";
    }
  }
}

// With base -1 the last 0x in the text wins, wherever it stands: "12 0x34" is 52 and "10x5" is 5.
// Without a prefix the text is decimal, so "0017" is 17 and not octal. Digits are read until the
// first one that does not fit the base, and at least one is needed: "19" in base 8 gives 1, "8"
// fails. A minus is refused even for "-0". Blanks after the prefix are skipped for base -1 but not
// for base 16.
TEST(UStringParseTest, ToUShort) {
  const IntCase cases[] = {
      {"0x1F", -1, true, 31},       {"0X1f", -1, true, 31},      {"10x5", -1, true, 5},
      {"12 0x34", -1, true, 52},    {"0x10 0X20", -1, true, 32}, {"0x0x1F", -1, true, 31},
      {"0x 1F", -1, true, 31},      {"0x 1F", 16, false, 0},     {"0x", -1, false, 0},
      {"0x  ", -1, false, 0},       {"0xg", -1, false, 0},       {"65535", -1, true, 65535},
      {"65536", -1, false, 0},      {"-1", -1, false, 0},        {"-0", 10, false, 0},
      {"+7", -1, true, 7},          {"+ 7", -1, false, 0},       {"++7", -1, false, 0},
      {"0017", -1, true, 17},       {"42abc", -1, true, 42},     {"12.9", -1, true, 12},
      {"\t\n12", -1, true, 12},     {"\r\v\f 12", 10, true, 12}, {"", -1, false, 0},
      {"   ", -1, false, 0},        {"abc", -1, false, 0},       {"0x1F", 10, true, 0},
      {"0x1F", 16, true, 31},       {"1F", 16, true, 31},        {"ffff", 16, true, 65535},
      {"10000", 16, false, 0},      {"0x", 16, false, 0},        {"17", 8, true, 15},
      {"19", 8, true, 1},           {"8", 8, false, 0},          {"0x7", 8, true, 0},
      {"101", 0, false, 0},         {"101", 2, false, 0},        {"101", 36, false, 0},
      {"99999999999999999999999", 10, false, 0},  // no wrap on a huge value
      {"000000000000000000000065535", 10, true, 65535},
  };
  check_int_cases("toUShort", std::begin(cases), std::end(cases),
                  [](const UString& s, bool* ok, int base) { return s.toUShort(ok, base); });
}

TEST(UStringParseTest, SignedAndWiderMembers) {
  // Base -1 drops whatever precedes the prefix, including the sign, so "-0x10" is 16 there and -16
  // in base 16. Hex is read as a number, not as a bit pattern: "FFFF" is 65535 and too large for a
  // short.
  const IntCase shorts[] = {
      {"-0x10", -1, true, 16},       {"-0x10", 16, true, -16},  {"-32768", 10, true, -32768},
      {"32767", 10, true, 32767},    {"32768", 10, false, 0},   {"-32769", 10, false, 0},
      {"FFFF", 16, false, 0},        {"-1", 16, true, -1},      {"- 1", 10, false, 0},
      {"-", 10, false, 0},           {"-x", 10, false, 0},      {"-017", 8, true, -15},
  };
  check_int_cases("toShort", std::begin(shorts), std::end(shorts),
                  [](const UString& s, bool* ok, int base) { return s.toShort(ok, base); });
  // The negative side reaches one further than the positive one: 80000000 in hex is 2147483648 and
  // fails, but with a minus it is exactly the lowest int.
  const IntCase ints[] = {
      {"-2147483648", 10, true, -2147483648LL}, {"2147483647", 10, true, 2147483647},
      {"2147483648", 10, false, 0},             {"-2147483649", 10, false, 0},
      {"7fffffff", 16, true, 2147483647},       {"80000000", 16, false, 0},
      {"-80000000", 16, true, -2147483648LL},   {"0x7FFFFFFF", -1, true, 2147483647},
  };
  check_int_cases("toInt", std::begin(ints), std::end(ints),
                  [](const UString& s, bool* ok, int base) { return s.toInt(ok, base); });
  // 37777777777 in octal is 4294967295, the highest 32-bit value; 40000000000 is one more and
  // fails.
  const IntCase uints[] = {
      {"4294967295", 10, true, 4294967295LL}, {"4294967296", 10, false, 0},
      {"-1", 10, false, 0},                   {"0xFFFFFFFF", -1, true, 4294967295LL},
      {"37777777777", 8, true, 4294967295LL}, {"40000000000", 8, false, 0},
  };
  check_int_cases("toUInt", std::begin(uints), std::end(uints),
                  [](const UString& s, bool* ok, int base) { return s.toUInt(ok, base); });
}

TEST(UStringParseTest, LongMembersUseTheFullWidthOfLong) {
  bool ok = false;
  // The limits are turned into text at run time because long is 4 bytes on some platforms and 8 on
  // others.
  const std::string max = std::to_string(std::numeric_limits<long>::max());
  const std::string min = std::to_string(std::numeric_limits<long>::min());
  const std::string umax = std::to_string(std::numeric_limits<unsigned long>::max());
  EXPECT_EQ(UString(max).toLong(&ok, 10), std::numeric_limits<long>::max());
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString(min).toLong(&ok, 10), std::numeric_limits<long>::min());
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString(umax).toULong(&ok, 10), std::numeric_limits<unsigned long>::max());
  EXPECT_TRUE(ok);
  // The appended digit makes the number about ten times too large. The flag is still true from the
  // call before, so reading false shows that it was cleared.
  UString(umax + "0").toULong(&ok, 10);
  EXPECT_FALSE(ok);
  UString("-1").toULong(&ok, 10);
  EXPECT_FALSE(ok);
  // One past the top of long fails rather than wrapping.
  UString(umax).toLong(&ok, 10);
  EXPECT_FALSE(ok);
}

// Success depends on the short range, not the byte range, and the value is then cut to 8 bits. 200
// becomes 200 - 256 = -56, 300 becomes 300 - 256 = 44, and -129 has the low bits 0x7F, which is
// 127. Callers who need a true byte range must check it themselves.
TEST(UStringParseTest, ByteMembersTakeTheLowBitsOfTheShortMembers) {
  bool ok = false;
  EXPECT_EQ(UString("200").toByte(&ok, 10), -56);
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString("-129").toByte(&ok, 10), 127);
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString("300").toUByte(&ok, 10), 44);
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString("0xff").toUByte(&ok, -1), 255);
  EXPECT_TRUE(ok);
  UString("40000").toByte(&ok, 10);  // beyond short
  EXPECT_FALSE(ok);
  UString("-1").toUByte(&ok, 10);
  EXPECT_FALSE(ok);
}

TEST(UStringParseTest, NullFlagStillReturnsTheNumber) {
  EXPECT_EQ(UString("123").toUShort(nullptr, 10), 123);
  // Without a flag, a failed parse looks the same as a real zero.
  EXPECT_EQ(UString("x").toUShort(nullptr, 10), 0);
  EXPECT_EQ(UString("-7").toInt(), -7);  // defaults: no flag, base 10
  EXPECT_DOUBLE_EQ(UString("1.5").toDouble(), 1.5);
}

// The format tests have a different struct of this name. The unnamed namespaces keep the two types
// apart when both files are linked into one program.
struct RealCase {
  std::string text;
  bool ok;
  double value;
};

// Reads the longest valid decimal prefix. An exponent without digits is dropped, so "2e+" is 2,
// and a second exponent ends the number. Unlike strtod, it refuses inf and nan and stops at the x
// of "0x1A", giving 0. A value too large for double fails.
TEST(UStringParseTest, ToDouble) {
  const RealCase cases[] = {
      {" -1.5e3xyz", true, -1500}, {".5", true, 0.5},   {"5.", true, 5},      {"2e", true, 2},
      {"2e+", true, 2},            {"2E-1", true, 0.2}, {"e5", false, 0},     {"inf", false, 0},
      {"nan", false, 0},           {"1,5", true, 1},    {"1e400", false, 0},  {"-1e400", false, 0},
      {"0x1A", true, 0},           {"", false, 0},      {"+", false, 0},      {".", false, 0},
      {"-.", false, 0},            {"1.2.3", true, 1.2}, {"\n\r\t 7", true, 7}, {"+.25", true, 0.25},
      {"1e5e3", true, 100000},     {"- 1", false, 0},   {"00012.50", true, 12.5},
  };
  for (const RealCase& c : cases) {
    bool ok = !c.ok;
    const double value = UString(c.text).toDouble(&ok);
    EXPECT_EQ(ok, c.ok) << "toDouble(\"" << c.text << "\")";
    if (c.ok && ok) {
      EXPECT_DOUBLE_EQ(value, c.value) << "toDouble(\"" << c.text << "\")";
    }
  }
}

TEST(UStringParseTest, RealsAreReadWithAPointWhateverTheLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string the pointer refers to.
  const std::string saved = previous ? previous : "C";
  bool comma_locale = false;
  // Locale names differ between systems. setlocale returns null and changes nothing when a name is
  // unknown, so the skip below needs no restore.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252"}) {
    if (std::setlocale(LC_NUMERIC, name)) {
      comma_locale = true;
      break;
    }
  }
  if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma is installed";
  bool ok = false;
  const double value = UString("1.5").toDouble(&ok);
  // The locale is global to the process, so it is put back before the checks. A parser that
  // followed a comma locale would stop at the point and return 1.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 1.5);
}

TEST(UStringParseTest, ToFloatRoundsAndOverflowsToInfinity) {
  bool ok = false;
  EXPECT_EQ(UString("1e39").toFloat(&ok), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString("-1e39").toFloat(&ok), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString("3.4028234e38").toFloat(&ok), std::numeric_limits<float>::max());
  EXPECT_TRUE(ok);
  EXPECT_EQ(UString("0.1").toFloat(&ok), 0.1f);
  EXPECT_TRUE(ok);
  // Far below the smallest float, about 1.4e-45, so it rounds to zero without failing.
  EXPECT_EQ(UString("1e-50").toFloat(&ok), 0.0f);
  EXPECT_TRUE(ok);
  UString("abc").toFloat(&ok);
  EXPECT_FALSE(ok);
}

}  // namespace
