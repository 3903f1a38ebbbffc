// The undo of a run under strace: killed at every file-system call, a run
// that writes an undo leaves, once the next run has settled it, either the
// earlier pair and no undo, or the new pair and its whole undo; and the
// append with its undo reads of the destination data file only the records
// it replaces.
//
// POSIX only: the kills and the reads are strace's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "strace_runs.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kExe = IDXMERGE_EXE;
const std::string kDiffExe = IDXDIFF_EXE;

const char* const kUndoNames[] = {"patch.cfg", "patch.idx", "patch.mul"};

// Each record of a pair as a patch compares it: an empty record by its
// fields, any other by its data and extra (wherever the data lies).
std::vector<std::string> record_contents(const std::string& idx, const std::string& mul) {
  std::vector<std::string> contents;
  for (const IndexRecord& r : parse_index(idx)) {
    std::ostringstream s;
    if (r.empty()) {
      s << "empty " << r;
    } else {
      s << "extra " << r.extra << ": " << mul.substr(r.offset, r.length);
    }
    contents.push_back(s.str());
  }
  return contents;
}

bool holds_update_files(const Snapshot& s) {
  for (const auto& file : s) {
    if (file.first.find(".tmp-") != std::string::npos ||
        file.first.find(".commit") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A guard that a run killed before its update record left beside its
// files in another directory: it points to a record that is not there.
bool is_stale_guard(const std::string& text) {
  const std::string::size_type guard = text.find("\nG ");
  if (guard == std::string::npos) return false;
  const std::string::size_type colon = text.find(':', guard);
  if (colon == std::string::npos) return false;
  const std::size_t length = std::stoul(text.substr(guard + 3, colon - guard - 3));
  return !file_exists(text.substr(colon + 1, length));
}

// The files of a snapshot without what a killed run may leave that only a
// run writing beside it removes: its temporaries and its stale guards.
Snapshot without_leftovers(const Snapshot& s) {
  Snapshot kept;
  for (const auto& file : s) {
    if (file.first.find(".tmp-") == std::string::npos && !is_stale_guard(file.second)) {
      kept.insert(file);
    }
  }
  return kept;
}

// The files below `root`, `root` written "ROOT" wherever a file names it
// (an undo names its files by the path the user gave), so that runs in
// two directories compare; without the killed run's leftovers if asked.
Snapshot snapshot_below(const std::string& root, bool leftovers = true) {
  Snapshot files = snapshot(root);
  if (!leftovers) files = without_leftovers(files);
  for (auto& file : files) {
    std::string& text = file.second;
    for (std::string::size_type at = text.find(root); at != std::string::npos;
         at = text.find(root, at + 4)) {
      text.replace(at, root.size(), "ROOT");
    }
  }
  return files;
}

std::string names_of(const Snapshot& s) {
  std::string names;
  for (const auto& file : s) names += file.first + " (" + std::to_string(file.second.size()) + ") ";
  return names;
}

// --- Killed at every call ----------------------------------------------------

// A test directory: the pair, its source and its configuration in pair/,
// where the runs start, and undo/ beside it. The configuration changes
// ids 1 and 2 (one with data, one empty) and 5 (whose data id 0 shares),
// and maps id 3 to a source record of its very content, which the undo
// leaves out. Two more configurations, each with a source pair of its
// own, change ids 0 and 4, and id 3 after c.cfg, for a run of three.
void write_pair(const std::string& root) {
  const std::string dir = root + "/pair";
  fs::create_directory(dir);
  fs::create_directory(root + "/undo");
  write_file(dir + "/d.mul", "d0d1d4d3");
  write_file(dir + "/d.idx", index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                          {6, 2, 13}, {4, 2, 14}, {0, 2, 15}}));
  write_file(dir + "/s.mul", "S1S2d3");
  write_file(dir + "/s.idx", index_bytes({{0, 2, 20}, {2, 2, 21}, {4, 2, 13}}));
  write_file(dir + "/c.cfg", "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n"
                             "0-2 = 1\n0 = 5\n");
  write_file(dir + "/t.mul", "T0T4");
  write_file(dir + "/t.idx", index_bytes({{0, 2, 30}, {2, 2, 34}}));
  write_file(dir + "/t.cfg", "SRCIDX=t.idx\nSRCMUL=t.mul\n0 = 0\n1 = 4\n");
  write_file(dir + "/u.mul", "U3");
  write_file(dir + "/u.idx", index_bytes({{0, 2, 43}}));
  write_file(dir + "/u.cfg", "SRCIDX=u.idx\nSRCMUL=u.mul\n0 = 3\n");
}

struct RunCase {
  const char* name;
  // "ROOT" at the start of one stands for the test directory.
  std::vector<std::string> args;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> args_in(const RunCase& c, const std::string& root) {
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    args.push_back(arg.compare(0, 4, "ROOT") == 0 ? root + arg.substr(4) : arg);
  }
  return args;
}

// Where the case writes its undo, from the pair's directory.
std::string undo_dir_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--undo") return args[i + 1];
  }
  return std::string();
}

std::string in_pair_dir(const std::string& root, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : root + "/pair/" + path;
}

bool holds_any_undo_file(const std::string& dir) {
  for (const char* name : kUndoNames) {
    if (file_exists(dir + "/" + name)) return true;
  }
  return false;
}

// What complete runs of a case give: the earlier files, the files after the
// run (the new pair and its undo), those after it ran once more (over the
// new pair it changes no record, but an append appends again), and the
// records of the earlier pair.
struct Reference {
  Snapshot before, once, twice;
  std::vector<std::string> earlier;
};

