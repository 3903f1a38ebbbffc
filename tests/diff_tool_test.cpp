// idxdiff as a user runs it, together with idxmerge: a process in a fresh
// working directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file_io.h"
#include "patch_base.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::string kDiff = IDXDIFF_EXE;
const std::string kMerge = IDXMERGE_EXE;
const std::string kPointer = "Try 'idxdiff --help' for more information.\n";

// The digest of `count` records from `first` of a pair, as the base lines
// write it.
std::string digest_of(const std::string& idx, const std::string& mul, std::uint64_t first,
                      std::uint64_t count) {
  InputFile index, data;
  RecordDigest digest;
  std::string error;
  EXPECT_TRUE(index.Open(idx, &error) && data.Open(mul, &error) &&
              digest_records(index, data, PairLabels{"IDX", "MUL"}, first, count, &digest, &error))
      << error;
  return digest_hex(digest);
}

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
            "// idxmerge patch 1 from idxdiff " IDXMERGE_VERSION ": 9:patch.idx 9:patch.mul\n"
            "// base records 4\n"
            "// base ids 1-2 old " +
                digest_of(dir_.file("old.idx"), dir_.file("old.mul"), 1, 2) + " new " +
                digest_of(dir_.file("new.idx"), dir_.file("new.mul"), 1, 2) +
                "\n"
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

struct AuthorPathsCase {
  const char* name;
  const char* directory;  // the working directory, under the root
  std::vector<std::string> args;  // '@': the root's full path
  std::string lines;              // the path lines of patch.cfg
  const char* config;             // where patch.cfg is, under the root
};

// patch.cfg shows no folder of its author's: SRCIDX and SRCMUL relative to
// the working directory, however the patch's directory is given (absolute
// too), DSTIDX and DSTMUL the old pair's names alone. Named alone, in the
// directory of the old pair, it applies.
TEST(DiffPathsTest, APatchNamesNoFolderOfItsAuthor) {
  const std::string old_idx = index_bytes({{0, 2, 10}, {2, 2, 11}});
  const std::string new_idx = index_bytes({{0, 2, 10}, {2, 3, 11}});
  const std::string plain = "SRCIDX=p1/patch.idx\nSRCMUL=p1/patch.mul\nDSTIDX=old.idx\n"
                            "DSTMUL=old.mul\n";
  std::vector<AuthorPathsCase> cases = {
      {"relative", "work", {"-o", "p1", "old.idx", "old.mul", "new.idx", "new.mul"}, plain,
       "work/p1/patch.cfg"},
      {"absolute", "work",
       {"-o", "@work/p1", "@work/old.idx", "@work/old.mul", "@work/new.idx", "@work/new.mul"},
       plain, "work/p1/patch.cfg"},
      {"absolute, with a separator at its end", "work",
       {"--output-dir=@work/p1/", "old.idx", "./old.mul", "new.idx", "new.mul"}, plain,
       "work/p1/patch.cfg"},
      {"absolute, in another folder", "work",
       {"-o", "@elsewhere/p2", "old.idx", "old.mul", "new.idx", "new.mul"},
       "SRCIDX=../elsewhere/p2/patch.idx\nSRCMUL=../elsewhere/p2/patch.mul\nDSTIDX=old.idx\n"
       "DSTMUL=old.mul\n",
       "elsewhere/p2/patch.cfg"},
      {"relative, the old pair in a folder below", ".",
       {"-o", "elsewhere/p2", "work/old.idx", "work/old.mul", "work/new.idx", "work/new.mul"},
       "SRCIDX=elsewhere/p2/patch.idx\nSRCMUL=elsewhere/p2/patch.mul\nDSTIDX=old.idx\n"
       "DSTMUL=old.mul\n",
       "elsewhere/p2/patch.cfg"},
      {"the working directory, absolute operands", "work",
       {"@work/old.idx", "@work/old.mul", "@work/new.idx", "@work/new.mul"},
       "SRCIDX=patch.idx\nSRCMUL=patch.mul\nDSTIDX=old.idx\nDSTMUL=old.mul\n",
       "work/patch.cfg"},
#if !defined(_WIN32)
      {"absolute, through a link", "work", {"-o", "@link/p1", "old.idx", "old.mul", "new.idx",
                                            "new.mul"},
       plain, "work/p1/patch.cfg"},
#endif
  };
  for (const AuthorPathsCase& c : cases) {
    TempDir root;
    // The root's own name, links resolved, as a patch.cfg must never show.
    const std::string full = fs::canonical(fs::u8path(root.path())).u8string();
    for (const char* name : {"work", "work/p1", "elsewhere", "elsewhere/p2"}) {
      ASSERT_TRUE(make_directory(root.file(name)));
    }
#if !defined(_WIN32)
    fs::create_directory_symlink(root.file("work"), root.file("link"));
#endif
    write_file(root.file("work/old.idx"), old_idx);
    write_file(root.file("work/old.mul"), "a0a1");
    write_file(root.file("work/new.idx"), new_idx);
    write_file(root.file("work/new.mul"), "a0NEW");
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      const std::string::size_type at = arg.find('@');
      if (at != std::string::npos) arg.replace(at, 1, root.path() + "/");
    }
    const ProcessResult diff = run_process(kDiff, args, root.file(c.directory));
    ASSERT_EQ(diff.exit_code, 0) << c.name << "\n" << diff.err;
    const std::string cfg = read_file(root.file(c.config));
    EXPECT_NE(cfg.find("\n" + c.lines + "\n"), std::string::npos) << c.name << "\n" << cfg;
    EXPECT_EQ(cfg.find(full), std::string::npos) << c.name << "\n" << cfg;
    EXPECT_EQ(cfg.find(root.path()), std::string::npos) << c.name << "\n" << cfg;

    const std::string config = root.file(c.config);
    const ProcessResult applied = run_process(kMerge, {"--in-place", config}, root.file("work"));
    EXPECT_EQ(applied.exit_code, 0) << c.name << "\n" << applied.err;
    EXPECT_EQ(read_file(root.file("work/old.mul")), "a0NEW") << c.name;
  }
}

