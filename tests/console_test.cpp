#include "console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct WaitCase {
  const char* name;
  unsigned long console_processes;
  bool in, out, err;
  bool waits;
};

// Whether a finished run keeps its console window open for Enter. The wait
// itself needs a console window of its own, which Wine does not give a
// test; this is the decision.
TEST(ConsoleTest, WaitsForEnterOnlyInAConsoleOfItsOwn) {
  const WaitCase cases[] = {
      {"started from Explorer or by a dropped file", 1, true, true, true, true},
      {"started from a console window", 2, true, true, true, false},
      {"started by a script in a console", 3, true, true, true, false},
      {"output redirected", 1, true, false, true, false},
      {"errors redirected", 1, true, true, false, false},
      {"input redirected", 1, false, true, true, false},
      {"no console at all", 0, false, false, false, false},
  };
  for (const WaitCase& c : cases) {
    EXPECT_EQ(should_wait_for_enter(c.console_processes, c.in, c.out, c.err), c.waits) << c.name;
  }
}

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

// A message quotes at most the first kQuotedBytes bytes of a text, never
// half a character, and escapes what it shows.
TEST(ConsoleTest, QuotesTheStartOfALongText) {
  const std::string x79(79, 'x');
  const std::string x80(80, 'x');
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  const QuoteCase cases[] = {
      {"short: whole", "2 3", "2 3"},
      {"short: escaped", "a\r\x1B[2J", "a\\r\\x1B[2J"},
      {"exactly the limit: whole", x80, x80},
      {"one byte over", x80 + "y", x80 + "..."},
      {"a megabyte", x80 + std::string(1 << 20, 'y'), x80 + "..."},
      {"control bytes before the cut are escaped whole", x79 + "\x1B" + "tail",
       x79 + "\\x1B..."},
      {"a control byte just after the cut is left out", x80 + "\r\n", x80 + "..."},
      {"a 2-byte character across the cut", x79 + e_acute + "z", x79 + "..."},
      {"a 2-byte character up to the cut", std::string(78, 'x') + e_acute + "z",
       std::string(78, 'x') + e_acute + "..."},
      {"a 3-byte character across the cut", std::string(78, 'x') + euro + "z",
       std::string(78, 'x') + "..."},
      {"a 4-byte character after its last byte", std::string(76, 'x') + smile + "z",
       std::string(76, 'x') + smile + "..."},
      {"bytes that are not UTF-8 are cut where they are", std::string(120, '\xE9'),
       std::string(80, '\xE9') + "..."},
      {"nor a run of continuation bytes", std::string(120, '\x80'),
       std::string(77, '\x80') + "..."},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_start(c.text), c.quoted) << c.name;
  // The cut at any byte of a 4-byte character leaves it out whole.
  for (std::size_t before = 77; before < 80; ++before) {
    EXPECT_EQ(quote_start(std::string(before, 'x') + smile + "z"), std::string(before, 'x') + "...")
        << before;
  }
  static_assert(kQuotedBytes == 80, "the cases above are made for 80 bytes");
}

}  // namespace
