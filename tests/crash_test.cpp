// Runs of the tool killed at every file-system call they make, and runs at
// the same time: whatever happens, each pair the tool writes is wholly its
// earlier or wholly its new state (or an update record says what is left to
// do), the next run gives what it gives after the first run either
// completed or never ran, and nothing else is left in the directories.
//
// POSIX only: the kills come from strace's fault injection, the pipes and
// signals are POSIX ones. On Windows the commit's steps are stopped in
// process instead (commit_test).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commit.h"
#include "test_util.h"

// Defined by the stand-in of PendingAppend, which writes no update record:
// an append killed after it has grown DSTMUL leaves that tail for good.
extern const bool kPendingAppendIsStandIn __attribute__((weak));

namespace {

namespace fs = std::filesystem;

const std::string kExe = IDXMERGE_EXE;

bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }

// Every file below `root`, by relative name, with its bytes.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& root) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
    }
  }
  return files;
}

bool has_update_record(const Snapshot& s) {
  for (const auto& file : s) {
    const std::string& name = file.first;
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".commit") == 0) return true;
  }
  return false;
}

// The files of a snapshot that belong to the pairs the tool reads and
// writes, without its temporaries.
Snapshot pairs_of(const Snapshot& s) {
  Snapshot pairs;
  for (const auto& file : s) {
    if (file.first.find(".tmp-") == std::string::npos) pairs.insert(file);
  }
  return pairs;
}

std::string describe(const Snapshot& s) {
  std::string text;
  for (const auto& file : s) text += file.first + " (" + std::to_string(file.second.size()) + ") ";
  return text;
}

// One way of writing a pair.
struct Way {
  const char* name;
  std::vector<std::string> args;
};

const Way kWays[] = {
    {"idx.wfg and mul.wfg", {"c.cfg"}},
    {"-o DIR", {"-o", "out", "c.cfg"}},
    {"--in-place", {"--in-place", "c.cfg"}},
    {"--in-place=.bak", {"--in-place=.bak", "c.cfg"}},
};

// Inputs where the merge moves data around and replaces a range.
void write_inputs(const std::string& dir) {
  write_file(dir + "/d.idx", index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                          {6, 2, 13}, {4, 2, 14}}));
  write_file(dir + "/d.mul", "d0d1d4d3");
  write_file(dir + "/s.idx", index_bytes({{2, 2, 20}, {0, 2, 21}}));
  write_file(dir + "/s.mul", "S1S0");
  write_file(dir + "/c.cfg",
             "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0-1 = 1\n");
  write_file(dir + "/idx.wfg", "earlier index");
  write_file(dir + "/mul.wfg", "earlier data");
  fs::create_directory(dir + "/out");
  write_file(dir + "/out/idx.wfg", "earlier index in out");
  write_file(dir + "/out/mul.wfg", "earlier data in out");
}

std::vector<std::string> strace_args(std::vector<std::string> options,
                                     const std::vector<std::string>& tool_args) {
  // LeakSanitizer cannot run under ptrace.
  options.insert(options.begin(), {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"});
  options.push_back(kExe);
  options.insert(options.end(), tool_args.begin(), tool_args.end());
  return options;
}

// The calls the run makes, by name, with how often each is made.
std::map<std::string, int> calls_of(const std::vector<std::string>& tool_args) {
  TempDir dir;
  write_inputs(dir.path());
  const std::string log = dir.file("trace.log");
  const ProcessResult r = run_process(
      "/usr/bin/strace", strace_args({"-o", log, "-e", "trace=%file,%desc"}, tool_args),
      dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, int> calls;
  const std::string trace = read_file(log);
  std::string::size_type start = 0;
  while (start < trace.size()) {
    std::string::size_type end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    const std::string::size_type paren = line.find('(');
    const std::string::size_type space = line.find(' ');
    if (paren == std::string::npos || space == std::string::npos || space > paren) continue;
    // The start of the program itself, where strace cannot stop it.
    const std::string name = line.substr(space + 1, paren - space - 1);
    if (name != "execve") ++calls[name];
  }
  return calls;
}

// Kills a run written `way` at every file-system call it makes, each in a
// fresh directory, and runs it again there; returns how many kills were
// tried. A run that writes the destination itself may find the killed run's
// update done, and then applies its own once more.
int kill_at_every_call_then_run_again(const Way& way) {
  // What one complete run gives, and what a second one gives after it.
  TempDir reference;
  write_inputs(reference.path());
  const Snapshot before = snapshot(reference.path());
  EXPECT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0) << way.name;
  const Snapshot once = snapshot(reference.path());
  EXPECT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0) << way.name;
  const Snapshot twice = snapshot(reference.path());
  EXPECT_NE(once, before) << way.name;
  const bool in_place =
      way.args[0].compare(0, 10, "--in-place") == 0 || way.args[0] == "--append";

  int kill_points = 0;
  for (const auto& call : calls_of(way.args)) {
    for (int n = 1; n <= call.second; ++n) {
      const std::string context = std::string(way.name) + ", killed at " + call.first + " #" +
                                  std::to_string(n);
      TempDir dir;
      write_inputs(dir.path());
      const ProcessResult killed = run_process(
          "/usr/bin/strace",
          strace_args({"-o", "/dev/null", "-e",
                       "inject=" + call.first + ":signal=KILL:when=" + std::to_string(n)},
                      way.args),
          dir.path());
      ++kill_points;
      EXPECT_NE(killed.exit_code, 0) << context << ": the run was not killed";
      const Snapshot left = snapshot(dir.path());
      if (!has_update_record(left)) {
        const Snapshot pairs = pairs_of(left);
        EXPECT_TRUE(pairs == before || pairs == once) << context << ": a mixed pair: "
                                                      << describe(left);
      }
      const ProcessResult next = run_process(kExe, way.args, dir.path());
      EXPECT_EQ(next.exit_code, 0) << context << "\n" << next.err;
      const Snapshot after = snapshot(dir.path());
      // In place the second run merges its own result once more.
      EXPECT_TRUE(after == once || (in_place && after == twice))
          << context << ": " << describe(after) << "\n" << next.err;
    }
  }
  return kill_points;
}

TEST(CrashTest, KilledAtEveryFileSystemCallThenRunAgain) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const Way& way : kWays) {
    EXPECT_GT(kill_at_every_call_then_run_again(way), 50) << way.name;
  }
}

