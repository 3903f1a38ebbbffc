#include "progress.h"

#include <gtest/gtest.h>

#include <cstddef>

#include <chrono>
#include <string>
#include <thread>

#include "console.h"
#include "file_io_platform.h"

namespace {

namespace fp = file_io_platform;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ProgressTest, LineShowsShareMegabytesAndRate) {
  // 3 << 19 bytes are 1.5 MiB, and written in half a second they make 3.0 MiB/s.
  EXPECT_EQ(Progress::Line(1, 3, 3 << 19, 0.5),
            "idxmerge: 33% of 3 records, 1.5 MiB written, 3.0 MiB/s");
  EXPECT_EQ(Progress::Line(65536, 65536, 0, 2), "idxmerge: 100% of 65536 records, 0.0 MiB written, 0.0 MiB/s");
  // With no records the share is 100%, not a division by zero, and with no time passed the rate is
  // left out.
  EXPECT_EQ(Progress::Line(0, 0, 0, 0), "idxmerge: 100% of 0 records, 0.0 MiB written");
}

struct ModeCase {
  const char* name;
  ProgressMode mode;
  bool terminal;
  std::string shown;  // after two quick updates and the end
};

TEST(ProgressTest, WhatEachModeShowsOfAQuickMerge) {
  const ModeCase cases[] = {
      {"never", ProgressMode::kNever, true, ""},
      {"automatic, not a terminal", ProgressMode::kAuto, false, ""},
      // Under a second nothing is shown, and so nothing needs ending.
      {"automatic, terminal", ProgressMode::kAuto, true, ""},
      // The second update comes too soon to be shown.
      {"always, not a terminal", ProgressMode::kAlways, false,
       "idxmerge: 25% of 4 records\nidxmerge: 100% of 4 records\n"},
      {"always, terminal", ProgressMode::kAlways, true,
       "\ridxmerge: 25% of 4 records\ridxmerge: 100% of 4 records\n"},
  };
  for (const ModeCase& c : cases) {
    Progress progress(c.mode, c.terminal);
    CaptureStderr();
    progress.Update(1, 4, 0);
    progress.Update(2, 4, 0);
    progress.Finish(4, 4, 0);
    std::string shown = GetCapturedStderr();
    // The megabytes and the rate depend on the clock; keep the share.
    for (std::string::size_type at; (at = shown.find(", 0.0 MiB")) != std::string::npos;) {
      // The cut stops at the CR or LF, because the line endings are part of what each mode has to
      // get right.
      const std::string::size_type end = shown.find_first_of("\r\n", at);
      shown.erase(at, end - at);
    }
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(ProgressTest, OnATerminalTheLineAppearsAfterASecond) {
  Progress progress(ProgressMode::kAuto, true);
  // The Progress is created before the sleep, so its first update comes more than a second into
  // its life.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  CaptureStderr();
  progress.Update(1, 2, 0);
  progress.Finish(2, 2, 0);
  const std::string shown = GetCapturedStderr();
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(shown.rfind("\ridxmerge: 50% of 2 records", 0), 0u) << shown;
  EXPECT_NE(shown.find("\ridxmerge: 100% of 2 records"), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\n');
}

std::string g_told;  // what tell_interrupted wrote

void tell(const char* text, std::size_t n) { g_told.append(text, n); }

struct InterruptCase {
  const char* name;
  bool terminal;
  bool finished;  // the progress line was ended before the interruption
  fp::Interrupted noted;
  const char* path;
  const char* append_left;  // the record of an append the handler left
  std::string told;
};

// What a run ended by a signal says: the progress line, where it stands
// open on a terminal, ended first, then one line of what the run leaves.
TEST(ProgressTest, AnInterruptionEndsTheProgressLineAndSaysWhatIsLeft) {
  const std::string nothing = "idxmerge: interrupted: nothing changed\n";
  const InterruptCase cases[] = {
      {"on a terminal", true, false, fp::Interrupted::kNothingChanged, "", nullptr,
       "\n" + nothing},
      {"on a terminal, the line ended", true, true, fp::Interrupted::kNothingChanged, "", nullptr,
       nothing},
      {"not a terminal", false, false, fp::Interrupted::kNothingChanged, "", nullptr, nothing},
      {"the update recorded", true, false, fp::Interrupted::kUpdateRecorded, "d.idx.commit",
       nullptr,
       "\nidxmerge: interrupted: the update is recorded in 'd.idx.commit', and the next run "
       "that reads or writes these files finishes it\n"},
      {"the update done", false, false, fp::Interrupted::kUpdateDone, "", nullptr,
       "idxmerge: interrupted: the new files are in place\n"},
      {"an append left by the run", false, false, fp::Interrupted::kAppendLeft, "./d.mul",
       nullptr,
       "idxmerge: interrupted: './d.mul' is left as it is, and what this run appended to it is "
       "not cut back\n"},
      {"an append the handler could not undo", false, false, fp::Interrupted::kNothingChanged, "",
       "/w/d.idx.commit",
       "idxmerge: interrupted: what this run appended is not cut back; the update stays "
       "recorded in '/w/d.idx.commit'\n"},
  };
  set_program_name("idxmerge");
  for (const InterruptCase& c : cases) {
    fp::note_interrupted(c.noted, c.path);
    Progress progress(ProgressMode::kAlways, c.terminal);
    CaptureStderr();
    progress.Update(1, 4, 0);
    if (c.finished) progress.Finish(4, 4, 0);
    GetCapturedStderr();
    g_told.clear();
    fp::tell_interrupted(tell, c.append_left);
    EXPECT_EQ(g_told, c.told) << c.name;
    // Ended, so that the next case begins with no line open.
    if (!c.finished) {
      CaptureStderr();
      progress.Finish(4, 4, 0);
      GetCapturedStderr();
    }
  }
  fp::note_interrupted(fp::Interrupted::kNothingChanged);
}

}  // namespace
