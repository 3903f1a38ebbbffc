// idxdiff as a user runs it, together with idxmerge: a process in a fresh
// working directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include "test_util.h"

namespace {

const std::string kDiff = IDXDIFF_EXE;
const std::string kMerge = IDXMERGE_EXE;
const std::string kPointer = "Try 'idxdiff --help' for more information.\n";

class DiffToolTest : public ::testing::Test {
 protected:
  // Old: "d0" "d1", an empty record, "d3". New: the same records with the
  // data moved, except record 1 (new data and length) and record 2 (empty,
  // with another length field).
  void SetUp() override {
    write_file(dir_.file("old.idx"), index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                                  {6, 2, 13}}));
    write_file(dir_.file("old.mul"), "d0d1xxd3");
    write_file(dir_.file("new.idx"), index_bytes({{5, 2, 10}, {0, 3, 11}, {kNoDataOffset, 5, 12},
                                                  {3, 2, 13}}));
    write_file(dir_.file("new.mul"), "NEWd3d0");
  }

  ProcessResult Diff(const std::vector<std::string>& args) {
    return run_process(kDiff, args, dir_.path());
  }
  ProcessResult Merge(const std::vector<std::string>& args) {
    return run_process(kMerge, args, dir_.path());
  }

  // What idxmerge writes of the new pair with no record replaced (each
  // record replaced by itself), in a directory of its own.
  std::string MergeOfNew() {
    TempDir other;
    write_file(other.file("new.idx"), read_file(dir_.file("new.idx")));
    write_file(other.file("new.mul"), read_file(dir_.file("new.mul")));
    write_file(other.file("c.cfg"),
               "SRCIDX=new.idx\nSRCMUL=new.mul\nDSTIDX=new.idx\nDSTMUL=new.mul\n0 = 0\n");
    const ProcessResult r = run_process(kMerge, {"c.cfg"}, other.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(other.file("idx.wfg")) + "|" + read_file(other.file("mul.wfg"));
  }
  std::string Merged() { return read_file(dir_.file("idx.wfg")) + "|" + read_file(dir_.file("mul.wfg")); }

  TempDir dir_;
};

TEST_F(DiffToolTest, RoundTripGivesWhatAMergeWritesOfNew) {
  const ProcessResult r = Diff({"old.idx", "old.mul", "new.idx", "new.mul"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir_.file("patch.cfg")),
            "// idxdiff " IDXMERGE_VERSION ": 2 of 4 records differ, in 1 id lines; patch.mul "
            "holds 3 bytes\n"
            "SRCIDX=patch.idx\nSRCMUL=patch.mul\nDSTIDX=old.idx\nDSTMUL=old.mul\n\n0-1 = 1\n");
  EXPECT_EQ(parse_index(read_file(dir_.file("patch.idx"))),
            (std::vector<IndexRecord>{{0, 3, 11}, {kNoDataOffset, 5, 12}}));
  EXPECT_EQ(read_file(dir_.file("patch.mul")), "NEW");

  const ProcessResult m = Merge({"patch.cfg"});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(m.err, "");
  EXPECT_EQ(Merged(), MergeOfNew());
}