bool pending_append_is_stand_in() {
  const PendingAppend linked_in;  // links whichever implementation the tool has
  return &kPendingAppendIsStandIn != nullptr && kPendingAppendIsStandIn;
}

// The pair patched in place: before the new index is in place the pair is
// the earlier one (an update record stands beside it while DSTMUL holds
// appended bytes), after it the new one; the next run removes a killed
// run's appended tail or finishes its update.
TEST(CrashTest, AppendKilledAtEveryFileSystemCallThenRunAgain) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  if (pending_append_is_stand_in()) {
    GTEST_SKIP() << "PendingAppend is the stand-in, which keeps no record of an append";
  }
  const Way ways[] = {
      {"--append", {"--append", "c.cfg"}},
      {"--append --sync", {"--append", "--sync", "c.cfg"}},
      {"--in-place=.bak --append", {"--in-place=.bak", "--append", "c.cfg"}},
  };
  for (const Way& way : ways) kill_at_every_call_then_run_again(way);
}

// A child running the tool with its standard output on a full pipe, so that
// it blocks writing "Copying file" with its temporaries created, until the
// pipe is drained.
class BlockedRun {
 public:
  BlockedRun(const std::string& dir, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    read_end_ = fds[0];
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> argv = {const_cast<char*>(kExe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kExe.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
  }
  ~BlockedRun() {
    if (read_end_ >= 0) close(read_end_);
    if (pid_ > 0) Wait();
  }

  // Drains the pipe and waits for the exit status.
  int Wait() {
    char buffer[65536];
    while (read(read_end_, buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int read_end_ = -1;
  pid_t pid_ = -1;
};

int count_temporaries(const std::string& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

bool wait_for(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 5000; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(CrashTest, LiveRunsTemporariesSurviveASecondRun) {
  TempDir dir;
  write_inputs(dir.path());
  BlockedRun first(dir.path(), {"c.cfg"});
  ASSERT_TRUE(wait_for([&] { return count_temporaries(dir.path()) == 2; }));
  const ProcessResult second = run_process(kExe, {"c.cfg"}, dir.path());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(count_temporaries(dir.path()), 2) << "the live run's temporaries were removed";
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(count_temporaries(dir.path()), 0);
  TempDir reference;
  write_inputs(reference.path());
  ASSERT_EQ(run_process(kExe, {"c.cfg"}, reference.path()).exit_code, 0);
  EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path()));
}

// Two runs write the same pair from different configurations; the first
// is held between its two renames. The second waits for it, says so, and
// the pair ends wholly the second's.
TEST(CrashTest, TwoRunsAtOnceNeverMixAPair) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_inputs(dir.path());
  write_file(dir.file("c2.cfg"), "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n1 = 4\n");
  // Renames: the record, then idx.wfg, then mul.wfg: hold the third.
  std::thread first([&] {
    run_process("/usr/bin/strace",
                strace_args({"-o", "/dev/null", "-e",
                             "inject=rename:delay_enter=2500000:when=3"},
                            {"c.cfg"}),
                dir.path());
  });
  ASSERT_TRUE(wait_for([&] { return file_exists(dir.file("idx.wfg.commit")); }));
  const ProcessResult second = run_process(kExe, {"c2.cfg"}, dir.path());
  first.join();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("idxmerge: waiting for another run that is updating files in '"),
            std::string::npos)
      << second.err;

  TempDir reference;
  write_inputs(reference.path());
  write_file(reference.file("c2.cfg"), read_file(dir.file("c2.cfg")));
  ASSERT_EQ(run_process(kExe, {"c2.cfg"}, reference.path()).exit_code, 0);
  EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path()));
}

// A rename that keeps failing after the update was recorded: the run fails
// naming the record, loses nothing, and the next run finishes the update.
TEST(CrashTest, RenamesFailingAfterTheRecordAreFinishedByTheNextRun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const Way& way : kWays) {
    TempDir dir;
    write_inputs(dir.path());
    const ProcessResult failed = run_process(
        "/usr/bin/strace",
        strace_args({"-o", "/dev/null", "-e",
                     "inject=rename:error=EBUSY:when=3+"},
                    way.args),
        dir.path());
    EXPECT_EQ(failed.exit_code, 1) << way.name;
    EXPECT_NE(failed.err.find("the update is recorded in '"), std::string::npos) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;

    const ProcessResult next = run_process(kExe, way.args, dir.path());
    ASSERT_EQ(next.exit_code, 0) << way.name << "\n" << next.err;
    EXPECT_NE(next.err.find("idxmerge: finished an interrupted update of '"), std::string::npos)
        << next.err;
    TempDir reference;
    write_inputs(reference.path());
    ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0);
    const bool in_place = way.args[0].compare(0, 10, "--in-place") == 0;
    if (in_place) {
      ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0);
    }
    EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path())) << way.name;
  }
}

}  // namespace

