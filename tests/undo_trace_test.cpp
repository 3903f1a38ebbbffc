// The undo of a run under strace: killed at every file-system call, a run
// that writes an undo leaves, once the next run has settled it, either the
// earlier pair and no undo, or the new pair and its whole undo; and the
// append with its undo reads of the destination data file only the records
// it replaces.
//
// POSIX only: the kills and the reads are strace's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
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