TEST_F(DiffToolTest, OutputDirectoryHoldsThePatchAndItsConfigurationNamesIt) {
  ASSERT_TRUE(make_directory(dir_.file("out")));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "out", "old.idx", "old.mul", "new.idx", "new.mul"},
        std::vector<std::string>{"--output-dir=out/", "old.idx", "old.mul", "new.idx", "new.mul"},
        std::vector<std::string>{"-oout", "--", "old.idx", "old.mul", "new.idx", "new.mul"}}) {
    const ProcessResult r = Diff(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_FALSE(file_exists(dir_.file("patch.cfg")));
    const std::string cfg = read_file(dir_.file("out/patch.cfg"));
    EXPECT_NE(cfg.find("\nSRCIDX=out/patch.idx\nSRCMUL=out/patch.mul\nDSTIDX=old.idx\n"),
              std::string::npos)
        << cfg;
    const ProcessResult m = Merge({"out/patch.cfg"});
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_EQ(Merged(), MergeOfNew());
  }
  const ProcessResult r = Diff({"-o", "missing", "old.idx", "old.mul", "new.idx", "new.mul"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("idxdiff: output directory 'missing': ", 0), 0u) << r.err;
}

TEST_F(DiffToolTest, DryRunPrintsWhatTheMergesDryRunPrintsForThePatch) {
  // Also with a partial record at the end of the old index, which the merge
  // ignores.
  write_file(dir_.file("old.idx"), read_file(dir_.file("old.idx")) + "12345");
  const ProcessResult dry = Diff({"-n", "old.idx", "old.mul", "new.idx", "new.mul"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "replace 1-2 with source 0-1 (2 records, 3 bytes)\n"
                     "4 records, 2 replaced, 7 bytes of data\n");
  EXPECT_EQ(dry.err,
            "idxdiff: warning: OLDIDX 'old.idx' ends in 5 bytes that are not a whole record; "
            "they were ignored\n");
  EXPECT_FALSE(file_exists(dir_.file("patch.idx")));
  EXPECT_FALSE(file_exists(dir_.file("patch.mul")));
  EXPECT_FALSE(file_exists(dir_.file("patch.cfg")));

  ASSERT_EQ(Diff({"old.idx", "old.mul", "new.idx", "new.mul"}).exit_code, 0);
  const ProcessResult plan = Merge({"--dry-run", "patch.cfg"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_EQ(plan.out, dry.out);
  const ProcessResult m = Merge({"patch.cfg"});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(Merged(), MergeOfNew());
}

// Nothing is written when nothing differs; an earlier patch.cfg where this
// run would have written one is named in the same line, as not made by it.
TEST_F(DiffToolTest, NothingDiffersWritesNothing) {
  struct NothingCase {
    const char* name;
    std::vector<std::string> options;
    std::string earlier;  // the earlier patch.cfg, if any, relative to the directory
    std::string out;
  };
  const std::string plain = "idxdiff: no record differs; no patch written";
  const NothingCase cases[] = {
      {"no earlier patch", {}, "", plain + "\n"},
      {"an earlier patch", {}, "patch.cfg",
       plain + "; 'patch.cfg' is from an earlier run, not from this one\n"},
      {"a dry run beside an earlier patch", {"--dry-run"}, "patch.cfg",
       plain + "; 'patch.cfg' is from an earlier run, not from this one\n"},
      {"--sync beside an earlier patch", {"--sync"}, "patch.cfg",
       plain + "; 'patch.cfg' is from an earlier run, not from this one\n"},
      {"an earlier patch in the output directory", {"-o", "out"}, "out/patch.cfg",
       plain + "; 'out/patch.cfg' is from an earlier run, not from this one\n"},
      {"an earlier patch elsewhere", {"-o", "out"}, "patch.cfg", plain + "\n"},
  };
  for (const NothingCase& c : cases) {
    TempDir dir;
    for (const char* name : {"new.idx", "new.mul"}) {
      write_file(dir.file(name), read_file(dir_.file(name)));
    }
    ASSERT_TRUE(make_directory(dir.file("out")));
    if (!c.earlier.empty()) write_file(dir.file(c.earlier), "earlier");
    const std::vector<std::string> before = dir.entries();
    std::vector<std::string> args = c.options;
    for (const char* name : {"new.idx", "new.mul", "new.idx", "new.mul"}) args.push_back(name);
    const ProcessResult r = run_process(kDiff, args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(dir.entries(), before) << c.name;
    if (!c.earlier.empty()) {
      EXPECT_EQ(read_file(dir.file(c.earlier)), "earlier") << c.name;
    }
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the whole of standard error
};

// A refused or failed run writes nothing: an earlier patch stays as it was
// and nothing is left behind.
TEST_F(DiffToolTest, RefusalsLeaveAnEarlierPatchAndNothingBehind) {
  write_file(dir_.file("five.idx"), index_bytes({{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0},
                                                 {0, 1, 0}}));
  write_file(dir_.file("beyond.idx"), index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                                   {7, 2, 13}}));
  write_file(dir_.file("a=b.idx"), read_file(dir_.file("old.idx")));
  ASSERT_TRUE(make_directory(dir_.file("sub")) && make_directory(dir_.file("sub/patch.cfg")));
  const RefusalCase cases[] = {
      {"record counts differ", {"old.idx", "old.mul", "five.idx", "new.mul"},
       "idxdiff: OLDIDX 'old.idx' holds 4 records and NEWIDX 'five.idx' 5: a patch cannot "
       "change the count (a merge keeps the destination's)\n"},
      {"data beyond the data file", {"beyond.idx", "old.mul", "new.idx", "new.mul"},
       "idxdiff: old pair, id 3: data at offset 7, length 2 (bytes 7 to 8) lies beyond the end "
       "of OLDMUL 'old.mul' (8 bytes)\n"},
      {"missing input", {"old.idx", "old.mul", "nope.idx", "new.mul"},
       "idxdiff: cannot open new index (NEWIDX) 'nope.idx': No such file or directory\n"},
      {"a path that no configuration line holds", {"a=b.idx", "old.mul", "new.idx", "new.mul"},
       "idxdiff: the path 'a=b.idx' cannot be written as a configuration value (DSTIDX=): it "
       "holds \"=\", which ends the key\n"},
      {"an output name is a directory", {"-o", "sub", "old.idx", "old.mul", "new.idx", "new.mul"},
       "idxdiff: cannot create output 'sub/patch.cfg': a directory has that name\n"},
  };
  write_file(dir_.file("patch.idx"), "earlier index");
  write_file(dir_.file("patch.mul"), "earlier data");
  write_file(dir_.file("patch.cfg"), "earlier configuration");
  write_file(dir_.file("sub/patch.idx"), "earlier index");
  const std::vector<std::string> before = dir_.entries();
  for (const RefusalCase& c : cases) {
    const ProcessResult r = Diff(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(dir_.entries(), before) << c.name;
    EXPECT_EQ(read_file(dir_.file("patch.idx")), "earlier index") << c.name;
    EXPECT_EQ(read_file(dir_.file("patch.mul")), "earlier data") << c.name;
    EXPECT_EQ(read_file(dir_.file("patch.cfg")), "earlier configuration") << c.name;
    EXPECT_EQ(read_file(dir_.file("sub/patch.idx")), "earlier index") << c.name;
  }
}

TEST_F(DiffToolTest, ThePatchNeverReplacesAnInput) {
  write_file(dir_.file("patch.idx"), read_file(dir_.file("old.idx")));
  write_file(dir_.file("patch.mul"), read_file(dir_.file("old.mul")));
  const ProcessResult r = Diff({"patch.idx", "patch.mul", "new.idx", "new.mul"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "idxdiff: the output 'patch.idx' is OLDIDX 'patch.idx'; write the patch elsewhere "
            "(-o DIR)\n");
  EXPECT_EQ(read_file(dir_.file("patch.idx")), read_file(dir_.file("old.idx")));
  EXPECT_FALSE(file_exists(dir_.file("patch.cfg")));
}

#if !defined(_WIN32)
TEST_F(DiffToolTest, AFailedWriteLeavesAnEarlierPatchAndNoTemporaries) {
  const std::string big(20000, 'B');
  write_file(dir_.file("new.idx"), index_bytes({{0, 2, 10}, {2, 20000, 11}, {kNoDataOffset, 0, 12},
                                                {6, 2, 13}}));
  write_file(dir_.file("new.mul"), "d0" + big);
  write_file(dir_.file("patch.idx"), "earlier index");
  write_file(dir_.file("patch.cfg"), "earlier configuration");
  const std::vector<std::string> before = dir_.entries();
  ProcessOptions options;
  options.file_size_limit = 8192;
  const ProcessResult r =
      run_process(kDiff, {"old.idx", "old.mul", "new.idx", "new.mul"}, dir_.path(), options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("idxdiff: cannot write 'patch.mul.tmp-", 0), 0u) << r.err;
  EXPECT_EQ(dir_.entries(), before);
  EXPECT_EQ(read_file(dir_.file("patch.idx")), "earlier index");
  EXPECT_EQ(read_file(dir_.file("patch.cfg")), "earlier configuration");
}
#endif

TEST_F(DiffToolTest, WrongCommandLinesExitWithTwo) {
  const std::string count = "idxdiff: expected four files: OLDIDX OLDMUL NEWIDX NEWMUL\n" + kPointer;
  const RefusalCase cases[] = {
      {"no operands", {}, count},
      {"three operands", {"old.idx", "old.mul", "new.idx"}, count},
      {"five operands", {"old.idx", "old.mul", "new.idx", "new.mul", "x"}, count},
      {"late option", {"old.idx", "old.mul", "new.idx", "new.mul", "-n"},
       "idxdiff: options come before OLDIDX: '-n'\n" + kPointer},
      {"unknown option", {"-nx", "old.idx", "old.mul", "new.idx", "new.mul"},
       "idxdiff: unknown option '-x'\n" + kPointer},
      {"merge's option", {"--in-place", "old.idx", "old.mul", "new.idx", "new.mul"},
       "idxdiff: unknown option '--in-place'\n" + kPointer},
      {"missing directory", {"-n", "-o"}, "idxdiff: option '-o' needs a directory\n" + kPointer},
      {"empty operand", {"old.idx", "", "new.idx", "new.mul"},
       "idxdiff: OLDMUL is an empty path\n" + kPointer},
  };
  for (const RefusalCase& c : cases) {
    const ProcessResult r = Diff(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_FALSE(file_exists(dir_.file("patch.cfg"))) << c.name;
  }
  for (const char* flag : {"-h", "--help"}) {
    const ProcessResult r = Diff({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("usage: idxdiff [OPTION]... OLDIDX OLDMUL NEWIDX NEWMUL\n", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  const ProcessResult r = Diff({"--version"});
  EXPECT_EQ(r.out, "idxdiff " IDXMERGE_VERSION "\n");
}

#if !defined(_WIN32)
// The plan of a dry run is its only output: a reader that leaves ends the
// run at once and quietly, by SIGPIPE (status 141 where it was ignored).
TEST_F(DiffToolTest, DryRunWhoseReaderLeavesEndsQuietly) {
  for (const bool ignored : {false, true}) {
    ProcessOptions options;
    options.stdout_reader_gone = true;
    options.sigpipe_ignored = ignored;
    const ProcessResult r =
        run_process(kDiff, {"-n", "old.idx", "old.mul", "new.idx", "new.mul"}, dir_.path(), options);
    if (ignored) {
      EXPECT_EQ(r.exit_code, 141);
    } else {
      EXPECT_EQ(r.signal, SIGPIPE);
    }
    EXPECT_EQ(r.err, "") << ignored;
  }
}

// NEWMUL cut short by another process while idxdiff reads it, held at a
// call with strace: one line naming it, status 1 and nothing written, at
// the compare (the data read in place) and at the writing of patch.mul.
TEST_F(DiffToolTest, AnInputThatShrinksWhileItIsReadIsNamed) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct ShrinkCase {
    const char* name;
    const char* held_call;  // delayed at its first call, while the file is cut
  };
  const ShrinkCase cases[] = {
      {"while the pairs are compared", "pread64"},
      {"while the patch is written", "write"},
  };
  const std::uint32_t kRecords = 16, kLength = 4096;
  std::vector<IndexRecord> records;
  for (std::uint32_t id = 0; id < kRecords; ++id) records.push_back({id * kLength, kLength, id});
  const std::string old_data(kRecords * kLength, 'o');
  std::string new_data = old_data;
  for (std::uint32_t id = 0; id < kRecords; id += 2) new_data[id * kLength + 7] = 'n';
  for (const ShrinkCase& c : cases) {
    TempDir dir;
    write_file(dir.file("old.idx"), index_bytes(records));
    write_file(dir.file("old.mul"), old_data);
    write_file(dir.file("new.idx"), index_bytes(records));
    write_file(dir.file("new.mul"), new_data);
    std::thread cut([&dir] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      std::filesystem::resize_file(dir.file("new.mul"), 0);
    });
    const ProcessResult r = run_process(
        "/usr/bin/strace",
        {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
         std::string("inject=") + c.held_call + ":delay_enter=2000000:when=1", kDiff, "old.idx",
         "old.mul", "new.idx", "new.mul"},
        dir.path());
    cut.join();
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err,
              "idxdiff: 'new.mul' ended at byte 0 while it was read: another program changed it\n")
        << c.name;
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"new.idx", "new.mul", "old.idx", "old.mul"}))
        << c.name;
  }
}
#endif

}  // namespace