namespace {

// Files whose names only look like the tool's temporaries are the user's:
// a run that reads them, or writes beside them, leaves them be.
TEST(CrashTest, FilesNamedLikeTemporariesAreLeftAlone) {
  TempDir dir;
  write_inputs(dir.path());
  write_file(dir.file("d.idx.tmp-notes"), "notes");
  write_file(dir.file("idx.wfg.tmp-v2"), "a user's copy");
  // A source index whose name has a temporary's very shape.
  ASSERT_EQ(rename(dir.file("s.idx").c_str(), dir.file("d.idx.tmp-V1abcd").c_str()), 0);
  write_file(dir.file("c.cfg"),
             "SRCIDX=d.idx.tmp-V1abcd\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0-1 = 1\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "out", "c.cfg"}, {"c.cfg"}, {"--in-place", "c.cfg"}}) {
    const ProcessResult r = run_process(kExe, args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.err;
    for (const char* name : {"d.idx.tmp-notes", "idx.wfg.tmp-v2", "d.idx.tmp-V1abcd"}) {
      EXPECT_TRUE(file_exists(dir.file(name))) << args[0] << ": " << name << " was removed";
    }
  }
}

// Killed between its output renames and its backups', a run leaves the
// earlier index only under the staged backup's name. A run that reads the
// backups meanwhile must not take it for abandoned; the next run in place
// then puts it under the backup name.
TEST(CrashTest, StagedBackupSurvivesUntilTheUpdateIsFinished) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_inputs(dir.path());
  const std::string earlier_index = read_file(dir.file("d.idx"));
  // Renames: the record, d.idx, d.mul, then the backups.
  run_process("/usr/bin/strace",
              strace_args({"-o", "/dev/null", "-e", "inject=rename:signal=KILL:when=4"},
                          {"--in-place=.bak", "c.cfg"}),
              dir.path());
  ASSERT_TRUE(file_exists(dir.file("d.idx.commit")));
  write_file(dir.file("r.cfg"),
             "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx.bak\nDSTMUL=d.mul.bak\n0 = 1\n");
  run_process(kExe, {"-o", "out", "r.cfg"}, dir.path());
  // A run that reads the destination pair finishes the update: the earlier
  // index is the backup now.
  const ProcessResult r = run_process(kExe, {"-o", "out", "c.cfg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("finished an interrupted update"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("d.idx.bak")), earlier_index);
  EXPECT_FALSE(file_exists(dir.file("d.idx.commit")));
}

// Where the file system refuses every lock, runs go on unserialised, as
// they would without locks, and leave nothing behind.
TEST(CrashTest, NoLocksAtAll) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const Way& way : kWays) {
    TempDir dir;
    write_inputs(dir.path());
    const ProcessResult r = run_process(
        "/usr/bin/strace",
        strace_args({"-o", "/dev/null", "-e", "inject=flock:error=EBADF"}, way.args), dir.path());
    EXPECT_EQ(r.exit_code, 0) << way.name << "\n" << r.err;
    TempDir reference;
    write_inputs(reference.path());
    ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0);
    EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path())) << way.name;
  }
}