TEST_F(DiffToolTest, DryRunPrintsWhatTheMergesDryRunPrintsForThePatch) {
  // Also with a partial record at the end of the old index, which the merge
  // ignores.
  write_file(dir_.file("old.idx"), read_file(dir_.file("old.idx")) + "12345");
  const ProcessResult dry = Diff({"-n", "old.idx", "old.mul", "new.idx", "new.mul"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "base: the records the patch replaces are those it was made for (2 of 4 "
                     "records checked, in 1 id line; the other records are not compared)\n"
                     "replace 1-2 with source 0-1 (2 records, 3 bytes)\n"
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
      {"misspelled option", {"--dryrun", "old.idx", "old.mul", "new.idx", "new.mul"},
       "idxdiff: unknown option '--dryrun' (did you mean '--dry-run'?)\n" + kPointer},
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
  for (const char* flag : {"-h", "--help", "/?"}) {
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
// The manual page's first example, run as it stands on a copy of the
// example directory: each command prints exactly the lines that follow it
// there (manual pages come with the Linux packages alone).
TEST_F(DiffToolTest, TheManualPagesExamplePrintsWhatTheRunsPrint) {
  const std::string page = read_file(IDXMERGE_SOURCE_DIR "/tool/idxdiff.1.in");
  const std::string opening = ".SH EXAMPLE\n.RS\n.nf\n";
  const std::string::size_type start = page.find(opening);
  ASSERT_NE(start, std::string::npos);
  std::string example = page.substr(start + opening.size(),
                                    page.find(".fi\n", start) - start - opening.size());
  for (std::string::size_type at; (at = example.find("\\-")) != std::string::npos;) {
    example.erase(at, 1);
  }
  TempDir dir;
  for (const auto& entry : fs::directory_iterator(IDXMERGE_SOURCE_DIR "/examples")) {
    fs::copy_file(entry.path(), dir.file(entry.path().filename().string()));
  }
  std::istringstream lines(example);
  std::vector<std::pair<std::string, std::string>> runs;  // command, what it prints
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("$ ", 0) == 0) {
      runs.push_back({line.substr(2), ""});
    } else {
      ASSERT_FALSE(runs.empty()) << line;
      runs.back().second += line + "\n";
    }
  }
  ASSERT_GE(runs.size(), 5u) << example;
  for (const auto& run : runs) {
    std::istringstream words(run.first);
    std::string program;
    words >> program;
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    ASSERT_TRUE(program == "idxmerge" || program == "idxdiff") << run.first;
    const ProcessResult r = run_process(program == "idxmerge" ? kMerge : kDiff, args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << run.first << "\n" << r.err;
    EXPECT_EQ(r.out + r.err, run.second) << run.first;
  }
}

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
  if (kBuiltWithAddressSanitizer) GTEST_SKIP() << "the sanitizer's runtime reads and writes first";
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

// What the merge writes of a pair with no record replaced: its records, all
// data packed anew.
std::string packed(const std::string& idx, const std::string& mul) {
  TempDir other;
  write_file(other.file("p.idx"), idx);
  write_file(other.file("p.mul"), mul);
  write_file(other.file("c.cfg"), "SRCIDX=p.idx\nSRCMUL=p.mul\nDSTIDX=p.idx\nDSTMUL=p.mul\n0 = 0\n");
  const ProcessResult r = run_process(kMerge, {"c.cfg"}, other.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(other.file("idx.wfg")) + "|" + read_file(other.file("mul.wfg"));
}

void move_file(const std::string& from, const std::string& to) {
  write_file(to, read_file(from));
  fs::remove(fs::u8path(from));
}

// Writes the two pairs into `dir`/author, makes their patch there and moves
// its three files to `to` (under `dir`). False when nothing differs.
bool make_and_move_patch(const TempDir& dir, const std::string& old_idx, const std::string& old_mul,
                         const std::string& new_idx, const std::string& new_mul,
                         const std::string& to) {
  write_file(dir.file("author/old.idx"), old_idx);
  write_file(dir.file("author/old.mul"), old_mul);
  write_file(dir.file("author/new.idx"), new_idx);
  write_file(dir.file("author/new.mul"), new_mul);
  const ProcessResult r =
      run_process(kDiff, {"old.idx", "old.mul", "new.idx", "new.mul"}, dir.file("author"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (!file_exists(dir.file("author/patch.cfg"))) return false;
  for (const char* name : {"patch.idx", "patch.mul", "patch.cfg"}) {
    move_file(dir.file(std::string("author/") + name), dir.file(to + "/" + name));
  }
  return true;
}

std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  const std::string::size_type at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Drops every line that begins with `start`.
std::string without_lines(const std::string& text, const std::string& start) {
  std::string out;
  std::string::size_type at = 0;
  while (at < text.size()) {
    const std::string::size_type end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end + 1 - at);
    if (line.compare(0, start.size(), start) != 0) out += line;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// What a configuration written by hand with the patch's id lines makes of
// the pair `idx`, `mul`.
std::string merged_by_hand(const std::string& idx, const std::string& mul,
                           const std::string& patch_idx, const std::string& patch_mul) {
  TempDir by_hand;
  write_file(by_hand.file("a.idx"), idx);
  write_file(by_hand.file("a.mul"), mul);
  write_file(by_hand.file("p.idx"), patch_idx);
  write_file(by_hand.file("p.mul"), patch_mul);
  write_file(by_hand.file("c.cfg"),
             "SRCIDX=p.idx\nSRCMUL=p.mul\nDSTIDX=a.idx\nDSTMUL=a.mul\n0 = 1\n1-2 = 4\n");
  const ProcessResult r = run_process(kMerge, {"c.cfg"}, by_hand.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(by_hand.file("idx.wfg")) + "|" + read_file(by_hand.file("mul.wfg"));
}

// A file's bytes and modification time, which an untouched file keeps.
struct FileState {
  std::string bytes;
  fs::file_time_type modified;
  bool operator==(const FileState& o) const { return bytes == o.bytes && modified == o.modified; }
};

FileState state_of(const std::string& path) {
  return FileState{read_file(path), fs::last_write_time(fs::u8path(path))};
}

// Sets the modification time an hour back, so that a file written again
// cannot keep it by chance.
void age(const std::string& path) {
  fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A patch as it is shared: made by its author in author/, moved to
// downloads/p1/, applied from elsewhere/ to the copy home/art.idx,
// home/art.mul of the pair it was made from.
class SharedPatchTest : public ::testing::Test {
 protected:
  // Old: six records, record 2 empty. New: record 1 with other data, record
  // 4 with another extra, record 5 made empty: two id lines, 1 and 4-5.
  void SetUp() override {
    for (const char* name : {"author", "downloads", "downloads/p1", "home", "elsewhere", "out"}) {
      ASSERT_TRUE(make_directory(root_.file(name)));
    }
    old_idx_ = index_bytes(
        {{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12}, {4, 2, 13}, {6, 2, 14}, {8, 2, 15}});
    old_mul_ = "a0a1a3a4a5";
    new_idx_ = index_bytes({{0, 2, 10}, {2, 4, 11}, {kNoDataOffset, 0, 12}, {6, 2, 13},
                            {8, 2, 99}, {kNoDataOffset, 0, 15}});
    new_mul_ = "a0NEW1a3a4";
    MakePatch();
    SetArchive(old_idx_, old_mul_);
  }

  void MakePatch() {
    ASSERT_TRUE(make_and_move_patch(root_, old_idx_, old_mul_, new_idx_, new_mul_, "downloads/p1"));
  }

  void SetArchive(const std::string& idx, const std::string& mul) {
    write_file(Home("art.idx"), idx);
    write_file(Home("art.mul"), mul);
    age(Home("art.idx"));
    age(Home("art.mul"));
  }
  std::string Home(const char* name) { return root_.file(std::string("home/") + name); }
  std::string Patch(const char* name) { return root_.file(std::string("downloads/p1/") + name); }
  std::string Archive() { return read_file(Home("art.idx")) + "|" + read_file(Home("art.mul")); }
  std::vector<FileState> ArchiveState() { return {state_of(Home("art.idx")), state_of(Home("art.mul"))}; }

  // idxmerge OPTIONS ../downloads/p1/patch.cfg ../home/art.idx ../home/art.mul
  ProcessResult Apply(std::vector<std::string> options, const ProcessOptions& process = {}) {
    for (const char* operand : {"../downloads/p1/patch.cfg", "../home/art.idx", "../home/art.mul"}) {
      options.push_back(operand);
    }
    return run_process(kMerge, options, root_.file("elsewhere"), process);
  }

  TempDir root_;
  std::string old_idx_, old_mul_, new_idx_, new_mul_;
};

TEST_F(SharedPatchTest, AppliesToACopyOfItsBaseFromAnyDirectoryInEveryMode) {
  const std::string expected = packed(new_idx_, new_mul_);
  struct ModeCase {
    const char* name;
    std::vector<std::string> options;
    std::string written;  // idx|mul of the outputs, by name under the root
  };
  const ModeCase cases[] = {
      {"in place", {"--in-place"}, "home/art"},
      {"in place with backups", {"--in-place=.bak"}, "home/art"},
      {"output directory", {"-o", "../out"}, "out/"},
      {"working directory", {}, "elsewhere/"},
  };
  for (const ModeCase& c : cases) {
    SetArchive(old_idx_, old_mul_);
    const ProcessResult r = Apply(c.options);
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, "Copying file\n") << c.name;
    const std::string at = root_.file(c.written);
    const bool in_place = c.written == "home/art";
    EXPECT_EQ(read_file(in_place ? at + ".idx" : at + "idx.wfg") + "|" +
                  read_file(in_place ? at + ".mul" : at + "mul.wfg"),
              expected)
        << c.name;
  }
  EXPECT_EQ(read_file(Home("art.idx.bak")), old_idx_);
#if defined(_WIN32)
  // Paths written with backslashes lead to the patch's files as well.
  SetArchive(old_idx_, old_mul_);
  const ProcessResult back = run_process(
      kMerge, {"--in-place", "..\\downloads\\p1\\patch.cfg", "..\\home\\art.idx", "..\\home\\art.mul"},
      root_.file("elsewhere"));
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(Archive(), expected);
#endif
  // From the author's directory the patch's own path lines still lead to
  // its files: the one-operand form reads every path as written.
  for (const char* name : {"patch.idx", "patch.mul", "patch.cfg"}) {
    write_file(root_.file(std::string("author/") + name), read_file(Patch(name)));
  }
  const ProcessResult r = run_process(kMerge, {"patch.cfg"}, root_.file("author"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(root_.file("author/idx.wfg")) + "|" + read_file(root_.file("author/mul.wfg")),
            expected);
}

TEST_F(SharedPatchTest, ASecondApplicationSaysSoAndChangesNothingInPlace) {
  ASSERT_EQ(Apply({"--in-place"}).exit_code, 0);
  age(Home("art.idx"));
  age(Home("art.mul"));
  const std::vector<FileState> before = ArchiveState();
  const std::string applied =
      "already applied: '../home/art.idx' and '../home/art.mul' hold the patch's new records";
  for (const char* option : {"--in-place", "--in-place=.bak"}) {
    const ProcessResult r = Apply({option});
    EXPECT_EQ(r.exit_code, 0) << option << ": " << r.err;
    EXPECT_EQ(r.out, applied + "; nothing written\n") << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_TRUE(ArchiveState() == before) << option;
    EXPECT_FALSE(file_exists(Home("art.idx.bak"))) << option;
  }
  // Elsewhere the outputs are written as ever, so that no earlier idx.wfg
  // passes for this run's.
  write_file(root_.file("elsewhere/idx.wfg"), "earlier");
  const ProcessResult r = Apply({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, applied + "\nCopying file\n");
  EXPECT_EQ(read_file(root_.file("elsewhere/idx.wfg")) + "|" +
                read_file(root_.file("elsewhere/mul.wfg")),
            packed(new_idx_, new_mul_));
  EXPECT_TRUE(ArchiveState() == before);
}

// Applied again into the working directory with a standard output that
// cannot take "already applied", the run writes its outputs all the same and
// ends as a merge ends whose "Copying file" cannot be written.
TEST_F(SharedPatchTest, AlreadyAppliedGoesOnWhenStandardOutputFails) {
  SetArchive(new_idx_, new_mul_);
  struct Way {
    const char* name;
    ProcessOptions process;
  };
  std::vector<Way> ways(1);
  ways[0].name = "a reader gone";
  ways[0].process.stdout_reader_gone = true;
#if !defined(_WIN32)
  ways.resize(3);
  ways[1].name = "a reader gone, SIGPIPE ignored";
  ways[1].process.stdout_reader_gone = true;
  ways[1].process.sigpipe_ignored = true;
  ways[2].name = "a full device";
  ways[2].process.stdout_path = "/dev/full";
#endif
  for (const Way& way : ways) {
    // A merge of a configuration written by hand, with the same fault.
    TempDir by_hand;
    write_file(by_hand.file("a.idx"), new_idx_);
    write_file(by_hand.file("a.mul"), new_mul_);
    write_file(by_hand.file("c.cfg"),
               "SRCIDX=a.idx\nSRCMUL=a.mul\nDSTIDX=a.idx\nDSTMUL=a.mul\n0 = 0\n");
    const ProcessResult merge = run_process(kMerge, {"c.cfg"}, by_hand.path(), way.process);
    EXPECT_EQ(merge.exit_code, 0) << way.name << ": " << merge.err;

    fs::remove(fs::u8path(root_.file("elsewhere/idx.wfg")));
    fs::remove(fs::u8path(root_.file("elsewhere/mul.wfg")));
    const ProcessResult r = Apply({}, way.process);
    EXPECT_EQ(r.exit_code, merge.exit_code) << way.name << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << way.name;
    EXPECT_EQ(r.err, merge.err) << way.name;
    EXPECT_EQ(read_file(root_.file("elsewhere/idx.wfg")) + "|" +
                  read_file(root_.file("elsewhere/mul.wfg")),
              packed(new_idx_, new_mul_))
        << way.name;
  }
}

#if !defined(_WIN32)
// A guard that points to a record no longer there, as a run killed while it
// committed can leave beside a backup in another directory.
std::string stale_guard(const std::string& beside, const std::string& record) {
  return "idxmerge update record 2\nN " + std::to_string(beside.size()) + ":" + beside + "\nG " +
         std::to_string(record.size()) + ":" + record + "\nend\n";
}

// Applied again in place, the run settles what an earlier run left beside
// its outputs, as every run that writes there does, before it answers
// "already applied"; its dry run reports and changes nothing.
TEST_F(SharedPatchTest, AlreadyAppliedSettlesWhatAnEarlierRunLeftBesideItsOutputs) {
  ASSERT_TRUE(make_directory(root_.file("vault")));
  write_file(root_.file("vault/art.idx.bak"), "an earlier backup");
  ASSERT_EQ(symlink("../vault/art.idx.bak", Home("art.idx.bak").c_str()), 0);
  const std::string guard = root_.file("vault/art.idx.bak.commit");
  write_file(guard, stale_guard(root_.file("vault/art.idx.bak"), Home("art.idx.commit")));
  SetArchive(new_idx_, new_mul_);
  const std::vector<FileState> before = ArchiveState();

  const Snapshot all = snapshot(root_.path());
  const ProcessResult dry = Apply({"-n", "--in-place=.bak"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "base: already applied (the destination holds the patch's new records)\n");
  EXPECT_EQ(snapshot(root_.path()), all);

  const ProcessResult r = Apply({"--in-place=.bak"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "already applied: '../home/art.idx' and '../home/art.mul' hold the patch's new "
            "records; nothing written\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(guard));
  EXPECT_EQ(read_file(root_.file("vault/art.idx.bak")), "an earlier backup");
  EXPECT_TRUE(ArchiveState() == before);
}
#endif

// DSTIDX and DSTMUL naming one file, however the second is spelt, as
// operands or in the configuration, are refused with status 2 in every
// mode that writes the destination pair itself, before the base check can
// answer (a pair of one file holds neither the patch's base nor its new
// records), and every file stays as it was. The plain run keeps the base
// check's answer.
TEST_F(SharedPatchTest, ADestinationPairOfOneFileIsRefusedInEveryModeThatWritesIt) {
  std::vector<std::string> spellings = {"../home/./art.idx", "../home//art.idx",
                                        Home("art.idx"), "../elsewhere/../home/art.idx"};
#if defined(_WIN32)
  spellings.push_back("..\\home\\art.idx");
  spellings.push_back("../home/ART.IDX");
#else
  ASSERT_EQ(symlink("../home", root_.file("elsewhere/lnk").c_str()), 0);
  spellings.push_back("lnk/art.idx");
#endif
  const std::vector<std::vector<std::string>> modes = {
      {"--in-place"}, {"--in-place=.bak"}, {"--append"}, {"--append", "--in-place=.bak"},
      {"-n", "--in-place"}, {"-n", "--append"}};
  const std::string patch_text = read_file(Patch("patch.cfg"));
  for (const bool applied : {false, true}) {
    if (applied) SetArchive(new_idx_, new_mul_);
    for (const std::string& spelling : spellings) {
      // The same pair as path lines, the source pair named where it lies.
      std::string text =
          replace_first(patch_text, "SRCIDX=patch.idx", "SRCIDX=" + Patch("patch.idx"));
      text = replace_first(text, "SRCMUL=patch.mul", "SRCMUL=" + Patch("patch.mul"));
      text = replace_first(text, "DSTIDX=old.idx", "DSTIDX=../home/art.idx");
      text = replace_first(text, "DSTMUL=old.mul", "DSTMUL=" + spelling);
      write_file(root_.file("downloads/twice.cfg"), text);
      const Snapshot before = snapshot(root_.path());
      for (const std::vector<std::string>& mode : modes) {
        for (const bool operands : {true, false}) {
          // "//" starts a comment in a path line: that spelling is an operand's only.
          if (!operands && spelling.find("//") != std::string::npos) continue;
          std::vector<std::string> args = mode;
          if (operands) {
            for (const std::string& operand : {std::string("../downloads/p1/patch.cfg"),
                                               std::string("../home/art.idx"), spelling}) {
              args.push_back(operand);
            }
          } else {
            args.push_back("../downloads/twice.cfg");
          }
          const ProcessResult r = run_process(kMerge, args, root_.file("elsewhere"));
          const std::string context = (applied ? "applied, " : "base, ") + spelling + ", " +
                                      mode.back() + (operands ? ", operands" : ", path lines");
          EXPECT_EQ(r.exit_code, 2) << context << "\n" << r.err;
          const bool appends = std::find(mode.begin(), mode.end(), "--append") != mode.end();
          EXPECT_EQ(r.err, std::string("idxmerge: ") + (appends ? "--append" : "--in-place") +
                               ": DSTIDX '../home/art.idx' and DSTMUL '" + spelling +
                               "' name the same file\n")
              << context;
          EXPECT_EQ(r.out, "") << context;
          EXPECT_EQ(snapshot(root_.path()), before) << context;
        }
      }
      const ProcessResult plain =
          run_process(kMerge, {"../downloads/p1/patch.cfg", "../home/art.idx", spelling},
                      root_.file("elsewhere"));
      EXPECT_EQ(plain.exit_code, 1) << spelling << "\n" << plain.err;
      EXPECT_NE(plain.err.find("are not the pair the patch was made for"), std::string::npos)
          << spelling << "\n" << plain.err;
    }
  }
}

// A patch named alone, however its configuration is spelt, in every mode:
// its own files are taken from beside it, and the pair it patches, which
// its DSTIDX and DSTMUL lines name, from the working directory, so that it
// applies in the directory of that pair. Where that pair is not, it does
// not open, and the run shows the ways that find it.
TEST_F(SharedPatchTest, APatchNamedAloneAppliesInTheDirectoryOfItsPair) {
  std::vector<std::string> spellings = {"../downloads/p1/patch.cfg", "./../downloads/p1/patch.cfg",
                                        "..//downloads/p1/patch.cfg", Patch("patch.cfg")};
#if defined(_WIN32)
  spellings.push_back("..\\downloads\\p1\\patch.cfg");
#else
  ASSERT_EQ(symlink("../downloads/p1", Home("p1").c_str()), 0);
  spellings.push_back("p1/patch.cfg");
  ASSERT_EQ(symlink("../downloads/p1/patch.cfg", Home("linked.cfg").c_str()), 0);
  spellings.push_back("linked.cfg");
#endif
  struct NamedAloneMode {
    std::vector<std::string> options;
    std::string written;  // the pair written, under the root: IDX|MUL
  };
  const NamedAloneMode modes[] = {{{"--in-place"}, "home/old.idx|home/old.mul"},
                                  {{"--append"}, "home/old.idx|home/old.mul"},
                                  {{}, "home/idx.wfg|home/mul.wfg"},
                                  {{"-o", "../out"}, "out/idx.wfg|out/mul.wfg"}};
  const std::string expected = packed(new_idx_, new_mul_);
  for (const std::string& spelling : spellings) {
    for (const NamedAloneMode& mode : modes) {
      const std::string context =
          spelling + (mode.options.empty() ? std::string() : " " + mode.options[0]);
      write_file(Home("old.idx"), old_idx_);
      write_file(Home("old.mul"), old_mul_);
      std::vector<std::string> args = mode.options;
      args.push_back(spelling);
      const ProcessResult r = run_process(kMerge, args, root_.file("home"));
      ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
      EXPECT_EQ(r.err, "") << context;
      EXPECT_EQ(r.out, "Copying file\n") << context;
      // Packed anew, an appended pair reads as the merged one.
      const std::string::size_type bar = mode.written.find('|');
      EXPECT_EQ(packed(read_file(root_.file(mode.written.substr(0, bar))),
                       read_file(root_.file(mode.written.substr(bar + 1)))),
                expected)
          << context;
    }
    fs::remove(fs::u8path(Home("old.idx")));
    fs::remove(fs::u8path(Home("old.mul")));

    const Snapshot before = snapshot(root_.path());
    const ProcessResult r = run_process(kMerge, {"--in-place", spelling}, root_.file("home"));
    EXPECT_EQ(r.exit_code, 1) << spelling;
    EXPECT_EQ(r.err,
              "idxmerge: cannot open destination index (DSTIDX) 'old.idx': No such file or "
              "directory\n"
              "idxmerge: cannot open destination data file (DSTMUL) 'old.mul': No such file or "
              "directory\n"
              "idxmerge: " + spelling + " is a patch; run it in the directory of the pair it "
              "patches, or name that pair after it: idxmerge " + spelling + " DSTIDX DSTMUL\n")
        << spelling;
    EXPECT_EQ(snapshot(root_.path()), before) << spelling;
  }
  // A configuration without the format and base lines is no patch: its
  // paths mean what they say, and the failure stands alone.
  TempDir other;
  write_file(other.file("patch.idx"), read_file(Patch("patch.idx")));
  write_file(other.file("patch.mul"), read_file(Patch("patch.mul")));
  write_file(other.file("patch.cfg"),
             without_lines(without_lines(read_file(Patch("patch.cfg")), "// idxmerge patch"),
                           "// base"));
  const ProcessResult r = run_process(kMerge, {other.file("patch.cfg")}, root_.file("elsewhere"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("is a patch"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot open source index (SRCIDX) 'patch.idx'"), std::string::npos)
      << r.err;
}

struct WrongBaseCase {
  const char* name;
  std::string idx, mul;        // the archive the patch is applied to
  std::vector<std::string> err;  // every line of standard error
};

// Each archive the patch was not made for is refused, one line per fault,
// with every file as it was; --force applies the patch anyway with the same
// lines as warnings; --dry-run refuses alike.
TEST_F(SharedPatchTest, WrongBasesAreRefusedWithNothingChangedUnlessForced) {
  const std::string cfg = "idxmerge: ../downloads/p1/patch.cfg: ";
  const std::string pair = "DSTIDX '../home/art.idx' and DSTMUL '../home/art.mul' are not the "
                           "pair the patch was made for: for ";
  const std::string neither = " they hold neither the records it replaces nor its new ones";
  std::string one_byte = old_mul_;
  one_byte[3] = 'X';  // record 1's data
  std::string other_extra = old_idx_;
  other_extra[12 * 5 + 8] = 7;  // record 5's extra
  // Record 1 as the patch makes it, records 4-5 as they were.
  const std::string half_idx = index_bytes({{0, 2, 10}, {10, 4, 11}, {kNoDataOffset, 0, 12},
                                            {4, 2, 13}, {6, 2, 14}, {8, 2, 15}});
  const std::string half_mul = old_mul_ + "NEW1";
  // Within the id line 4-5: record 4 as the patch makes it, record 5 as it
  // was.
  std::string partly_idx = old_idx_;
  partly_idx[12 * 4 + 8] = 99;
  const WrongBaseCase cases[] = {
      {"another archive", index_bytes({{0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 1},
                                       {0, 1, 1}}),
       "z", {cfg + pair + "ids 1, 4-5" + neither}},
      {"another record count", old_idx_ + index_bytes({{0, 2, 16}}), old_mul_,
       {cfg + "DSTIDX '../home/art.idx' holds 7 records, and the patch was made for a pair of 6"}},
      {"one byte of one replaced record", old_idx_, one_byte, {cfg + pair + "id 1" + neither}},
      {"the extra of one replaced record", other_extra, old_mul_,
       {cfg + pair + "ids 4-5" + neither}},
      {"half applied", half_idx, half_mul,
       {cfg + "the patch is half applied to DSTIDX '../home/art.idx': it holds the patch's new "
              "records for id 1 and the records it replaces for ids 4-5"}},
      {"partly applied within one id line", partly_idx, old_mul_,
       {cfg + "the patch is partly applied to DSTIDX '../home/art.idx' and DSTMUL "
              "'../home/art.mul': for ids 4-5, id 4 holds the patch's new record and id 5 does "
              "not"}},
  };
  for (const WrongBaseCase& c : cases) {
    for (const char* option : {"--in-place", "-n", "--in-place=.bak", "-o"}) {
      SetArchive(c.idx, c.mul);
      const std::vector<FileState> before = ArchiveState();
      std::vector<std::string> options = {option};
      if (options[0] == "-o") options.push_back("../out");
      const ProcessResult r = Apply(options);
      std::string err;
      for (const std::string& line : c.err) err += line + "\n";
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << option;
      EXPECT_EQ(r.err, err) << c.name << " " << option;
      EXPECT_EQ(r.out, "") << c.name << " " << option;
      EXPECT_TRUE(ArchiveState() == before) << c.name << " " << option;
      EXPECT_EQ(root_.entries(), (std::vector<std::string>{"author", "downloads", "elsewhere",
                                                           "home", "out"}));
      EXPECT_TRUE(fs::is_empty(fs::u8path(root_.file("out")))) << c.name << " " << option;
      EXPECT_TRUE(fs::is_empty(fs::u8path(root_.file("elsewhere")))) << c.name << " " << option;
      EXPECT_FALSE(file_exists(Home("art.idx.bak"))) << c.name << " " << option;
    }

    // Forced, the patch lands on this archive as a hand-written
    // configuration of the same id lines would make it land.
    SetArchive(c.idx, c.mul);
    const ProcessResult dry = Apply({"--force", "-n"});
    EXPECT_EQ(dry.exit_code, 0) << c.name << ": " << dry.err;
    EXPECT_EQ(dry.out.rfind("base: refused, and applied anyway (--force)\nreplace 1 with source 0",
                            0),
              0u)
        << c.name << ": " << dry.out;
    const ProcessResult forced = Apply({"--force", "--in-place"});
    std::string warnings;
    for (const std::string& line : c.err) {
      warnings += "idxmerge: warning: " + line.substr(10) + "; applied anyway (--force)\n";
    }
    EXPECT_EQ(forced.exit_code, 0) << c.name << ": " << forced.err;
    EXPECT_EQ(forced.err, warnings) << c.name;
    EXPECT_EQ(forced.out, "Copying file\n") << c.name;
    EXPECT_EQ(Archive(), merged_by_hand(c.idx, c.mul, read_file(Patch("patch.idx")),
                                        read_file(Patch("patch.mul"))))
        << c.name;
  }
}

// idxdiff -n prints what idxmerge --dry-run prints of the patch applied to
// the old pair; a dry run tells each outcome of the base check in its plan.
TEST_F(SharedPatchTest, DryRunReportsEachOutcomeAsTheRunWouldEnd) {
  const ProcessResult by_diff =
      run_process(kDiff, {"-n", "old.idx", "old.mul", "new.idx", "new.mul"}, root_.file("author"));
  ASSERT_EQ(by_diff.exit_code, 0) << by_diff.err;
  const std::string plan_of_patch = by_diff.out.substr(by_diff.out.find('\n') + 1);
  EXPECT_EQ(by_diff.out,
            "base: the records the patch replaces are those it was made for (3 of 6 records "
            "checked, in 2 id lines; the other records are not compared)\n" + plan_of_patch);
  for (const char* option : {"-n", "--in-place=.bak"}) {
    const std::vector<std::string> options =
        option == std::string("-n") ? std::vector<std::string>{"-n"}
                                    : std::vector<std::string>{"-n", option};
    const ProcessResult r = Apply(options);
    EXPECT_EQ(r.exit_code, 0) << option << ": " << r.err;
    EXPECT_EQ(r.out, by_diff.out) << option;
    EXPECT_EQ(r.err, "") << option;
  }
  // The plan of a verbose merge says the same.
  const ProcessResult verbose = Apply({"-v", "--in-place"});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(verbose.out, "Copying file\n" + by_diff.out);

  SetArchive(new_idx_, new_mul_);
  const std::string applied = "base: already applied (the destination holds the patch's new records)\n";
  struct DryCase {
    std::vector<std::string> options;
    std::string out;
  };
  const DryCase cases[] = {
      {{"-n", "--in-place"}, applied},
      {{"-n"}, applied + plan_of_patch},
      {{"-n", "-o", "../out"}, applied + plan_of_patch},
  };
  const std::vector<FileState> before = ArchiveState();
  for (const DryCase& c : cases) {
    const ProcessResult r = Apply(c.options);
    EXPECT_EQ(r.exit_code, 0) << c.options.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.options.back();
    EXPECT_EQ(r.err, "") << c.options.back();
    EXPECT_TRUE(ArchiveState() == before);
    EXPECT_TRUE(fs::is_empty(fs::u8path(root_.file("out"))));
    EXPECT_TRUE(fs::is_empty(fs::u8path(root_.file("elsewhere"))));
  }
}

struct DamageCase {
  const char* name;
  const char* file;  // of the patch
  std::function<std::string(const std::string&)> edit;
  std::string err;  // the whole of standard error, each line after "idxmerge: "
  // Forced: 0 when applied, 1 when the patch's own files cannot be found
  // without the line that names them.
  int forced_exit;
  bool forced_gives_new;  // and then the archive is the new pair
};

// A damaged patch, or base lines that cannot be read, are refused with
// every file as it was; with --force the patch is applied anyway.
TEST_F(SharedPatchTest, DamagedPatchesAndBasesAreRefused) {
  const std::string cfg = "../downloads/p1/patch.cfg";
  const std::string unreadable = "; the patch's base cannot be read\n";
  const std::string src = "SRCIDX '../downloads/p1/patch.idx'";
  const std::string srcmul = "SRCMUL '../downloads/p1/patch.mul'";
  const DamageCase cases[] = {
      {"a byte of patch.mul", "patch.mul",
       [](const std::string& t) { return replace_first(t, "NEW1", "NEW2"); },
       cfg + ": " + src + " and " + srcmul +
           " do not hold the records the patch was made with, for id 1: the patch is damaged\n",
       0, false},
      {"patch.mul cut short", "patch.mul", [](const std::string& t) { return t.substr(0, 2); },
       cfg + ": the patch's own records: record 0 of " + src + ": data at offset 0, length 4 "
           "(bytes 0 to 3) lies beyond the end of " + srcmul + " (2 bytes); the same for "
           "record 1\n",
       1, false},
      {"patch.idx cut short", "patch.idx", [](const std::string& t) { return t.substr(0, 20); },
       cfg + ": the patch's own records: " + src + " holds 1 records; records 1-2 lie beyond "
           "its end\n",
       1, false},
      {"a digest damaged", "patch.cfg",
       [](const std::string& t) { return replace_first(t, " new ", " new x"); },
       cfg + ":3: the base line is damaged" + unreadable, 0, true},
      {"an unknown patch format", "patch.cfg",
       [](const std::string& t) { return replace_first(t, "patch 1 from", "patch 2 from"); },
       cfg + ":1: patch format 2 is not known here (this idxmerge reads format 1)" + unreadable,
       1, false},
      {"the format line damaged", "patch.cfg",
       [](const std::string& t) { return replace_first(t, "1 from", "1 by"); },
       cfg + ":1: the line naming the patch format is damaged" + unreadable, 1, false},
      {"the format line's number gone", "patch.cfg",
       [](const std::string& t) { return replace_first(t, "patch 1 from", "patch one from"); },
       cfg + ":2: a base line, but no line names the patch format (\"// idxmerge patch 1 ...\")" +
           unreadable,
       1, false},
      {"the record count gone", "patch.cfg",
       [](const std::string& t) { return without_lines(t, "// base records"); },
       cfg + ": the base lines give no record count" + unreadable, 0, true},
      {"an id line's base gone", "patch.cfg",
       [](const std::string& t) { return without_lines(t, "// base ids 4-5"); },
       cfg + ": destination id 4 is mapped but no base line covers it" + unreadable, 0, true},
      {"an id line edited", "patch.cfg",
       [](const std::string& t) { return replace_first(t, "1-2 = 4", "1-2 = 3"); },
       cfg + ": the base line of ids 4-5 does not match the id lines" + unreadable, 0, false},
  };
  const std::string expected = packed(new_idx_, new_mul_);
  for (const DamageCase& c : cases) {
    MakePatch();
    write_file(Patch(c.file), c.edit(read_file(Patch(c.file))));
    SetArchive(old_idx_, old_mul_);
    const std::vector<FileState> before = ArchiveState();
    for (const char* option : {"--in-place", "-n"}) {
      const ProcessResult r = Apply({option});
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << option;
      EXPECT_EQ(r.err, "idxmerge: " + c.err) << c.name << " " << option;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(ArchiveState() == before) << c.name;
      EXPECT_TRUE(fs::is_empty(fs::u8path(root_.file("elsewhere")))) << c.name;
    }
    const ProcessResult forced = Apply({"--force", "--in-place"});
    EXPECT_EQ(forced.exit_code, c.forced_exit) << c.name << ": " << forced.err;
    EXPECT_EQ(forced.err.rfind("idxmerge: warning: " + cfg, 0), 0u) << c.name << forced.err;
    if (c.forced_gives_new) {
      EXPECT_EQ(Archive(), expected) << c.name;
    } else if (c.forced_exit != 0) {
      EXPECT_TRUE(ArchiveState() == before) << c.name;
    }
  }
}

// A configuration of today, written by hand or with its base lines taken
// out, is merged as ever, whatever pair it names; without the line that
// names the patch's files its paths mean what they say, also with operands.
TEST_F(SharedPatchTest, AConfigurationWithoutABaseMergesAsEver) {
  write_file(Patch("patch.cfg"),
             without_lines(without_lines(read_file(Patch("patch.cfg")), "// idxmerge patch"),
                           "// base "));
  const std::string other_idx = index_bytes({{0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 1},
                                             {0, 1, 1}, {0, 1, 1}, {0, 1, 1}});
  SetArchive(other_idx, "z");
  const ProcessResult far = Apply({"--in-place"});
  EXPECT_EQ(far.exit_code, 1);
  EXPECT_EQ(far.err.rfind("idxmerge: cannot open source index (SRCIDX) 'patch.idx': ", 0), 0u)
      << far.err;
  const ProcessResult beside = run_process(
      kMerge, {"--strict", "--in-place", "patch.cfg", "../../home/art.idx", "../../home/art.mul"},
      root_.file("downloads/p1"));
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_EQ(beside.err, "");
  EXPECT_EQ(beside.out, "Copying file\n");
  EXPECT_EQ(Archive(), merged_by_hand(other_idx, "z", read_file(Patch("patch.idx")),
                                      read_file(Patch("patch.mul"))));
}

using LineEdit = std::function<std::string(const std::string&)>;

// `text` with each of its format and base lines, as idxdiff writes them,
// edited.
std::string edit_patch_lines(const std::string& text, const LineEdit& edit) {
  std::string out;
  for (std::string::size_type at = 0; at < text.size();) {
    const std::string::size_type end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const bool patch_line = line.rfind("// idxmerge patch ", 0) == 0 || line.rfind("// base ", 0) == 0;
    out += (patch_line ? edit(line) : line) + "\n";
    at = end + 1;
  }
  return out;
}

// The lines of `text` that begin with `start`, moved to its end.
std::string moved_to_the_end(const std::string& text, const std::string& start) {
  std::string moved;
  for (std::string::size_type at = 0; at < text.size();) {
    const std::string::size_type end = text.find('\n', at);
    const std::string line = text.substr(at, end + 1 - at);
    if (line.rfind(start, 0) == 0) moved += line;
    at = end + 1;
  }
  return without_lines(text, start) + moved;
}

std::string upper_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

struct SpelledBaseCase {
  const char* name;
  LineEdit edit;  // of patch.cfg
  // After the configuration's name, "@" standing for its last line's
  // number; empty: the base is read, and another archive refused.
  std::string refusal;
};

// However the format and base lines are spelt, wherever they stand, and
// however the configuration comes in (a file, a pipe on /dev/stdin, a
// FIFO), with or without --strict: the base is read and checked, or the
// patch is refused, naming the line. It is never off without a word.
TEST_F(SharedPatchTest, TheBaseCheckIsNeverOffWithoutAWord) {
  const auto each = [](LineEdit edit) {
    return [edit](const std::string& t) { return edit_patch_lines(t, edit); };
  };
  const auto after_slashes = [](const std::string& line) { return line.substr(3); };
  const std::string unreadable = "; the patch's base cannot be read";
  const SpelledBaseCase cases[] = {
      {"as written", [](const std::string& t) { return t; }, ""},
      {"two blanks after //", each([&](const std::string& l) { return "//  " + after_slashes(l); }),
       ""},
      {"a tab after //", each([&](const std::string& l) { return "//\t" + after_slashes(l); }), ""},
      {"a no-break space after //",
       each([&](const std::string& l) { return "//\xC2\xA0" + after_slashes(l); }), ""},
      {"a lone A0 after //", each([&](const std::string& l) { return "//\xA0" + after_slashes(l); }),
       ""},
      {"a third /", each([&](const std::string& l) { return "/// " + after_slashes(l); }), ""},
      {"//idxmerge, no blank", each([&](const std::string& l) { return "//" + after_slashes(l); }),
       ""},
      {"capitals",
       each([](const std::string& l) {
         // The names of the patch's files stay as they are.
         const std::string::size_type names = l.find(": ");
         return names == std::string::npos ? upper_case(l)
                                           : upper_case(l.substr(0, names)) + l.substr(names);
       }),
       ""},
      {"blanks before", each([](const std::string& l) { return " \t\v" + l; }), ""},
      {"a no-break space before", each([](const std::string& l) { return "\xC2\xA0" + l; }), ""},
      {"a path line added above", [](const std::string& t) { return "SRCIDX=patch.idx\n" + t; },
       ""},
      {"the base lines below the id lines",
       [](const std::string& t) { return moved_to_the_end(t, "// base "); }, ""},
      {"the format line last",
       [](const std::string& t) { return moved_to_the_end(t, "// idxmerge patch"); }, ""},
      {"the format line taken out",
       [](const std::string& t) { return without_lines(t, "// idxmerge patch"); },
       ":1: a base line, but no line names the patch format (\"// idxmerge patch 1 ...\")" +
           unreadable},
      {"a damaged base line below the id lines",
       [](const std::string& t) { return t + "//\tBase ids 2 old 0 new 0\n"; },
       ":@: the base line is damaged" + unreadable},
      {"another format", [](const std::string& t) { return replace_first(t, "patch 1", "PATCH 2"); },
       ":1: patch format 2 is not known here (this idxmerge reads format 1)" + unreadable},
  };
  const std::string other_idx = index_bytes({{0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 1},
                                             {0, 1, 1}, {0, 1, 1}});
  for (const SpelledBaseCase& c : cases) {
    MakePatch();
    const std::string text = c.edit(read_file(Patch("patch.cfg")));
    write_file(Patch("patch.cfg"), text);
    std::string refusal = c.refusal;
    const std::string::size_type last = refusal.find('@');
    if (last != std::string::npos) {
      refusal.replace(last, 1, std::to_string(std::count(text.begin(), text.end(), '\n')));
    }
    for (const bool strict : {false, true}) {
      // The configuration as a file and through a pipe, named as each is
      // named on the command line, from the patch's directory, where its
      // own path lines lead to its files.
      struct Input {
        const char* name;  // in messages
        std::function<ProcessResult()> run;
      };
      std::vector<Input> inputs = {{"patch.cfg", [&] {
        std::vector<std::string> args = {"--in-place", "patch.cfg", "../../home/art.idx",
                                         "../../home/art.mul"};
        if (strict) args.insert(args.begin(), "--strict");
        return run_process(kMerge, args, root_.file("downloads/p1"));
      }}};
#if !defined(_WIN32)
      inputs.push_back({"/dev/stdin", [&] {
        return run_process("/bin/sh",
                           {"-c", "cat patch.cfg | '" + kMerge + "' " +
                                      (strict ? "--strict " : "") +
                                      "--in-place /dev/stdin ../../home/art.idx ../../home/art.mul"},
                           root_.file("downloads/p1"));
      }});
      inputs.push_back({"fifo.cfg", [&] {
        const std::string fifo = Patch("fifo.cfg");
        std::remove(fifo.c_str());
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { write_file(fifo, text); });
        std::vector<std::string> args = {"--in-place", "fifo.cfg", "../../home/art.idx",
                                         "../../home/art.mul"};
        if (strict) args.insert(args.begin(), "--strict");
        const ProcessResult r = run_process(kMerge, args, root_.file("downloads/p1"));
        writer.join();
        std::remove(fifo.c_str());
        return r;
      }});
#endif
      for (const Input& input : inputs) {
        SetArchive(other_idx, "z");
        const std::vector<FileState> before = ArchiveState();
        const ProcessResult r = input.run();
        const std::string context =
            std::string(c.name) + ", " + input.name + (strict ? ", --strict" : "");
        const std::string cfg = input.name;
        EXPECT_EQ(r.exit_code, 1) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err, refusal.empty()
                             ? "idxmerge: " + cfg + ": DSTIDX '../../home/art.idx' and DSTMUL "
                               "'../../home/art.mul' are not the pair the patch was made for: "
                               "for ids 1, 4-5 they hold neither the records it replaces nor "
                               "its new ones\n"
                             : "idxmerge: " + cfg + refusal + "\n")
            << context;
        EXPECT_TRUE(ArchiveState() == before) << context;
      }
    }
    // Where the base is read, the pair it was made for takes the patch.
    if (refusal.empty()) {
      SetArchive(old_idx_, old_mul_);
      const ProcessResult r = run_process(
          kMerge, {"--strict", "--in-place", "patch.cfg", "../../home/art.idx",
                   "../../home/art.mul"},
          root_.file("downloads/p1"));
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_EQ(Archive(), packed(new_idx_, new_mul_)) << c.name;
    }
  }
}

// An archive whose data file is lost: every replaced record's data lies
// beyond its end, told in one line that names a few and counts the rest.
TEST(SharedPatchFloodTest, ADamagedArchiveGetsOneLinePerReason) {
  std::string old_idx, old_mul, new_idx, new_mul;
  std::vector<IndexRecord> old_records, new_records;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    old_records.push_back(IndexRecord{2 * i, 2, i});
    new_records.push_back(IndexRecord{2 * i, 2, i % 2 == 0 ? i + 1 : i});
    old_mul += "ab";
  }
  TempDir root;
  for (const char* name : {"author", "p1", "home", "elsewhere"}) {
    ASSERT_TRUE(make_directory(root.file(name)));
  }
  ASSERT_TRUE(make_and_move_patch(root, index_bytes(old_records), old_mul,
                                  index_bytes(new_records), old_mul, "p1"));
  write_file(root.file("home/art.idx"), index_bytes(old_records));
  write_file(root.file("home/art.mul"), "");
  const ProcessResult r = run_process(
      kMerge, {"--in-place", "../p1/patch.cfg", "../home/art.idx", "../home/art.mul"},
      root.file("elsewhere"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "idxmerge: record 0 of DSTIDX '../home/art.idx': data at offset 0, length 2 (bytes 0 "
            "to 1) lies beyond the end of DSTMUL '../home/art.mul' (0 bytes); the same for "
            "records 2, 4, 6, 8, 10, 12, 14, 16, 18 and 1,490 more\n");
  EXPECT_EQ(read_file(root.file("home/art.mul")), "");
}

// A patch for a pair of another record count is refused before anything
// else the pair shows, in one line: not after a warning for each of its id
// lines that a shorter pair leaves beyond its end. With --force those
// warnings come through the ten-message cap.
TEST(SharedPatchFloodTest, AnotherRecordCountIsRefusedFirstAndAlone) {
  std::vector<IndexRecord> old_records, new_records;
  std::string old_mul;
  for (std::uint32_t i = 0; i < 300; ++i) {
    old_records.push_back(IndexRecord{2 * i, 2, i});
    new_records.push_back(IndexRecord{2 * i, 2, i % 3 == 0 ? i + 1 : i});
    old_mul += "ab";
  }
  TempDir root;
  for (const char* name : {"author", "p1", "home"}) ASSERT_TRUE(make_directory(root.file(name)));
  ASSERT_TRUE(make_and_move_patch(root, index_bytes(old_records), old_mul,
                                  index_bytes(new_records), old_mul, "p1"));
  // The first six records, and part of a seventh.
  const std::string short_idx =
      index_bytes(std::vector<IndexRecord>(old_records.begin(), old_records.begin() + 6)) +
      "12345";
  const std::string refusal =
      "idxmerge: ../p1/patch.cfg: DSTIDX 'art.idx' holds 6 records, and the patch was made for a "
      "pair of 300\n";
  for (const char* mode : {"--in-place", "-n", "--append", "--strict"}) {
    write_file(root.file("home/art.idx"), short_idx);
    write_file(root.file("home/art.mul"), old_mul);
    const Snapshot before = snapshot(root.path());
    const ProcessResult r =
        run_process(kMerge, {mode, "../p1/patch.cfg", "art.idx", "art.mul"}, root.file("home"));
    EXPECT_EQ(r.exit_code, 1) << mode;
    EXPECT_EQ(r.err, refusal) << mode;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(snapshot(root.path()), before) << mode;
  }
  const ProcessResult forced = run_process(
      kMerge, {"--force", "-n", "../p1/patch.cfg", "art.idx", "art.mul"}, root.file("home"));
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  std::vector<std::string> lines;
  for (std::string::size_type at = 0, end; (end = forced.err.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(forced.err.substr(at, end - at));
  }
  // Ten warnings of id lines beyond the end (ids 6 and 9 are inside), the
  // count of the rest, the partial record, then the count.
  ASSERT_EQ(lines.size(), 13u) << forced.err;
  const std::string cfg = read_file(root.file("p1/patch.cfg"));
  const std::string first_beyond =
      std::to_string(std::count(cfg.begin(), cfg.begin() + cfg.find("\n2 = 6\n") + 1, '\n') + 1);
  EXPECT_EQ(lines[0], "idxmerge: warning: ../p1/patch.cfg:" + first_beyond +
                          ": changes nothing for destination id 6 (at or beyond the end of the "
                          "destination index, which has 6 records)");
  EXPECT_EQ(lines[10], "idxmerge: ../p1/patch.cfg: 88 more id lines change nothing");
  EXPECT_EQ(lines[11], "idxmerge: warning: DSTIDX 'art.idx' ends in 5 bytes that are not a whole "
                       "record; they were ignored");
  EXPECT_EQ(lines[12], "idxmerge: warning: " + refusal.substr(10, refusal.size() - 11) +
                           "; applied anyway (--force)");
}

struct ConfigSpellingCase {
  const char* name;
  const char* directory;  // the working directory, under the root
  std::string config;     // as the user names it
};

// The patch's own files are found however its configuration is named:
// beside the name as given (through linked directories too), or beside the
// file that a link to it leads to.
TEST_F(SharedPatchTest, ThePatchIsFoundHoweverItsConfigurationIsNamed) {
  const std::string target = root_.file("downloads/p1/patch.cfg");
  std::vector<ConfigSpellingCase> cases = {
      {"./p1/patch.cfg", "downloads", "./p1/patch.cfg"},
      {".//p1//patch.cfg", "downloads", ".//p1//patch.cfg"},
      {"an absolute path", "elsewhere", target},
  };
#if defined(_WIN32)
  cases.push_back({".\\p1\\patch.cfg", "downloads", ".\\p1\\patch.cfg"});
  cases.push_back({"another case", "downloads", "P1\\Patch.CFG"});
#else
  ASSERT_EQ(symlink("../downloads/p1/patch.cfg", root_.file("elsewhere/patch.cfg").c_str()), 0);
  ASSERT_TRUE(make_directory(root_.file("elsewhere/links")));
  ASSERT_EQ(symlink(target.c_str(), root_.file("elsewhere/links/my.cfg").c_str()), 0);
  ASSERT_EQ(symlink("links/my.cfg", root_.file("elsewhere/chain.cfg").c_str()), 0);
  ASSERT_EQ(symlink("../downloads/p1", root_.file("elsewhere/p1").c_str()), 0);
  for (const ConfigSpellingCase& linked : {
           ConfigSpellingCase{"a link to the configuration", "elsewhere", "patch.cfg"},
           ConfigSpellingCase{"./ and a link", "elsewhere", "./patch.cfg"},
           ConfigSpellingCase{"an absolute link in another directory", "elsewhere",
                              "links/my.cfg"},
           ConfigSpellingCase{"a link to a link", "elsewhere", "chain.cfg"},
           ConfigSpellingCase{"a link to its directory", "elsewhere", "p1/patch.cfg"},
       }) {
    cases.push_back(linked);
  }
#endif
  for (const ConfigSpellingCase& c : cases) {
    SetArchive(old_idx_, old_mul_);
    const ProcessResult r =
        run_process(kMerge, {"--in-place", c.config, "../home/art.idx", "../home/art.mul"},
                    root_.file(c.directory));
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(Archive(), packed(new_idx_, new_mul_)) << c.name;
  }

#if !defined(_WIN32)
  // Beside the name as given comes first, where its files hold the
  // patch's records: a copy there that holds others is passed over for
  // the files beside the file the link leads to.
  write_file(root_.file("elsewhere/patch.idx"), read_file(Patch("patch.idx")));
  write_file(root_.file("elsewhere/patch.mul"),
             replace_first(read_file(Patch("patch.mul")), "NEW1", "NEW2"));
  SetArchive(old_idx_, old_mul_);
  const ProcessResult beside =
      run_process(kMerge, {"--in-place", "patch.cfg", "../home/art.idx", "../home/art.mul"},
                  root_.file("elsewhere"));
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_EQ(beside.err, "");
  EXPECT_EQ(Archive(), packed(new_idx_, new_mul_));

  // With the patch's own files damaged too, its path lines, which lead
  // to the copy from here, are read, and the copy is refused.
  write_file(Patch("patch.mul"), replace_first(read_file(Patch("patch.mul")), "NEW1", "NEW3"));
  SetArchive(old_idx_, old_mul_);
  const std::vector<FileState> before = ArchiveState();
  const ProcessResult damaged =
      run_process(kMerge, {"--in-place", "patch.cfg", "../home/art.idx", "../home/art.mul"},
                  root_.file("elsewhere"));
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.err,
            "idxmerge: patch.cfg: SRCIDX 'patch.idx' and SRCMUL 'patch.mul' do not hold the "
            "records the patch was made with, for id 1: the patch is damaged\n");
  EXPECT_TRUE(ArchiveState() == before);
#endif
}

#if !defined(_WIN32)
// A configuration from a FIFO is read once, its base with it: applied to
// the pair it was made for, with its files beside it. A link to the FIFO
// is not followed to the patch's files.
TEST_F(SharedPatchTest, AConfigurationFromAFifoIsReadOnce) {
  const std::string fifo = root_.file("downloads/p1/fifo.cfg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = read_file(Patch("patch.cfg"));
  std::thread writer([&] { write_file(fifo, text); });
  const ProcessResult r = run_process(
      kMerge, {"-v", "--in-place", "fifo.cfg", "../../home/art.idx", "../../home/art.mul"},
      root_.file("downloads/p1"));
  writer.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Copying file\nbase: the records the patch replaces are those it was "
                       "made for"),
            0u)
      << r.out;
  EXPECT_EQ(Archive(), packed(new_idx_, new_mul_));

  ASSERT_EQ(symlink(fifo.c_str(), root_.file("elsewhere/fifo.cfg").c_str()), 0);
  SetArchive(old_idx_, old_mul_);
  std::thread second_writer([&] { write_file(fifo, text); });
  const ProcessResult linked = run_process(
      kMerge, {"--in-place", "fifo.cfg", "../home/art.idx", "../home/art.mul"},
      root_.file("elsewhere"));
  second_writer.join();
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err.rfind("idxmerge: cannot open source index (SRCIDX) '", 0), 0u)
      << linked.err;
  EXPECT_NE(linked.err.find("patch.idx': "), std::string::npos) << linked.err;
  EXPECT_EQ(Archive(), old_idx_ + "|" + old_mul_);
}
#endif

// Over random pairs: the patch, moved to a directory of its own and applied
// through the operands from a third one, turns a copy of the old pair into
// what a merge writes of the new one; a second application changes nothing;
// an archive whose replaced records differ from both is refused untouched.
TEST(SharedPatchPropertyTest, MovedPatchesApplyToTheirBaseOnly) {
  std::mt19937 rng(1217);
  auto random_pair = [&](std::vector<IndexRecord>* records, std::vector<std::string>* data) {
    for (std::size_t i = 0; i < records->size(); ++i) {
      IndexRecord& r = (*records)[i];
      std::string& d = (*data)[i];
      r.extra = rng() % 3;
      d.clear();
      if (rng() % 4 == 0) {
        r.offset = rng() % 2 ? kNoDataOffset : rng() % 5;
        r.length = r.offset == kNoDataOffset ? rng() % 3 : 0;
      } else {
        for (std::size_t k = 1 + rng() % 4; k > 0; --k) d += static_cast<char>('a' + rng() % 3);
        r.length = static_cast<std::uint32_t>(d.size());
      }
    }
  };
  auto lay_out = [&](std::vector<IndexRecord> records, const std::vector<std::string>& data,
                     std::string* idx, std::string* mul) {
    mul->clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (data[i].empty()) continue;
      *mul += std::string(rng() % 3, '#');
      records[i].offset = static_cast<std::uint32_t>(mul->size());
      *mul += data[i];
    }
    *idx = index_bytes(records);
  };
  for (int round = 0; round < 30; ++round) {
    const std::string context = "round " + std::to_string(round);
    const std::size_t count = 1 + rng() % 20;
    std::vector<IndexRecord> old_records(count), new_records(count);
    std::vector<std::string> old_data(count), new_data(count);
    random_pair(&old_records, &old_data);
    random_pair(&new_records, &new_data);
    // Most records stay as they were.
    for (std::size_t i = 0; i < count; ++i) {
      if (rng() % 3 != 0) {
        new_records[i] = old_records[i];
        new_data[i] = old_data[i];
      }
    }
    TempDir root;
    for (const char* name : {"author", "shared", "shared/p", "home", "elsewhere"}) {
      ASSERT_TRUE(make_directory(root.file(name)));
    }
    std::string old_idx, old_mul, new_idx, new_mul;
    lay_out(old_records, old_data, &old_idx, &old_mul);
    lay_out(new_records, new_data, &new_idx, &new_mul);
    if (!make_and_move_patch(root, old_idx, old_mul, new_idx, new_mul, "shared/p")) {
      continue;  // nothing differs
    }
    // The archive holds the old records, its data laid out its own way.
    std::string art_idx, art_mul;
    lay_out(old_records, old_data, &art_idx, &art_mul);
    write_file(root.file("home/art.idx"), art_idx);
    write_file(root.file("home/art.mul"), art_mul);
    const std::vector<std::string> apply = {"--in-place", "../shared/p/patch.cfg",
                                            "../home/art.idx", "../home/art.mul"};
    const ProcessResult first = run_process(kMerge, apply, root.file("elsewhere"));
    ASSERT_EQ(first.exit_code, 0) << context << ": " << first.err;
    EXPECT_EQ(first.err, "") << context;
    const std::string archive_of = read_file(root.file("home/art.idx")) + "|" +
                                   read_file(root.file("home/art.mul"));
    EXPECT_EQ(archive_of, packed(new_idx, new_mul)) << context;

    age(root.file("home/art.idx"));
    age(root.file("home/art.mul"));
    const FileState idx_before = state_of(root.file("home/art.idx"));
    const FileState mul_before = state_of(root.file("home/art.mul"));
    const ProcessResult second = run_process(kMerge, apply, root.file("elsewhere"));
    EXPECT_EQ(second.exit_code, 0) << context << ": " << second.err;
    EXPECT_EQ(second.out.rfind("already applied: ", 0), 0u) << context << ": " << second.out;
    EXPECT_TRUE(state_of(root.file("home/art.idx")) == idx_before) << context;
    EXPECT_TRUE(state_of(root.file("home/art.mul")) == mul_before) << context;

    // One replaced record with an extra that neither pair has.
    std::size_t changed = 0;
    while (old_records[changed] == new_records[changed] && old_data[changed] == new_data[changed]) {
      ++changed;
    }
    std::vector<IndexRecord> wrong = old_records;
    wrong[changed].extra = 0xFFFFFF00u;
    lay_out(wrong, old_data, &art_idx, &art_mul);
    write_file(root.file("home/art.idx"), art_idx);
    write_file(root.file("home/art.mul"), art_mul);
    age(root.file("home/art.idx"));
    const FileState wrong_before = state_of(root.file("home/art.idx"));
    const ProcessResult refused = run_process(kMerge, apply, root.file("elsewhere"));
    EXPECT_EQ(refused.exit_code, 1) << context;
    EXPECT_NE(refused.err.find("are not the pair the patch was made for"), std::string::npos)
        << context << ": " << refused.err;
    EXPECT_TRUE(state_of(root.file("home/art.idx")) == wrong_before) << context;
    EXPECT_EQ(read_file(root.file("home/art.mul")), art_mul) << context;
    EXPECT_EQ(root.entries(), (std::vector<std::string>{"author", "elsewhere", "home", "shared"}))
        << context;
    EXPECT_TRUE(fs::is_empty(fs::u8path(root.file("elsewhere")))) << context;
  }
}

}  // namespace