Reference reference_of(const RunCase& c) {
  Reference ref;
  TempDir root;
  write_pair(root.path());
  const std::string pair = root.file("pair");
  ref.before = snapshot_below(root.path());
  ref.earlier = record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul"));
  const std::vector<std::string> args = args_in(c, root.path());
  const ProcessResult run = run_process(kExe, args, pair);
  EXPECT_EQ(run.exit_code, 0) << c.name << "\n" << run.err;
  ref.once = snapshot_below(root.path());
  EXPECT_NE(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")), ref.earlier)
      << c.name << ": the run changed no record";
  const ProcessResult again = run_process(kExe, args, pair);
  EXPECT_EQ(again.exit_code, 0) << c.name << "\n" << again.err;
  EXPECT_NE(again.out.find("no undo written"), std::string::npos) << c.name << again.out;
  ref.twice = snapshot_below(root.path());
  // The undo takes the pair back, and says so when applied once more.
  const std::string undo_config = undo_dir_of(args) + "/patch.cfg";
  for (const char* expected : {"", "already applied"}) {
    const ProcessResult undone = run_process(kExe, {"--in-place", undo_config}, pair);
    EXPECT_EQ(undone.exit_code, 0) << c.name << "\n" << undone.err;
    EXPECT_NE((undone.out + undone.err).find(expected), std::string::npos)
        << c.name << "\n" << undone.out << undone.err;
    EXPECT_EQ(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")),
              ref.earlier)
        << c.name;
  }
  return ref;
}

// The calls that change files or their names, where a kill can leave a
// state of its own: a kill at any other call leaves the files as a kill at
// the next of these does, since the killed run changes nothing more.
bool changes_files(const std::string& call) {
  static const char* const kCalls[] = {
      "open",      "openat",   "creat",     "write",     "writev",     "pwrite64",
      "pwritev",   "rename",   "renameat",  "renameat2", "link",       "linkat",
      "symlink",   "symlinkat", "unlink",   "unlinkat",  "rmdir",      "mkdir",
      "mkdirat",   "chmod",    "fchmod",    "fchmodat",  "fchown",     "fchownat",
      "truncate",  "ftruncate", "fallocate", "copy_file_range", "sendfile", "splice",
      "fsync",     "fdatasync", "flock",    "close"};
  for (const char* name : kCalls) {
    if (call == name) return true;
  }
  return false;
}

// After a run killed at `context`, with the undo's config in place: the
// killed run got as far as its renames, so applying that undo settles the
// update and takes the pair back; the undo is the complete run's, whole.
void settle_by_applying_the_undo(const std::string& context, const RunCase& c,
                                 const Reference& ref, const std::string& root) {
  const std::string pair = root + "/pair";
  const std::string undo_dir = undo_dir_of(args_in(c, root));
  const ProcessResult undone = run_process(kExe, {"--in-place", undo_dir + "/patch.cfg"}, pair);
  ASSERT_EQ(undone.exit_code, 0) << context << "\n" << undone.err;
  EXPECT_EQ(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")), ref.earlier)
      << context;
  const Snapshot after = snapshot_below(root);
  const std::string undo_in_root =
      fs::relative(in_pair_dir(root, undo_dir), root).lexically_normal().string();
  for (const char* name : kUndoNames) {
    const std::string key = (fs::path(undo_in_root) / name).lexically_normal().string();
    const auto got = after.find(key);
    ASSERT_NE(got, after.end()) << context << ": " << key << " is missing";
    EXPECT_EQ(got->second, ref.once.at(key)) << context << ": " << key;
  }
  EXPECT_FALSE(holds_update_files(after)) << context << ": " << names_of(after);
}

// After a run killed at `context`, without the undo's config: a run that
// reads the pair and writes elsewhere settles it, leaving wholly the
// earlier files or wholly the complete run's; the killed run's command
// then either completes (the earlier ones) or refuses to replace the undo
// (the complete run's), and either way the files are the complete run's.
void settle_by_reading_the_pair(const std::string& context, const RunCase& c,
                                const Reference& ref, const std::string& root) {
  const std::string pair = root + "/pair";
  TempDir elsewhere;
  const ProcessResult reader = run_process(kExe, {"-o", elsewhere.path(), "c.cfg"}, pair);
  ASSERT_EQ(reader.exit_code, 0) << context << "\n" << reader.err;
  const Snapshot settled = snapshot_below(root, false);
  const bool earlier = settled == ref.before;
  const bool whole = settled == ref.once;
  EXPECT_TRUE(earlier || whole) << context << ": " << names_of(settled) << "\n" << reader.err;
  if (earlier) {
    EXPECT_FALSE(holds_any_undo_file(in_pair_dir(root, undo_dir_of(args_in(c, root)))))
        << context;
  }

  // Over the new pair the command changes nothing, or it refuses to
  // replace the undo.
  const ProcessResult again = run_process(kExe, args_in(c, root), pair);
  const Snapshot after = snapshot_below(root);
  if (whole) {
    EXPECT_TRUE(again.exit_code == 0 ? after == ref.twice : after == ref.once)
        << context << ": " << names_of(after) << "\n" << again.err;
    if (again.exit_code != 0) {
      EXPECT_NE(again.err.find("is there already"), std::string::npos) << context << again.err;
    }
  } else {
    EXPECT_EQ(again.exit_code, 0) << context << "\n" << again.err;
    EXPECT_TRUE(after == ref.once) << context << ": " << names_of(after) << "\n" << again.err;
  }
}

class UndoKilledAtEveryCall : public testing::TestWithParam<RunCase> {};

TEST_P(UndoKilledAtEveryCall, LeavesTheEarlierPairOrTheNewOneWithItsWholeUndo) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const RunCase& c = GetParam();
  // The sanitizer build, several times slower at each of hundreds of runs,
  // kills the runs whose undo lies in another directory: they take every
  // path the others take, and the guards besides.
  if (kBuiltWithAddressSanitizer && std::string(c.name).find("Another") == std::string::npos) {
    GTEST_SKIP() << "the sanitizer build kills the runs with the undo in another directory only";
  }
  const Reference ref = reference_of(c);
  std::map<std::string, int> calls;
  {
    TempDir root;
    write_pair(root.path());
    calls = file_system_calls(kExe, args_in(c, root.path()), root.file("pair"));
  }
  for (const auto& call : calls) {
    if (!changes_files(call.first)) continue;
    for (int n = 1; n <= call.second; ++n) {
      const std::string context =
          std::string(c.name) + ", killed at " + call.first + " #" + std::to_string(n);
      TempDir root;
      write_pair(root.path());
      const std::vector<std::string> args = args_in(c, root.path());
      const ProcessResult killed = run_killed_at(kExe, call.first, n, args, root.file("pair"));
      EXPECT_NE(killed.exit_code, 0) << context << ": the run was not killed";
      if (file_exists(in_pair_dir(root.path(), undo_dir_of(args)) + "/patch.cfg")) {
        settle_by_applying_the_undo(context, c, ref, root.path());
      } else {
        settle_by_reading_the_pair(context, c, ref, root.path());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UndoKilledAtEveryCall,
    testing::Values(
        RunCase{"InPlaceUndoBesideThePair", {"--in-place", "--undo", ".", "c.cfg"}},
        RunCase{"InPlaceUndoInAnotherDirectory", {"--in-place", "--undo", "../undo", "c.cfg"}},
        RunCase{"AppendUndoBesideThePair", {"--append", "--undo", "./", "c.cfg"}},
        RunCase{"AppendUndoInAnotherDirectory", {"--append", "--undo", "ROOT/undo", "c.cfg"}},
        RunCase{"AppendOfThreeUndoInAnotherDirectory",
                {"--append", "--undo", "ROOT/undo", "c.cfg", "t.cfg", "u.cfg", "d.idx", "d.mul"}}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// --- A full disk at every write ---------------------------------------------

// The ordinals, among the calls of `call` ("write") a run of `c` makes, of
// those to files (or directories) below its test directory (the pair's,
// the undo's, the update's own), and not to standard output or the
// sanitizer's pipes.
std::vector<int> calls_on_files_of(const RunCase& c, const std::string& call = "write") {
  TempDir root, logs;
  write_pair(root.path());
  const std::string log = logs.file("trace.log");
  const ProcessResult r = run_traced(kExe, {"-o", log, "-y", "-e", "trace=" + call},
                                     args_in(c, root.path()), root.file("pair"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> ordinals;
  std::istringstream trace(read_file(log));
  std::string line;
  int n = 0;
  while (std::getline(trace, line)) {
    if (line.find(" " + call + "(") == std::string::npos) continue;
    ++n;
    if (line.find("<" + root.path() + "/") != std::string::npos) ordinals.push_back(n);
  }
  return ordinals;
}

// A run whose write to any of its files fails (a full disk) leaves every
// file as it was: the pair, DIR with no undo and no guard of a record that
// never stood, and nothing of the update beside the pair.
TEST(UndoWritesFailing, AFailedRunLeavesEveryFileAsItWas) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const RunCase cases[] = {
      {"in place, the undo in another directory", {"--in-place", "--undo", "../undo", "c.cfg"}},
      {"--append, the undo in another directory", {"--append", "--undo", "ROOT/undo", "c.cfg"}},
  };
  for (const RunCase& c : cases) {
    const Reference ref = reference_of(c);
    const std::vector<int> writes = calls_on_files_of(c);
    EXPECT_GT(writes.size(), 5u) << c.name;
    for (const int n : writes) {
      const std::string context = std::string(c.name) + ", ENOSPC at write #" + std::to_string(n);
      TempDir root;
      write_pair(root.path());
      const ProcessResult r =
          run_failed_at(kExe, "write", n, "ENOSPC", args_in(c, root.path()), root.file("pair"));
      const Snapshot after = snapshot_below(root.path());
      EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos)
          << context << "\n" << r.err;
      EXPECT_EQ(after, ref.before) << context << ": " << names_of(after) << "\n" << r.err;
    }
  }
}

// A run with --sync whose flush of any of its files or directories fails
// (an I/O error) and that says it changed nothing leaves every file as it
// was: no guard of a record that never stood in DIR, nor anything else of
// the update. One that fails later leaves its update recorded, each of its
// guards beside a record that is there.
TEST(UndoWritesFailing, AFailedFlushLeavesNoGuardBehind) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const RunCase cases[] = {
      {"--append, the undo in another directory",
       {"--append", "--sync", "--undo", "ROOT/undo", "c.cfg"}},
      {"in place, the undo in another directory",
       {"--in-place", "--sync", "--undo", "../undo", "c.cfg"}},
  };
  for (const RunCase& c : cases) {
    const Reference ref = reference_of(c);
    const std::vector<int> flushes = calls_on_files_of(c, "fsync");
    EXPECT_GT(flushes.size(), 3u) << c.name;
    for (const int n : flushes) {
      const std::string context = std::string(c.name) + ", EIO at fsync #" + std::to_string(n);
      TempDir root;
      write_pair(root.path());
      const ProcessResult r =
          run_failed_at(kExe, "fsync", n, "EIO", args_in(c, root.path()), root.file("pair"));
      EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
      const Snapshot after = snapshot_below(root.path());
      if (r.err.find("nothing was changed") != std::string::npos) {
        EXPECT_EQ(after, ref.before) << context << ": " << names_of(after) << "\n" << r.err;
      }
      for (const auto& file : snapshot(root.path())) {
        EXPECT_FALSE(is_stale_guard(file.second)) << context << ": " << file.first << "\n"
                                                  << r.err;
      }
    }
  }
}

// --- A killed run's undo and the next run into its directory -----------------

// A run killed once its update record is in place, before any output is
// renamed, then a run on another pair of the same directory with its undo
// in the same DIR. The first run's update, which the second settles, puts
// its undo there: the second run must refuse to put its own over it, and a
// dry run must change nothing. Then the undo, applied as a user would
// (which settles the first update where nothing else has), takes the pair
// back.
TEST(UndoKilledThenAnotherPairsUndo, KeepsTheKilledRunsUndo) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* name;
    const char* undo_dir;     // as both runs name it, from the pair's directory
    const char* undo_config;  // DIR/patch.cfg
    int record_rename;     // the rename that puts the first run's record in place
    bool dry_second;
  };
  const Case cases[] = {
      // No guard: the record beside d.idx names the undo's files.
      {"the undo beside both pairs", ".", "./patch.cfg", 1, false},
      {"the undo beside both pairs, the second run a dry run", "./", "patch.cfg", 1, true},
      // The guard ../undo/patch.idx.commit goes in place first.
      {"the undo in another directory", "../undo", "../undo/patch.cfg", 2, false},
      {"the undo in another directory, the second run a dry run", "..//undo/",
       "..//undo/patch.cfg", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    write_pair(root.path());
    const std::string pair = root.file("pair");
    fs::copy_file(pair + "/d.idx", pair + "/e.idx");
    fs::copy_file(pair + "/d.mul", pair + "/e.mul");
    write_file(pair + "/e.cfg",
               "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=e.idx\nDSTMUL=e.mul\n0 = 1\n");
    const std::vector<std::string> earlier =
        record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul"));
    const std::string undo_cfg = c.undo_config;

    const ProcessResult killed = run_killed_at(kExe, "rename", c.record_rename + 1,
                                               {"--in-place", "--undo", c.undo_dir, "c.cfg"}, pair);
    ASSERT_NE(killed.exit_code, 0) << "the run was not killed";
    ASSERT_TRUE(file_exists(pair + "/d.idx.commit"));
    ASSERT_FALSE(file_exists(pair + "/" + undo_cfg));

    std::vector<std::string> second = {"--in-place", "--undo", c.undo_dir, "e.cfg"};
    if (c.dry_second) second.insert(second.begin(), "-n");
    const Snapshot before = snapshot(root.path());
    const ProcessResult other = run_process(kExe, second, pair);
    EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
    if (c.dry_second) {
      EXPECT_EQ(snapshot(root.path()), before) << "the dry run changed files";
    } else {
      EXPECT_NE(other.err.find("is there already"), std::string::npos) << other.err;
      EXPECT_NE(read_file(pair + "/" + undo_cfg).find("DSTIDX=d.idx"), std::string::npos)
          << read_file(pair + "/" + undo_cfg);
      EXPECT_FALSE(holds_update_files(snapshot(root.path())));
    }
    const ProcessResult undone =
        run_process(kExe, {"--in-place", undo_cfg, "d.idx", "d.mul"}, pair);
    EXPECT_EQ(undone.exit_code, 0) << undone.err;
    EXPECT_EQ(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")), earlier);
    EXPECT_EQ(record_contents(read_file(pair + "/e.idx"), read_file(pair + "/e.mul")), earlier)
        << "the refused run changed its pair";
  }
}

// Holds the update lock of a directory, as a run at work there does.
class DirectoryHeld {
 public:
  explicit DirectoryHeld(const std::string& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~DirectoryHeld() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// A run killed between renaming the new index and the new data file, its
// undo in another directory; then, while another run is at work in the
// pair's directory (so the guard in the undo's directory is not followed),
// a run that writes files of the undo's names into that same directory.
// It may not take the killed run's undo temporaries for abandoned: once the
// directory is free, the killed update is finished, and its undo takes the
// pair back. An undo there is refused before anything is written, naming
// the update still at work.
TEST(UndoKilledThenAnotherPairsUndo, KeepsTheKilledRunsTemporariesWhileItsDirectoryIsBusy) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char* name;
    const std::string* exe;
    std::vector<std::string> args;
    const char* says;  // on standard error, where the run refuses up front
  } seconds[] = {
      {"another pair's --undo", &kExe, {"--in-place", "--undo", "../undo", "c.cfg"},
       "guards an update of another run, still at work in '"},
      {"idxdiff -o into the undo's directory", &kDiffExe,
       {"-o", "../undo", "d.idx", "d.mul", "n.idx", "n.mul"}, nullptr},
  };
  for (const auto& second : seconds) {
    TempDir root;
    write_pair(root.path());
    const std::string pair = root.file("pair");
    const std::string other = root.file("other");
    fs::create_directory(other);
    for (const char* name : {"d.idx", "d.mul", "s.idx", "s.mul", "c.cfg"}) {
      fs::copy_file(pair + "/" + name, other + "/" + name);
    }
    fs::copy_file(pair + "/d.idx", other + "/n.idx");
    write_file(other + "/n.mul", "x0d1d4d3");  // idxdiff's new pair: records 0 and 5 changed
    const std::vector<std::string> earlier =
        record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul"));

    // Renames: the guard, the record, d.idx, then d.mul (killed).
    const ProcessResult killed =
        run_killed_at(kExe, "rename", 4, {"--in-place", "--undo", "../undo", "c.cfg"}, pair);
    ASSERT_NE(killed.exit_code, 0) << second.name << ": the run was not killed";
    ASSERT_TRUE(file_exists(pair + "/d.idx.commit")) << second.name;
    {
      const DirectoryHeld busy(pair);
      ASSERT_TRUE(busy.held()) << second.name;
      const ProcessResult r = run_process(*second.exe, second.args, other);
      EXPECT_NE(r.exit_code, 0) << second.name << ": the undo's names are taken";
      if (second.says) {
        EXPECT_NE(r.err.find(second.says), std::string::npos) << second.name << "\n" << r.err;
      }
    }
    const ProcessResult undone =
        run_process(kExe, {"--in-place", "../undo/patch.cfg", "d.idx", "d.mul"}, pair);
    ASSERT_EQ(undone.exit_code, 0) << second.name << "\n" << undone.err;
    EXPECT_EQ(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")), earlier)
        << second.name;
  }
}

// --- A --undo DIR the run makes, beside other runs and signals -------------

// A run started in the background, its standard input /dev/null and its
// standard output and error files, so that a test can watch it at work,
// signal it and wait for it. `command` begins with the program's path.
class BackgroundRun {
 public:
  BackgroundRun(const std::vector<std::string>& command, const std::string& dir)
      : out_(logs_.file("out")), err_(logs_.file("err")) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~BackgroundRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  std::string err() const { return read_file(err_); }
  void Signal(int sig) const { kill(pid_, sig); }

  // Whether the run has the file `path` open. Not before it runs the
  // program: until then the child holds the test's own descriptors.
  bool HasOpen(const std::string& path) const {
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid_);
    if (fs::read_symlink(proc + "/exe", ec) == fs::read_symlink("/proc/self/exe", ec)) {
      return false;
    }
    const fs::path wanted = fs::canonical(path, ec);
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
      std::error_code ignored;
      if (fs::read_symlink(fd.path(), ignored) == wanted) return true;
    }
    return false;
  }

  ProcessResult Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    ProcessResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = read_file(out_);
    r.err = read_file(err_);
    return r;
  }

 private:
  TempDir logs_;
  const std::string out_, err_;
  pid_t pid_ = -1;
};

// A FIFO that the test holds open for writing, from which a run reads its
// configuration: the run opens it at once and waits for its bytes, to the
// end that closing it gives.
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~HeldFifo() { Close(); }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Writes `text` and closes the FIFO: the configuration's end.
  bool Finish(const std::string& text) {
    const bool written = write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    Close();
    return written;
  }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
};

// Whether a process holds the update lock of the directory `dir`, as a run
// at work there does: its flock, which /proc/locks lists by device and
// inode (a lock still waited for is listed after "->", and is not held).
bool directory_is_locked(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  std::istringstream locks(read_file("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    unsigned device_major = 0, device_minor = 0;
    unsigned long long inode = 0;
    if (kind == "FLOCK" &&
        std::sscanf(where.c_str(), "%x:%x:%llu", &device_major, &device_minor, &inode) == 3 &&
        device_major == major(st.st_dev) && device_minor == minor(st.st_dev) &&
        inode == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Two runs into one --undo DIR that is not there, each reading its
// configuration from a FIFO, on two pairs of one directory. The first is
// refused (its configuration maps no id) while the second waits for its
// own: the second then makes its undo in DIR, which takes its pair back.
// A refused run never takes the directory away from a run that found it.
TEST(UndoDirectoryMade, ARefusedRunLeavesTheDirectoryToAnotherRun) {
  TempDir root, fifos;
  write_pair(root.path());
  const std::string pair = root.file("pair");
  fs::copy_file(pair + "/d.idx", pair + "/e.idx");
  fs::copy_file(pair + "/d.mul", pair + "/e.mul");
  const std::vector<std::string> earlier =
      record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul"));
  HeldFifo first_config(fifos.file("a.cfg")), second_config(fifos.file("b.cfg"));
  ASSERT_TRUE(first_config.ok() && second_config.ok());
  BackgroundRun first({kExe, "--in-place", "--undo", "../U", first_config.path(), "e.idx", "e.mul"},
                      pair);
  ASSERT_TRUE(wait_for([&] { return first.HasOpen(first_config.path()); }));
  BackgroundRun second(
      {kExe, "--in-place", "--undo", "../U", second_config.path(), "d.idx", "d.mul"}, pair);
  ASSERT_TRUE(wait_for([&] { return second.HasOpen(second_config.path()); }));

  ASSERT_TRUE(first_config.Finish("garbage\n"));
  const ProcessResult refused = first.Wait();
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  ASSERT_TRUE(second_config.Finish(read_file(pair + "/c.cfg")));
  const ProcessResult run = second.Wait();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* name : kUndoNames) {
    EXPECT_TRUE(file_exists(root.file("U/") + name)) << name;
  }
  const ProcessResult undone =
      run_process(kExe, {"--in-place", "../U/patch.cfg", "d.idx", "d.mul"}, pair);
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")), earlier);
}

// Three runs into one --undo DIR that is not there, on three pairs of one
// directory. The first reads its configuration from a FIFO. The second is
// held by strace as its commit begins, its locks held, and runs under
// `timeout`. The first is then refused. A third run that finds DIR gone
// makes it and locks it, and works there while it waits for the pairs'
// directory, which the second holds: the test makes it and holds its lock,
// as that run would. The second run may never wait for it: it finishes,
// its undo in DIR (a run that waited for ever would be ended by `timeout`,
// status 124). A third run after it is refused, since DIR holds an undo.
TEST(UndoDirectoryMade, NoRunWaitsForeverForADirectoryMadeAgain) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir root, fifos;
  write_pair(root.path());
  const std::string pair = root.file("pair");
  for (const char* name : {"e", "f"}) {
    fs::copy_file(pair + "/d.idx", pair + "/" + name + ".idx");
    fs::copy_file(pair + "/d.mul", pair + "/" + name + ".mul");
  }
  const std::vector<std::string> earlier =
      record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul"));
  const std::string undo_dir = root.file("U");
  HeldFifo first_config(fifos.file("a.cfg"));
  ASSERT_TRUE(first_config.ok());
  BackgroundRun first({kExe, "--in-place", "--undo", "../U", first_config.path(), "e.idx", "e.mul"},
                      pair);
  ASSERT_TRUE(wait_for([&] { return first.HasOpen(first_config.path()); }));
  // Its locks: the directories; the third, the first temporary's, held.
  BackgroundRun second({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E",
                        "ASAN_OPTIONS=detect_leaks=0", "-e",
                        "inject=flock:delay_enter=3000000:when=3", "/usr/bin/timeout", "20", kExe,
                        "--in-place", "--undo", "../U", "c.cfg"},
                       pair);
  ASSERT_TRUE(wait_for([&] { return directory_is_locked(undo_dir); }));

  ASSERT_TRUE(first_config.Finish("garbage\n"));
  const ProcessResult refused = first.Wait();
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  std::unique_ptr<DirectoryHeld> third;
  if (!fs::exists(undo_dir)) {
    ASSERT_TRUE(make_directory(undo_dir));
    third = std::make_unique<DirectoryHeld>(undo_dir);
  }
  const ProcessResult run = second.Wait();
  third.reset();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* name : kUndoNames) {
    EXPECT_TRUE(file_exists(undo_dir + "/" + name)) << name;
  }

  const ProcessResult after =
      run_process("/usr/bin/timeout", {"20", kExe, "--in-place", "--undo", "../U", "c.cfg",
                                       "f.idx", "f.mul"},
                  pair);
  EXPECT_EQ(after.exit_code, 1) << after.err;
  EXPECT_NE(after.err.find("is there already"), std::string::npos) << after.err;
  const ProcessResult undone =
      run_process(kExe, {"--in-place", "../U/patch.cfg", "d.idx", "d.mul"}, pair);
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(record_contents(read_file(pair + "/d.idx"), read_file(pair + "/d.mul")), earlier);
}

const struct {
  int number;
  const char* name;
} kCleanupSignals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};

const char kNothingChanged[] = "idxmerge: interrupted: nothing changed\n";

// A run ended by SIGINT, SIGTERM or SIGHUP as it makes its --undo DIR (the
// signal comes with the mkdir) removes the directory, and says that
// nothing changed.
TEST(UndoDirectoryMade, ASignalAsTheDirectoryIsMadeRemovesIt) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const auto& signal : kCleanupSignals) {
    SCOPED_TRACE(signal.name);
    TempDir root;
    write_pair(root.path());
    const Snapshot before = snapshot(root.path());
    const ProcessResult r =
        run_traced(kExe, {"-o", "/dev/null", "-e",
                          std::string("inject=mkdir:signal=") + signal.name + ":when=1"},
                   {"--in-place", "--undo", "../new", "c.cfg"}, root.file("pair"));
    EXPECT_EQ(r.signal, signal.number) << r.err;
    EXPECT_EQ(last_line(r.err), kNothingChanged) << r.err;
    EXPECT_FALSE(file_exists(root.file("new")));
    EXPECT_EQ(snapshot(root.path()), before);
  }
}