// The record that cannot be removed once the files are in place: the run
// says so; a dry run then finds nothing pending, and the next run removes
// the record without a word.
TEST(CrashTest, RecordThatCannotBeRemoved) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_inputs(dir.path());
  ProcessResult r = run_process(
      "/usr/bin/strace",
      strace_args({"-o", "/dev/null", "-e", "inject=unlink:error=EIO:when=1"}, {"c.cfg"}),
      dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the new files are in place, but the update record cannot be removed"),
            std::string::npos)
      << r.err;
  r = run_process(kExe, {"-n", "c.cfg"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_process(kExe, {"c.cfg"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(file_exists(dir.file("idx.wfg.commit")));
}

// A pair reached through links in another directory: a run that reads it
// takes turns with the run that writes the files the links lead to, so it
// neither finishes a live run's update nor reads a new index beside an old
// data file.
TEST(CrashTest, ReaderThroughLinksWaitsForTheWriter) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  fs::create_directory(a);
  fs::create_directory(b);
  write_inputs(b);
  fs::copy_file(b + "/s.idx", a + "/src.idx");
  fs::copy_file(b + "/s.mul", a + "/src.mul");
  fs::create_symlink("../b/d.idx", a + "/l.idx");
  fs::create_symlink("../b/d.mul", a + "/l.mul");
  write_file(a + "/r.cfg", "SRCIDX=src.idx\nSRCMUL=src.mul\nDSTIDX=l.idx\nDSTMUL=l.mul\n0 = 1\n");
  const Snapshot old_pair = {{"d.idx", read_file(b + "/d.idx")}, {"d.mul", read_file(b + "/d.mul")}};

  ProcessResult writer;
  std::thread writing([&] {
    writer = run_process("/usr/bin/strace",
                         strace_args({"-o", "/dev/null", "-e",
                                      "inject=rename:delay_enter=1500000:when=2"},
                                     {"--in-place", "c.cfg"}),
                         b);
  });
  ASSERT_TRUE(wait_for([&] { return file_exists(b + "/d.idx.commit"); }));
  const ProcessResult reader = run_process(kExe, {"r.cfg"}, a);
  writing.join();
  EXPECT_EQ(writer.exit_code, 0) << writer.err;
  EXPECT_EQ(reader.exit_code, 0) << reader.err;
  EXPECT_EQ(reader.err.find("finished an interrupted update"), std::string::npos) << reader.err;

  // The reader merged the writer's new pair, wholly.
  TempDir reference;
  write_inputs(reference.path());
  ASSERT_EQ(run_process(kExe, {"--in-place", "c.cfg"}, reference.path()).exit_code, 0);
  fs::copy_file(a + "/src.idx", reference.file("src.idx"));
  fs::copy_file(a + "/src.mul", reference.file("src.mul"));
  write_file(reference.file("r.cfg"),
             "SRCIDX=src.idx\nSRCMUL=src.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0 = 1\n");
  ASSERT_EQ(run_process(kExe, {"r.cfg"}, reference.path()).exit_code, 0);
  EXPECT_EQ(read_file(a + "/idx.wfg"), read_file(reference.file("idx.wfg")));
  EXPECT_EQ(read_file(a + "/mul.wfg"), read_file(reference.file("mul.wfg")));
  EXPECT_EQ(count_temporaries(a), 0);
  EXPECT_EQ(count_temporaries(b), 0);
}

}  // namespace

namespace {

// A dry run that meets an interrupted update changes nothing and fails:
// its plan would read a pair that is not whole.
TEST(CrashTest, DryRunReportsAPendingUpdate) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_inputs(dir.path());
  // Killed after the record, before the first output's rename.
  run_process("/usr/bin/strace",
              strace_args({"-o", "/dev/null", "-e", "inject=rename:signal=KILL:when=2"},
                          {"--in-place", "c.cfg"}),
              dir.path());
  const Snapshot left = snapshot(dir.path());
  ASSERT_TRUE(has_update_record(left));
  ProcessResult r = run_process(kExe, {"-n", "c.cfg"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("idxmerge: an interrupted update of '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is pending ('d.idx.commit')"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(dir.path()), left);

  r = run_process(kExe, {"-o", "out", "c.cfg"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("idxmerge: finished an interrupted update of '"), std::string::npos)
      << r.err;
  EXPECT_FALSE(has_update_record(snapshot(dir.path())));
}

}  // namespace
