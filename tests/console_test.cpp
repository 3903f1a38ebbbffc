#include "console.h"

#include <gtest/gtest.h>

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

}  // namespace