// A run with a --undo DIR that is not there, ended by a signal while it
// waits: for its configuration, from a FIFO, or for the lock of its
// pair's directory, which another run holds. It leaves no directory, and
// says that nothing changed.
TEST(UndoDirectoryMade, ASignalWhileTheRunWaitsLeavesNoDirectory) {
  const struct {
    const char* name;
    bool for_the_configuration;  // otherwise for the lock
    int signal;
  } cases[] = {
      {"for the configuration, SIGTERM", true, SIGTERM},
      {"for the configuration, SIGINT", true, SIGINT},
      {"for the lock, SIGTERM", false, SIGTERM},
      {"for the lock, SIGHUP", false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, fifos;
    write_pair(root.path());
    const std::string pair = root.file("pair");
    const Snapshot before = snapshot(root.path());
    HeldFifo config(fifos.file("c.cfg"));
    ASSERT_TRUE(config.ok());
    std::unique_ptr<DirectoryHeld> busy;
    if (!c.for_the_configuration) {
      busy = std::make_unique<DirectoryHeld>(pair);
      ASSERT_TRUE(busy->held());
    }
    BackgroundRun run({kExe, "--in-place", "--undo", "../new",
                       c.for_the_configuration ? config.path() : "c.cfg", "d.idx", "d.mul"},
                      pair);
    ASSERT_TRUE(wait_for([&] {
      return c.for_the_configuration
                 ? run.HasOpen(config.path())
                 : run.err().find("waiting for another run") != std::string::npos;
    }));
    run.Signal(c.signal);
    const ProcessResult r = run.Wait();
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_EQ(last_line(r.err), kNothingChanged) << r.err;
    EXPECT_FALSE(file_exists(root.file("new")));
    EXPECT_EQ(snapshot(root.path()), before);
  }
}

// A run that makes its --undo DIR, ended by SIGINT, SIGTERM or SIGHUP at
// each call that changes files: DIR is there after it only with the run's
// undo in it. Where the run leaves the earlier pair it says that nothing
// changed, and DIR is gone; where it leaves the new pair (the update was
// recorded, and finished despite the signal) DIR holds its whole undo.
TEST(UndoDirectoryMade, ASignalAtAnyCallLeavesTheDirectoryOnlyWithTheUndo) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const RunCase c = {"in place, DIR made", {"--in-place", "--undo", "../new", "c.cfg"}};
  const Reference ref = reference_of(c);
  std::map<std::string, int> calls;
  {
    TempDir root;
    write_pair(root.path());
    calls = file_system_calls(kExe, c.args, root.file("pair"));
  }
  ASSERT_EQ(calls["mkdir"], 1);
  int signalled = 0;
  for (const auto& call : calls) {
    if (!changes_files(call.first)) continue;
    for (int n = 1; n <= call.second; ++n) {
      const auto& signal = kCleanupSignals[signalled++ % 3];
      const std::string context = "SIG" + std::string(signal.name) + " at " + call.first + " #" +
                                  std::to_string(n);
      TempDir root;
      write_pair(root.path());
      const ProcessResult r = run_traced(
          kExe,
          {"-o", "/dev/null", "-e",
           "inject=" + call.first + ":signal=" + signal.name + ":when=" + std::to_string(n)},
          c.args, root.file("pair"));
      const Snapshot left = snapshot_below(root.path());
      const bool new_pair = left == ref.once;
      EXPECT_TRUE(new_pair || left == ref.before) << context << ": " << names_of(left);
      EXPECT_EQ(fs::exists(root.file("new")), new_pair) << context << "\n" << r.err;
      if (r.exit_code == 0) {
        EXPECT_TRUE(new_pair) << context;
      } else if (!r.err.empty()) {
        EXPECT_EQ(r.signal, signal.number) << context << "\n" << r.err;
        EXPECT_EQ(last_line(r.err), new_pair ? "idxmerge: interrupted: the new files are in place\n"
                                             : kNothingChanged)
            << context << "\n" << r.err;
      }
    }
  }
}

// A dry run with a --undo DIR that is not there, killed at any call that
// changes files: it leaves no DIR and nothing beside where DIR would be,
// and the pair as it was (but for the outputs' own probes, temporaries that
// the next run clears as abandoned).
TEST(UndoDirectoryMade, ADryRunKilledAtAnyCallLeavesNothing) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"-n", "--in-place", "--undo", "../new", "c.cfg"};
  std::map<std::string, int> calls;
  {
    TempDir root;
    write_pair(root.path());
    calls = file_system_calls(kExe, args, root.file("pair"));
  }
  for (const auto& call : calls) {
    if (!changes_files(call.first)) continue;
    for (int n = 1; n <= call.second; ++n) {
      const std::string context = "killed at " + call.first + " #" + std::to_string(n);
      TempDir root;
      write_pair(root.path());
      const Snapshot before = snapshot(root.path());
      const ProcessResult killed = run_killed_at(kExe, call.first, n, args, root.file("pair"));
      EXPECT_NE(killed.exit_code, 0) << context << ": the run was not killed";
      EXPECT_EQ(without_leftovers(snapshot(root.path())), before) << context;
      EXPECT_EQ(root.entries(), (std::vector<std::string>{"pair", "undo"})) << context;
    }
  }
}

// The dry run checks that DIR could be made by an unnamed file in the
// directory that would hold it (O_TMPFILE): where that is refused (a
// read-only file system), the dry run fails as its run would, naming DIR
// and its parent, and leaves everything as it was.
TEST(UndoDirectoryMade, ADryRunRefusesADirectoryItsRunCouldNotMake) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"-n", "--in-place", "--undo", "../new", "c.cfg"};
  TempDir root, logs;
  write_pair(root.path());
  const std::string log = logs.file("trace.log");
  ASSERT_EQ(run_traced(kExe, {"-o", log, "-e", "trace=openat"}, args, root.file("pair")).exit_code,
            0);
  int probe = 0, n = 0;
  std::istringstream trace(read_file(log));
  std::string line;
  while (std::getline(trace, line)) {
    if (line.find("openat(") == std::string::npos) continue;
    ++n;
    if (line.find("O_TMPFILE") != std::string::npos) probe = n;
  }
  ASSERT_GT(probe, 0) << "no unnamed file was made";
  const Snapshot before = snapshot(root.path());
  const ProcessResult r = run_failed_at(kExe, "openat", probe, "EROFS", args, root.file("pair"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "idxmerge: undo directory '../new' cannot be made: '..': Read-only file "
                   "system\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(root.path()), before);
  EXPECT_FALSE(file_exists(root.file("new")));
}

// --- What the append with its undo reads ---------------------------------------

// A destination far larger than the patch: 1,024 records of 1 to 4 KiB,
// each its own bytes; the patch maps eight ids, in runs and alone, among
// them an empty record, one whose source record has its length (compared
// byte by byte) and one whose source record is its very content (mapped,
// but not changed).
struct ReadsFixture {
  std::vector<IndexRecord> dst, src;
  std::string dstmul, srcmul;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> mapped;  // id, source id
};

ReadsFixture reads_fixture() {
  ReadsFixture f;
  std::mt19937 rng(33);
  const auto bytes = [&](std::size_t n) {
    std::string data(n, '\0');
    for (char& ch : data) ch = static_cast<char>('a' + rng() % 26);
    return data;
  };
  for (std::uint32_t id = 0; id < 1024; ++id) {
    const std::uint32_t length = 1024 + rng() % 3072;
    f.dst.push_back({static_cast<std::uint32_t>(f.dstmul.size()), length, id});
    f.dstmul += bytes(length);
  }
  f.dst[777] = {kNoDataOffset, 0, 777};
  const auto add_source = [&](const std::string& data, std::uint32_t extra) {
    f.src.push_back({static_cast<std::uint32_t>(f.srcmul.size()),
                     static_cast<std::uint32_t>(data.size()), extra});
    f.srcmul += data;
  };
  for (const std::uint64_t id : {5, 130, 131, 400, 777}) {
    f.mapped.push_back({id, static_cast<std::uint16_t>(f.src.size())});
    add_source(bytes(512 + rng() % 512), 7);
  }
  f.mapped.push_back({900, static_cast<std::uint16_t>(f.src.size())});
  add_source(bytes(f.dst[900].length), f.dst[900].extra);
  f.mapped.push_back({1000, static_cast<std::uint16_t>(f.src.size())});
  add_source(f.dstmul.substr(f.dst[1000].offset, f.dst[1000].length), f.dst[1000].extra);
  f.mapped.push_back({1023, static_cast<std::uint16_t>(f.src.size())});
  add_source(bytes(100), 9);
  return f;
}

void write_reads_fixture(const ReadsFixture& f, const std::string& dir) {
  write_file(dir + "/d.idx", index_bytes(f.dst));
  write_file(dir + "/d.mul", f.dstmul);
  write_file(dir + "/s.idx", index_bytes(f.src));
  write_file(dir + "/s.mul", f.srcmul);
  std::string config = "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n";
  for (const auto& m : f.mapped) config += std::to_string(m.second) + " = " +
                                           std::to_string(m.first) + "\n";
  write_file(dir + "/c.cfg", config);
}

// The change of the mapped ids `ids` (all of them when empty) as a patch
// made by idxdiff, base lines and all, in dir/NAME.
bool write_diffed_patch(const ReadsFixture& f, const std::string& dir, std::string* error,
                        const std::string& name = "p", const std::vector<std::uint64_t>& ids = {}) {
  std::vector<IndexRecord> changed = f.dst;
  std::string changed_mul = f.dstmul;
  for (const auto& m : f.mapped) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), m.first) == ids.end()) continue;
    const IndexRecord& s = f.src[m.second];
    changed[m.first] = {static_cast<std::uint32_t>(changed_mul.size()), s.length, s.extra};
    changed_mul += f.srcmul.substr(s.offset, s.length);
  }
  write_file(dir + "/n.idx", index_bytes(changed));
  write_file(dir + "/n.mul", changed_mul);
  fs::create_directory(dir + "/" + name);
  const ProcessResult r =
      run_process(kDiffExe, {"-o", name, "d.idx", "d.mul", "n.idx", "n.mul"}, dir);
  *error = r.err;
  return r.exit_code == 0;
}

// Bytes of one file that a run read, from strace's log of its reads
// (-y -s 0): each pread by its range, anything else (a read at the file
// position, a mapping, a copy out of the file) as a read with no place.
struct FileReads {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
  std::vector<std::string> unplaced;                           // strace's lines
  std::uint64_t total = 0;
};

FileReads reads_of(const std::string& trace, const std::string& path) {
  FileReads reads;
  const std::string fd_of_file = "<" + path + ">";
  const std::regex pread_call("pread64\\(\\d+<[^>]*>, [^,]*, \\d+, (\\d+)\\) += (\\d+)");
  const std::regex result(" = (\\d+)");
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string::size_type at = line.find(fd_of_file);
    if (at == std::string::npos) continue;
    const std::string::size_type paren = line.find('(');
    const std::string::size_type space = line.rfind(' ', paren);
    const std::string call = line.substr(space + 1, paren - space - 1);
    const std::string first_argument = line.substr(paren + 1, at - paren - 1);
    const bool file_first = first_argument.find_first_not_of("0123456789") == std::string::npos;
    // The file as the destination of a copy: a write, not a read.
    if ((call == "copy_file_range" || call == "splice") && !file_first) continue;
    if (call == "sendfile" && file_first) continue;
    std::smatch m;
    if (call == "pread64" && std::regex_search(line, m, pread_call)) {
      const std::uint64_t length = std::stoull(m[2]);
      reads.ranges.push_back({std::stoull(m[1]), length});
      reads.total += length;
      continue;
    }
    reads.unplaced.push_back(line);
    if (std::regex_search(line, m, result)) reads.total += std::stoull(m[1]);
  }
  return reads;
}

// The (offset, length) ranges joined where they touch or overlap.
std::vector<std::pair<std::uint64_t, std::uint64_t>> merged_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().first + merged.back().second) {
      const std::uint64_t end = std::max(merged.back().first + merged.back().second,
                                         range.first + range.second);
      merged.back().second = end - merged.back().first;
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::uint64_t distinct_bytes(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t bytes = 0, reached = 0;
  for (const auto& range : ranges) {
    const std::uint64_t begin = std::max(range.first, reached);
    const std::uint64_t end = range.first + range.second;
    if (end > begin) bytes += end - begin;
    reached = std::max(reached, end);
  }
  return bytes;
}

const char kPatchesInOneRun[] = "patches made by idxdiff, in one run";

TEST(UndoReads, AppendReadsOfTheDestinationDataOnlyTheReplacedRecords) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const ReadsFixture f = reads_fixture();
  // What a run may read of d.mul: the earlier data of the mapped ids.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replaced;
  std::uint64_t replaced_bytes = 0;
  for (const auto& m : f.mapped) {
    const IndexRecord& r = f.dst[m.first];
    if (r.empty()) continue;
    replaced.push_back({r.offset, r.length});
    replaced_bytes += r.length;
  }
  ASSERT_GT(f.dstmul.size(), 100 * replaced_bytes);
  // One read may take records that follow on one another: what it reads
  // must lie within the records' bytes taken together.
  const auto replaced_spans = merged_ranges(replaced);
  const RunCase cases[] = {
      {"a configuration written by hand", {"--append", "--undo", "u", "c.cfg"}},
      {"a patch made by idxdiff", {"--append", "--undo", "u", "p/patch.cfg"}},
      {"the pair named on the command line",
       {"--append", "--undo", "./u", "c.cfg", "./d.idx", "ROOT/d.mul"}},
      // Three made for the pair, and a fourth in conflict with two of them:
      // its base check at its turn reads the pair's records as they were.
      {kPatchesInOneRun,
       {"--append", "--undo", "u", "p1/patch.cfg", "p2/patch.cfg", "p3/patch.cfg", "p4/patch.cfg",
        "d.idx", "d.mul"}},
  };
  for (const RunCase& c : cases) {
    TempDir dir;
    write_reads_fixture(f, dir.path());
    std::string error;
    ASSERT_TRUE(write_diffed_patch(f, dir.path(), &error)) << error;
    ASSERT_TRUE(write_diffed_patch(f, dir.path(), &error, "p1", {5, 130, 131}) &&
                write_diffed_patch(f, dir.path(), &error, "p2", {400, 777}) &&
                write_diffed_patch(f, dir.path(), &error, "p3", {900, 1000, 1023}) &&
                write_diffed_patch(f, dir.path(), &error, "p4", {131, 400}))
        << error;
    fs::create_directory(dir.file("u"));
    TempDir logs;
    const std::string log = logs.file("reads.log");
    const ProcessResult r = run_traced(
        kExe,
        {"-o", log, "-y", "-s", "0", "-e",
         "trace=read,pread64,readv,preadv,preadv2,mmap,copy_file_range,sendfile,splice"},
        args_in(c, dir.path()), dir.path());
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    ASSERT_TRUE(file_exists(dir.file("u/patch.mul"))) << c.name;

    FileReads reads = reads_of(read_file(log), fs::canonical(dir.file("d.mul")).string());
    EXPECT_TRUE(reads.unplaced.empty()) << c.name << ": " << reads.unplaced.front();
    if (c.name == std::string(kPatchesInOneRun)) {
      // With several configurations the run first makes sure that DSTIDX
      // and DSTMUL are no configuration given where the pair belongs: it
      // reads the first 64 KiB of each, once, whatever their size.
      const auto head = std::find(reads.ranges.begin(), reads.ranges.end(),
                                  std::make_pair(std::uint64_t{0}, std::uint64_t{65536}));
      ASSERT_NE(head, reads.ranges.end()) << c.name;
      reads.ranges.erase(head);
    }
    for (const auto& range : reads.ranges) {
      bool inside = false;
      for (const auto& span : replaced_spans) {
        inside = inside || (range.first >= span.first &&
                            range.first + range.second <= span.first + span.second);
      }
      EXPECT_TRUE(inside) << c.name << ": bytes " << range.first << " to "
                          << range.first + range.second << " lie outside every replaced record";
    }
    // Each byte counted once, however often it was read: the part of the
    // file the run reads.
    EXPECT_LE(distinct_bytes(reads.ranges), replaced_bytes)
        << c.name << ": " << reads.total << " bytes read in all";
  }
}

}  // namespace
