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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commit.h"
#include "strace_runs.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kExe = IDXMERGE_EXE;
const std::string kCheckExe = IDXCHECK_EXE;
const std::string kDiffExe = IDXDIFF_EXE;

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

// The last line of a run's messages, its line end kept.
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

// The arguments of a run in `dir`, whose inputs are written; it makes in
// `dir` whatever else they need (the links of a spelling).
using ArgsIn = std::function<std::vector<std::string>(const std::string& dir)>;

// One file-system call of a run: its name, which of the calls of that name
// it is (from 1), and strace's line for it.
struct TracedCall {
  std::string name;
  int nth = 0;
  std::string line;
};

// The calls the run makes, in order; with `before_handler`, only those it
// makes before it installs its handler of the cleanup signals (the
// program's start, a sanitizer's own set-up). `faults` go to strace too
// ("-e", "inject=..."); the run must end with `exit_code`.
std::vector<TracedCall> ordered_calls_in(const ArgsIn& args_in,
                                         void (*prepare)(const std::string& dir) = write_inputs,
                                         bool before_handler = false,
                                         const std::vector<std::string>& faults = {},
                                         int exit_code = 0) {
  TempDir dir;
  prepare(dir.path());
  const std::vector<std::string> tool_args = args_in(dir.path());
  const std::string log = dir.file("trace.log");
  const std::string traced =
      before_handler ? "trace=%file,%desc,rt_sigaction" : "trace=%file,%desc";
  std::vector<std::string> options = {"-o", log, "-e", traced};
  options.insert(options.end(), faults.begin(), faults.end());
  const ProcessResult r =
      run_process("/usr/bin/strace", strace_args(options, tool_args), dir.path());
  EXPECT_EQ(r.exit_code, exit_code) << r.err;
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  const std::string trace = read_file(log);
  std::string::size_type start = 0;
  while (start < trace.size()) {
    std::string::size_type end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (before_handler && line.find("rt_sigaction(SIGINT, {sa_handler=0x") != std::string::npos) {
      break;
    }
    const std::string::size_type paren = line.find('(');
    const std::string::size_type space = line.find(' ');
    if (paren == std::string::npos || space == std::string::npos || space > paren) continue;
    // The process id is padded with blanks to a width of its own.
    const std::string::size_type start_of_name = line.find_first_not_of(' ', space);
    const std::string name = line.substr(start_of_name, paren - start_of_name);
    // The start of the program itself, where strace cannot stop it.
    if (name == "execve" || name == "rt_sigaction") continue;
    // The sanitizer's allocator maps memory as the sizes the run allocates
    // fall, and these follow names and inode numbers: its mappings, most
    // of the run's, are not counted the same from one run to the next, so
    // the nth would often be another call, or none.
    if (kBuiltWithAddressSanitizer && (name == "mmap" || name == "munmap")) continue;
    calls.push_back({name, ++seen[name], line});
  }
  return calls;
}

// The calls the run makes, by name, with how often each is made.
std::map<std::string, int> calls_in(const ArgsIn& args_in,
                                    void (*prepare)(const std::string& dir) = write_inputs,
                                    bool before_handler = false) {
  std::map<std::string, int> calls;
  for (const TracedCall& call : ordered_calls_in(args_in, prepare, before_handler)) {
    ++calls[call.name];
  }
  return calls;
}

std::map<std::string, int> calls_of(const std::vector<std::string>& tool_args,
                                    void (*prepare)(const std::string& dir) = write_inputs,
                                    bool before_handler = false) {
  return calls_in([&](const std::string&) { return tool_args; }, prepare, before_handler);
}

bool writes_in_place(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.compare(0, 10, "--in-place") == 0 || arg == "--append") return true;
  }
  return false;
}

// Kills a run named `name`, with the arguments `args_in` gives, at every
// file-system call it makes, each in a fresh directory, and runs it again
// there; returns how many kills were tried. What it leaves is compared with
// what complete runs with the arguments `reference_in` gives (by default
// the same) leave. A run that writes the destination itself may find the
// killed run's update done, and then applies its own once more.
int kill_at_every_call_then_run_again(const std::string& name, const ArgsIn& args_in,
                                      const ArgsIn& reference_in = nullptr) {
  // What one complete run gives, and what a second one gives after it.
  TempDir reference;
  write_inputs(reference.path());
  const std::vector<std::string> reference_args = (reference_in ? reference_in : args_in)(
      reference.path());
  const Snapshot before = snapshot(reference.path());
  EXPECT_EQ(run_process(kExe, reference_args, reference.path()).exit_code, 0) << name;
  const Snapshot once = snapshot(reference.path());
  EXPECT_EQ(run_process(kExe, reference_args, reference.path()).exit_code, 0) << name;
  const Snapshot twice = snapshot(reference.path());
  EXPECT_NE(once, before) << name;
  const bool in_place = writes_in_place(reference_args);

  int kill_points = 0;
  for (const auto& call : calls_in(args_in)) {
    for (int n = 1; n <= call.second; ++n) {
      const std::string context = name + ", killed at " + call.first + " #" + std::to_string(n);
      TempDir dir;
      write_inputs(dir.path());
      const std::vector<std::string> args = args_in(dir.path());
      const ProcessResult killed = run_process(
          "/usr/bin/strace",
          strace_args({"-o", "/dev/null", "-e",
                       "inject=" + call.first + ":signal=KILL:when=" + std::to_string(n)},
                      args),
          dir.path());
      ++kill_points;
      EXPECT_NE(killed.exit_code, 0) << context << ": the run was not killed";
      const Snapshot left = snapshot(dir.path());
      if (!has_update_record(left)) {
        const Snapshot pairs = pairs_of(left);
        EXPECT_TRUE(pairs == before || pairs == once) << context << ": a mixed pair: "
                                                      << describe(left);
      }
      const ProcessResult next = run_process(kExe, args, dir.path());
      EXPECT_EQ(next.exit_code, 0) << context << "\n" << next.err;
      const Snapshot after = snapshot(dir.path());
      // In place the second run merges its own result once more.
      EXPECT_TRUE(after == once || (in_place && after == twice))
          << context << ": " << describe(after) << "\n" << next.err;
    }
  }
  return kill_points;
}

int kill_at_every_call_then_run_again(const Way& way) {
  return kill_at_every_call_then_run_again(way.name,
                                           [&](const std::string&) { return way.args; });
}

TEST(CrashTest, KilledAtEveryFileSystemCallThenRunAgain) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const Way& way : kWays) {
    EXPECT_GT(kill_at_every_call_then_run_again(way), 50) << way.name;
  }
}

// The pair patched in place: before the new index is in place the pair is
// the earlier one (an update record stands beside it while DSTMUL holds
// appended bytes), after it the new one; the next run removes a killed
// run's appended tail or finishes its update.
TEST(CrashTest, AppendKilledAtEveryFileSystemCallThenRunAgain) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const Way ways[] = {
      {"--append", {"--append", "c.cfg"}},
      {"--append --sync", {"--append", "--sync", "c.cfg"}},
      {"--in-place=.bak --append", {"--in-place=.bak", "--append", "c.cfg"}},
  };
  for (const Way& way : ways) kill_at_every_call_then_run_again(way);
}

// The same with the pair named on the command line in each way users
// spell it (one test for each, so that they run side by side), each run
// ending as the run with the bare names does: the run's own record, met by
// another spelling of its name, is never taken for a killed run's.
class SpeltAppendCrashTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SpeltAppendCrashTest, KilledAtEveryFileSystemCallThenRunAgain) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  // The spellings differ in names, not in the code that runs: the sanitizer
  // build, several times slower at each of hundreds of runs, takes the first.
  if (kBuiltWithAddressSanitizer && GetParam() != 0) {
    GTEST_SKIP() << "the sanitizer build kills the first spelling only";
  }
  const Spelling& spelt = spellings()[GetParam()];
  kill_at_every_call_then_run_again(
      std::string("--append, ") + spelt.name,
      [&](const std::string& dir) {
        make_spelling_fixtures(dir);
        return std::vector<std::string>{"--append", "c.cfg", spelt.of(dir, "d.idx"),
                                        spelt.of(dir, "d.mul")};
      },
      [](const std::string& dir) {
        make_spelling_fixtures(dir);
        return std::vector<std::string>{"--append", "c.cfg", "d.idx", "d.mul"};
      });
}

INSTANTIATE_TEST_SUITE_P(EverySpelling, SpeltAppendCrashTest,
                         ::testing::Range<std::size_t>(0, spellings().size()));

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

// The processes of the tool running in `dir` (not strace, which may run
// them).
std::vector<pid_t> tool_processes_in(const std::string& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path wanted = fs::canonical(dir, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "cwd", ignored) == wanted &&
        fs::read_symlink(entry.path() / "exe", ignored) == fs::canonical(kExe, ignored)) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// The one process of the tool running in `dir`; 0 when there is none.
pid_t tool_process_in(const std::string& dir) {
  const std::vector<pid_t> found = tool_processes_in(dir);
  return found.size() == 1 ? found[0] : 0;
}

// A second run beside a live one waits for it, leaving its temporaries be,
// and then works on its result.
TEST(CrashTest, LiveRunsTemporariesSurviveASecondRun) {
  TempDir dir;
  write_inputs(dir.path());
  BlockedRun first(dir.path(), {"c.cfg"});
  ASSERT_TRUE(wait_for([&] { return count_temporaries(dir.path()) == 2; }));
  ProcessResult second;
  std::atomic<bool> second_done{false};
  std::thread running([&] {
    second = run_process(kExe, {"c.cfg"}, dir.path());
    second_done = true;
  });
  // Past the second after which a waiting run says so, counted from when
  // the second run has started (a slow start would otherwise eat it).
  EXPECT_TRUE(wait_for([&] { return tool_processes_in(dir.path()).size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(second_done) << "the second run did not wait for the live one";
  EXPECT_EQ(count_temporaries(dir.path()), 2) << "the live run's temporaries were removed";
  EXPECT_EQ(first.Wait(), 0);
  running.join();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("waiting for another run"), std::string::npos) << second.err;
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
    run_held_at(kExe, "rename", 3, 2500000, {"c.cfg"}, dir.path());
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

// A data file changed by another program after the run appended to it and
// before its commit (the run held at its first listing of a directory,
// which its commit makes): the run fails, naming the file; the earlier
// index stays, sound over the data file, which is left as the other
// program made it, with no record or temporary behind.
// Runs `args` in `dir`, held by strace once it has appended (at its listing
// of the directory, in the commit); once DSTMUL has grown to `grown` bytes
// calls `meanwhile`, then waits for the run. False when it never appended.
bool run_held_after_append(const std::string& dir, const std::vector<std::string>& args,
                           std::uintmax_t grown, const std::function<void()>& meanwhile,
                           ProcessResult* r, const std::vector<std::string>& more_options = {}) {
  std::thread running([&] {
    *r = run_held_at(kExe, "getdents64", 1, 1500000, args, dir, more_options);
  });
  const bool appended = wait_for([&] {
    std::error_code ec;
    return fs::file_size(dir + "/d.mul", ec) == grown;
  });
  if (appended) meanwhile();
  running.join();
  return appended;
}

// DSTMUL's length once the append `args` is done in a fresh fixture: where
// run_held_after_append holds the same run. 0 where it fails.
std::uintmax_t appended_length(const std::vector<std::string>& args) {
  TempDir reference;
  write_inputs(reference.path());
  if (run_process(kExe, args, reference.path()).exit_code != 0) return 0;
  return fs::file_size(reference.file("d.mul"));
}

TEST(CrashTest, ADataFileChangedBehindAnAppendIsNotCommitted) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg", "./d.idx", "./d.mul"};
  const std::uintmax_t grown = appended_length(args);
  ASSERT_GT(grown, 0u);
  struct Change {
    const char* name;
    void (*make)(const std::string& mul);
  };
  const Change changes[] = {
      {"grown further", [](const std::string& mul) { write_file(mul, read_file(mul) + "XYZ"); }},
      {"cut short", [](const std::string& mul) { fs::resize_file(mul, 9); }},
  };
  for (const Change& change : changes) {
    TempDir dir;
    write_inputs(dir.path());
    const std::string earlier_index = read_file(dir.file("d.idx"));
    ProcessResult r;
    std::string changed;  // as the change left it, while the run is held
    const bool appended = run_held_after_append(
        dir.path(), args, grown,
        [&] {
          change.make(dir.file("d.mul"));
          changed = read_file(dir.file("d.mul"));
        },
        &r);
    ASSERT_TRUE(appended) << change.name << ": the run never appended\n" << r.err;
    EXPECT_EQ(r.exit_code, 1) << change.name << "\n" << r.err;
    EXPECT_NE(r.err.find("cannot commit the data appended to './d.mul': "), std::string::npos)
        << change.name << "\n" << r.err;
    EXPECT_NE(r.err.find("'./d.mul' is left as it is: "), std::string::npos)
        << change.name << "\n" << r.err;
    EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index) << change.name;
    EXPECT_EQ(read_file(dir.file("d.mul")), changed) << change.name;
    EXPECT_FALSE(has_update_record(snapshot(dir.path()))) << change.name;
    EXPECT_EQ(count_temporaries(dir.path()), 0) << change.name;
    const ProcessResult check = run_process(kCheckExe, {"d.idx", "d.mul"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << change.name << "\n" << check.out << check.err;
  }

  // A signal as the failed run removes its new index's temporary, then its
  // record: neither the handler nor the run cuts the file, and the run says
  // what it leaves as it ends: the record, which the handler cannot finish,
  // and then, the record gone, the file.
  const struct {
    int unlink;
    std::string said;
    bool record_stays;
  } signals[] = {
      {1, "idxmerge: interrupted: what this run appended is not cut back; the update stays "
          "recorded in '",
       true},
      {2, "idxmerge: interrupted: './d.mul' is left as it is, and what this run appended to it "
          "is not cut back\n",
       false},
  };
  for (const auto& signal : signals) {
    TempDir dir;
    write_inputs(dir.path());
    ProcessResult r;
    std::string changed;
    ASSERT_TRUE(run_held_after_append(
        dir.path(), args, grown,
        [&] {
          changes[0].make(dir.file("d.mul"));
          changed = read_file(dir.file("d.mul"));
        },
        &r, {"-e", "inject=unlink:signal=TERM:when=" + std::to_string(signal.unlink)}));
    const std::string said =
        signal.said + (signal.record_stays ? dir.path() + "/./d.idx.commit'\n" : "");
    EXPECT_EQ(r.signal, SIGTERM) << signal.unlink << "\n" << r.err;
    EXPECT_EQ(last_line(r.err), said) << signal.unlink << "\n" << r.err;
    EXPECT_EQ(read_file(dir.file("d.mul")), changed) << signal.unlink;
    EXPECT_EQ(has_update_record(snapshot(dir.path())), signal.record_stays) << signal.unlink;
  }
}

// A signal that ends an append whose data file another program has grown
// further meanwhile: those bytes are not the run's to cut, so the file is
// left as it is, with the earlier index, and the record stays to name it.
TEST(CrashTest, ASignalNeverCutsBytesAnotherProgramAppended) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg", "./d.idx", "./d.mul"};
  const std::uintmax_t grown = appended_length(args);
  ASSERT_GT(grown, 0u);
  TempDir dir;
  write_inputs(dir.path());
  const std::string earlier_index = read_file(dir.file("d.idx"));
  ProcessResult r;
  pid_t tool = 0;
  std::string changed;  // as the other program left it, while the run is held
  const bool appended = run_held_after_append(
      dir.path(), args, grown,
      [&] {
        write_file(dir.file("d.mul"), read_file(dir.file("d.mul")) + "XYZ");
        changed = read_file(dir.file("d.mul"));
        tool = tool_process_in(dir.path());
        if (tool > 0) kill(tool, SIGTERM);
      },
      &r);
  ASSERT_TRUE(appended) << "the run never appended\n" << r.err;
  ASSERT_GT(tool, 0) << "the run was not found";
  EXPECT_NE(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("d.mul")), changed);
  EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index);
  EXPECT_NE(r.err.find("idxmerge: interrupted: what this run appended is not cut back; the update "
                       "stays recorded in '"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(has_update_record(snapshot(dir.path())));
}

// Appends `bytes` to the file `path` as another program does: opened for
// appending, so that they go to its end as it is then.
void append_as_another_program(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Each record of a pair by its content, wherever its data lies.
std::vector<std::string> contents_of(const std::string& idx, const std::string& mul) {
  const std::string data = read_file(mul);
  std::vector<std::string> contents;
  for (const IndexRecord& r : parse_index(read_file(idx))) {
    contents.push_back(r.empty() ? "empty " + std::to_string(r.offset) + " " +
                                       std::to_string(r.length) + " " + std::to_string(r.extra)
                                 : std::to_string(r.extra) + " " + data.substr(r.offset, r.length));
  }
  return contents;
}

// The ordinal among the run's calls of `name` ("write") of the first one on
// the data file it opens for appending; 0 when there is none.
int nth_call_on_appended_file(const std::vector<TracedCall>& calls,
                              const std::string& name = "write") {
  std::string fd;
  for (const TracedCall& call : calls) {
    const std::string::size_type result = call.line.rfind(") = ");
    if (call.name == "openat" && call.line.find("O_APPEND") != std::string::npos &&
        result != std::string::npos) {
      fd = call.line.substr(result + 4);
    } else if (!fd.empty() && call.name == name &&
               call.line.find(name + "(" + fd + ",") != std::string::npos) {
      return call.nth;
    }
  }
  return 0;
}

// A second configuration beside write_inputs' one, with a source pair of
// its own, for runs of several: CONFIG... DSTIDX DSTMUL.
void write_second_configuration(const std::string& dir) {
  write_file(dir + "/t.idx", index_bytes({{0, 2, 30}}));
  write_file(dir + "/t.mul", "T0");
  write_file(dir + "/c2.cfg", "SRCIDX=t.idx\nSRCMUL=t.mul\n0 = 4\n");
}

// Another program that appends to DSTMUL while the run appends (the run
// held by strace as it enters its write of the data): the system puts the
// run's bytes after that program's, the run finds them not where its index
// would name them, and fails, naming the file. The other program's bytes
// stay where they went, the earlier index stays, sound, and nothing of the
// update is left behind; also for a run of several configurations.
TEST(CrashTest, AnotherProgramAppendingMeanwhileFailsTheAppendAndKeepsItsBytes) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> runs[] = {
      {"--append", "c.cfg", "./d.idx", "./d.mul"},
      {"--append", "c.cfg", "c2.cfg", "./d.idx", "./d.mul"},
  };
  for (const std::vector<std::string>& args : runs) {
    const std::string context = args[2];
    const int when = nth_call_on_appended_file(ordered_calls_in([&](const std::string& dir) {
      write_second_configuration(dir);
      return args;
    }));
    ASSERT_GT(when, 0) << context;
    TempDir dir;
    write_inputs(dir.path());
    write_second_configuration(dir.path());
    const std::string earlier_index = read_file(dir.file("d.idx"));
    const std::string earlier_data = read_file(dir.file("d.mul"));
    ProcessResult r;
    std::thread running([&] { r = run_held_at(kExe, "write", when, 1500000, args, dir.path()); });
    // The append's record is in place before its first byte is written.
    const bool begun = wait_for([&] { return file_exists(dir.file("d.idx.commit")); });
    if (begun) append_as_another_program(dir.file("d.mul"), "XYZ");
    running.join();
    ASSERT_TRUE(begun) << context << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
    EXPECT_EQ(r.err.find("idxmerge: cannot append to './d.mul': another program wrote to it "
                         "while this run appended"),
              0u)
        << context << "\n" << r.err;
    EXPECT_NE(r.err.find("'./d.mul' is left as it is: "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("d.mul")).substr(0, earlier_data.size() + 3),
              earlier_data + "XYZ")
        << context;
    EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index) << context;
    EXPECT_FALSE(has_update_record(snapshot(dir.path()))) << context;
    EXPECT_EQ(count_temporaries(dir.path()), 0) << context;
    const ProcessResult check = run_process(kCheckExe, {"d.idx", "d.mul"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << context << "\n" << check.out << check.err;
  }
}

// The ordinals among the run's pread64 calls of those that read the file
// whose path ends in `name`, opened for reading, in order.
std::vector<int> reads_of(const std::vector<TracedCall>& calls, const std::string& name) {
  std::map<std::string, bool> reads_it;  // by descriptor, while it is open
  std::vector<int> found;
  for (const TracedCall& call : calls) {
    const std::string::size_type result = call.line.rfind(") = ");
    if (call.name == "openat" && result != std::string::npos) {
      reads_it[call.line.substr(result + 4)] = call.line.find(name + "\", O_RDONLY") !=
                                                std::string::npos;
    } else if (call.name == "close") {
      reads_it.erase(call.line.substr(call.line.find('(') + 1,
                                      call.line.find(')') - call.line.find('(') - 1));
    } else if (call.name == "pread64") {
      const std::string::size_type open = call.line.find('(') + 1;
      if (reads_it[call.line.substr(open, call.line.find(',') - open)]) found.push_back(call.nth);
    }
  }
  return found;
}

// Whether the tool running in `dir` is held in the system call numbered
// `number`: found in it twice, 100 ms apart, with the same arguments, as a
// call strace delays is and a call only passed through is not.
bool held_in_call(const std::string& dir, long number) {
  const pid_t tool = tool_process_in(dir);
  if (tool <= 0) return false;
  const std::string call = "/proc/" + std::to_string(tool) + "/syscall";
  const std::string first = read_file(call);
  if (first.compare(0, std::to_string(number).size() + 1, std::to_string(number) + " ") != 0) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return read_file(call) == first;
}

// Runs `args` in `dir` held by strace for 2 s as it enters its `n`th
// pread64 (`faults` go to strace too); once it is held there calls
// `meanwhile`, then waits for the run. False when it was never found held.
bool run_held_at_read(const std::string& dir, const std::vector<std::string>& args, int n,
                      const std::function<void()>& meanwhile, ProcessResult* r,
                      const std::vector<std::string>& faults = {}) {
  std::thread running([&] { *r = run_held_at(kExe, "pread64", n, 2000000, args, dir, faults); });
  const bool held = wait_for([&] { return held_in_call(dir, SYS_pread64); });
  if (held) meanwhile();
  running.join();
  return held;
}

// A run that cannot tell where its bytes went (the look at the position
// after a write fails) fails, naming the file and the reason in one
// sentence; the earlier index stays, sound, with nothing of the update
// behind.
TEST(CrashTest, AnAppendThatCannotTellWhereItsBytesWentSaysSo) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg", "./d.idx", "./d.mul"};
  const int when = nth_call_on_appended_file(
      ordered_calls_in([&](const std::string&) { return args; }), "lseek");
  ASSERT_GT(when, 0);
  TempDir dir;
  write_inputs(dir.path());
  const std::string earlier_index = read_file(dir.file("d.idx"));
  const ProcessResult r = run_failed_at(kExe, "lseek", when, "EIO", args, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.find("idxmerge: cannot tell where the bytes written to './d.mul' went: "
                       "Input/output error"),
            0u)
      << r.err;
  EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index);
  EXPECT_FALSE(has_update_record(snapshot(dir.path())));
  EXPECT_EQ(count_temporaries(dir.path()), 0);
  EXPECT_EQ(run_process(kCheckExe, {"d.idx", "d.mul"}, dir.path()).exit_code, 0);
}

// A temporary whose identity cannot be told once it is made (the look at it
// through its lock's descriptor fails) is removed and fails the run, naming
// it, whichever of the run's temporaries it is: the pair stays as it was,
// with nothing of the update behind.
TEST(CrashTest, ATemporaryThatCannotBeToldIsRemoved) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg", "./d.idx", "./d.mul"};
  const std::vector<TracedCall> calls = ordered_calls_in([&](const std::string&) { return args; });
  std::vector<int> looks;  // the newfstatat right after each temporary's lock is opened
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i].name == "openat" && calls[i].line.find(".tmp-") != std::string::npos &&
        calls[i].line.find("O_NOFOLLOW") != std::string::npos &&
        calls[i + 1].name == "newfstatat") {
      looks.push_back(calls[i + 1].nth);
    }
  }
  ASSERT_GE(looks.size(), 2u);  // the new index's and the records'
  for (const int n : looks) {
    const std::string context = "EIO at newfstatat #" + std::to_string(n);
    TempDir dir;
    write_inputs(dir.path());
    const Snapshot before = snapshot(dir.path());
    const ProcessResult r = run_failed_at(kExe, "newfstatat", n, "EIO", args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
    EXPECT_NE(r.err.find("cannot lock the temporary '"), std::string::npos) << context << r.err;
    EXPECT_NE(r.err.find(".tmp-"), std::string::npos) << context << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << context << "\n" << r.err;
  }
}

// A run that fails after it appended (its commit's record cannot be put in
// place) cuts the file back only where it holds no byte but the run's: the
// run held once it has read its bytes back as its own, before it cuts,
// while another program appends. The file is found grown on the
// descriptor that cuts it, right before the cut, and left as it is, with
// the other program's bytes, beside the earlier index.
TEST(CrashTest, AFailedAppendNeverCutsBytesAppendedOnceItsOwnWereProved) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg", "./d.idx", "./d.mul"};
  const std::vector<std::string> record_fails = {"-e", "inject=rename:error=EIO:when=2"};
  const std::vector<int> reads =
      reads_of(ordered_calls_in([&](const std::string&) { return args; }, write_inputs, false,
                                record_fails, 1),
               "d.mul");
  ASSERT_FALSE(reads.empty());
  TempDir dir;
  write_inputs(dir.path());
  const std::string earlier_index = read_file(dir.file("d.idx"));
  ProcessResult r;
  std::string changed;  // as the other program left it, while the run is held
  const bool held = run_held_at_read(
      dir.path(), args, reads.back(),
      [&] {
        append_as_another_program(dir.file("d.mul"), "XYZ");
        changed = read_file(dir.file("d.mul"));
      },
      &r, record_fails);
  ASSERT_TRUE(held) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("'./d.mul' is left as it is: it holds " + std::to_string(changed.size()) +
                       " bytes"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.file("d.mul")), changed);
  EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index);
  EXPECT_FALSE(has_update_record(snapshot(dir.path())));
  EXPECT_EQ(count_temporaries(dir.path()), 0);
  const ProcessResult check = run_process(kCheckExe, {"d.idx", "d.mul"}, dir.path());
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

// What an append killed once it had appended leaves: its record, and its
// bytes after the earlier data.
void write_inputs_then_kill_an_append(const std::string& dir) {
  write_inputs(dir);
  run_killed_at(kExe, "getdents64", 1, {"--append", "c.cfg"}, dir);
}

// The next run's settling of an append killed once it had appended, held
// once it has read the killed run's bytes back as that run's own, before it
// cuts, while another program appends: the file is found grown right
// before the cut and left as it is, and so is the record, which names it;
// the run fails, saying so in one line.
TEST(CrashTest, SettlingNeverCutsBytesAppendedOnceTheKilledRunsWereProved) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg"};
  const std::vector<int> reads = reads_of(
      ordered_calls_in([&](const std::string&) { return args; }, write_inputs_then_kill_an_append),
      "d.mul");
  ASSERT_FALSE(reads.empty());
  TempDir dir;
  write_inputs_then_kill_an_append(dir.path());
  ASSERT_TRUE(has_update_record(snapshot(dir.path())));
  const std::string earlier_index = read_file(dir.file("d.idx"));
  ProcessResult r;
  std::string changed;
  const bool held = run_held_at_read(dir.path(), args, reads.front(), [&] {
    append_as_another_program(dir.file("d.mul"), "XYZ");
    changed = read_file(dir.file("d.mul"));
  }, &r);
  ASSERT_TRUE(held) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("d.idx.commit': '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("d.mul' holds " + std::to_string(changed.size()) + " bytes"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.file("d.mul")), changed);
  EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index);
  EXPECT_TRUE(has_update_record(snapshot(dir.path())));
}

// A signal as the settling removes the record of a killed append: the run
// says what is really left, the record gone, not the record.
TEST(CrashTest, ASignalAsTheSettlingRemovesARecordSaysNothingChanged) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg"};
  int when = 0;
  for (const TracedCall& call : ordered_calls_in([&](const std::string&) { return args; },
                                                 write_inputs_then_kill_an_append)) {
    if (call.name == "unlink" && call.line.find("d.idx.commit\")") != std::string::npos) {
      when = call.nth;
      break;
    }
  }
  ASSERT_GT(when, 0);
  TempDir dir;
  write_inputs_then_kill_an_append(dir.path());
  const ProcessResult r = run_process(
      "/usr/bin/strace",
      strace_args({"-o", "/dev/null", "-e",
                   "inject=unlink:signal=TERM:when=" + std::to_string(when)},
                  args),
      dir.path());
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_EQ(last_line(r.err), "idxmerge: interrupted: nothing changed\n") << r.err;
  EXPECT_FALSE(has_update_record(snapshot(dir.path())));
}

// A run of several configurations that a signal meets once the commit's
// record is in place (the first rename of the merge in place; the second
// of the append, after its own record's) finishes the update, says so, and
// ends with status 0, the pair as a run left alone makes it.
TEST(CrashTest, ASignalAfterTheRecordOfARunOfSeveralLetsItFinish) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct SignalCase {
    std::vector<std::string> args;
    int rename;           // the commit record's
    const char* updated;  // as the line names it
  };
  const SignalCase cases[] = {
      {{"--in-place", "c.cfg", "c2.cfg", "d.idx", "d.mul"}, 1, "'d.idx' and 'd.mul'"},
      {{"--append", "c.cfg", "c2.cfg", "d.idx", "d.mul"}, 2, "'d.idx' and 'd.mul'"},
  };
  for (const SignalCase& c : cases) {
    TempDir reference, dir;
    for (const TempDir* d : {&reference, &dir}) {
      write_inputs(d->path());
      write_second_configuration(d->path());
    }
    ASSERT_EQ(run_process(kExe, c.args, reference.path()).exit_code, 0) << c.args[0];
    const ProcessResult r = run_process(
        "/usr/bin/strace",
        strace_args({"-o", "/dev/null", "-e",
                     "inject=rename:signal=TERM:when=" + std::to_string(c.rename)},
                    c.args),
        dir.path());
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, "idxmerge: the update of " + std::string(c.updated) +
                         " was finished despite SIGTERM, which came once it was recorded\n")
        << c.args[0];
    EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path())) << c.args[0];
  }
}

// An append killed at every call, then another program appending to
// DSTMUL, then the run once more: no run ever cuts that program's bytes.
// The next run settles what the killed one left and applies the patch
// (the pair sound and holding the patch's records), or, where the bytes
// after the earlier length are not proved the killed run's own, leaves
// everything as it is and names the record.
TEST(CrashTest, AnAppendKilledThenAnotherProgramsBytesAreNeverCut) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--append", "c.cfg"};
  TempDir reference;
  write_inputs(reference.path());
  ASSERT_EQ(run_process(kExe, args, reference.path()).exit_code, 0);
  const std::vector<std::string> patched =
      contents_of(reference.file("d.idx"), reference.file("d.mul"));
  int settled = 0, named = 0;
  for (const auto& call : calls_of(args)) {
    for (int n = 1; n <= call.second; ++n) {
      const std::string context = "killed at " + call.first + " #" + std::to_string(n);
      TempDir dir;
      write_inputs(dir.path());
      run_killed_at(kExe, call.first, n, args, dir.path());
      append_as_another_program(dir.file("d.mul"), "XYZ");
      const std::string grown = read_file(dir.file("d.mul"));
      const Snapshot before = snapshot(dir.path());
      const ProcessResult next = run_process(kExe, args, dir.path());
      EXPECT_EQ(read_file(dir.file("d.mul")).substr(0, grown.size()), grown) << context;
      if (next.exit_code == 0) {
        ++settled;
        EXPECT_EQ(contents_of(dir.file("d.idx"), dir.file("d.mul")), patched) << context;
        EXPECT_FALSE(has_update_record(snapshot(dir.path()))) << context;
        EXPECT_EQ(run_process(kCheckExe, {"d.idx", "d.mul"}, dir.path()).exit_code, 0)
            << context;
      } else {
        ++named;
        EXPECT_EQ(next.exit_code, 1) << context;
        EXPECT_EQ(std::count(next.err.begin(), next.err.end(), '\n'), 1) << context << next.err;
        EXPECT_NE(next.err.find("d.idx.commit'"), std::string::npos) << context << next.err;
        EXPECT_EQ(snapshot(dir.path()), before) << context;
      }
    }
  }
  EXPECT_GT(settled, 0);
  EXPECT_GT(named, 0);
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

// A signal that comes once the commit's record is in place lets the update
// finish, and the run says so: with its renames done it ends as it would
// have; where a rename fails after the record, its failure names the record
// that the next run finishes, and the signal, taken, adds nothing. A signal
// that meets a run finishing an earlier run's update, whose record stays
// until it is done, ends the run, naming that record.
TEST(CrashTest, ASignalDuringTheCommitSaysWhatItLeaves) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const char* records[] = {"idx.wfg.commit", "out/idx.wfg.commit", "d.idx.commit",
                           "d.idx.commit"};
  const auto run_injected = [](const std::string& inject, const Way& way,
                               const std::string& dir) {
    return run_process("/usr/bin/strace",
                       strace_args({"-o", "/dev/null", "-e", "inject=" + inject}, way.args), dir);
  };
  for (std::size_t w = 0; w < std::size(kWays); ++w) {
    const Way& way = kWays[w];
    TempDir reference;
    write_inputs(reference.path());
    ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0);
    const Snapshot once = snapshot(reference.path());

    // The first rename is the record's: the signal waits for the renames.
    TempDir done;
    write_inputs(done.path());
    ProcessResult r = run_injected("rename:signal=INT:when=1", way, done.path());
    EXPECT_EQ(r.exit_code, 0) << way.name << "\n" << r.err;
    const std::string finished = "was finished despite SIGINT, which came once it was recorded\n";
    EXPECT_EQ(r.err.rfind(finished), r.err.size() - finished.size()) << way.name << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << way.name << "\n" << r.err;
    EXPECT_EQ(snapshot(done.path()), once) << way.name;

    // The third is the second output's, after the record.
    TempDir failed;
    write_inputs(failed.path());
    r = run_injected("rename:error=EBUSY:signal=TERM:when=3", way, failed.path());
    EXPECT_EQ(r.exit_code, 1) << way.name << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << way.name << "\n" << r.err;
    EXPECT_NE(r.err.find("; the update is recorded in '" + std::string(records[w]) +
                         "', and the next run that reads or writes these files finishes it\n"),
              std::string::npos)
        << way.name << "\n" << r.err;
    EXPECT_TRUE(file_exists(failed.file(records[w]))) << way.name;

    // Killed after its first output's rename, the run leaves its update to
    // the next, which is interrupted in turn as it finishes it.
    TempDir settling;
    write_inputs(settling.path());
    run_killed_at(kExe, "rename", 2, way.args, settling.path());
    ASSERT_TRUE(file_exists(settling.file(records[w]))) << way.name;
    r = run_injected("rename:signal=HUP:when=1", way, settling.path());
    EXPECT_EQ(r.signal, SIGHUP) << way.name << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("idxmerge: interrupted: the update is recorded in '", 0), 0u)
        << way.name << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string(records[w]) + "', and the next run"), std::string::npos)
        << way.name << "\n" << r.err;

    // Either way the next run finishes the update, and merges once more
    // where it writes in place.
    for (const TempDir* dir : {&failed, &settling}) {
      const ProcessResult next = run_process(kExe, way.args, dir->path());
      EXPECT_EQ(next.exit_code, 0) << way.name << "\n" << next.err;
      EXPECT_FALSE(has_update_record(snapshot(dir->path()))) << way.name;
      const Snapshot pairs = pairs_of(snapshot(dir->path()));
      EXPECT_TRUE(pairs == once || writes_in_place(way.args)) << way.name << ": "
                                                              << describe(pairs);
    }
  }
}

}  // namespace

namespace {

// Files whose names only look like the tool's temporaries are the user's:
// a run that reads them, or writes beside them, leaves them be, however the
// input is spelt.
TEST(CrashTest, FilesNamedLikeTemporariesAreLeftAlone) {
  for (const Spelling& spelt : spellings()) {
    TempDir dir;
    write_inputs(dir.path());
    make_spelling_fixtures(dir.path());
    const std::string source = spelt.of(dir.path(), "d.idx.tmp-V1abcd");
    // A configuration holds no "//": it starts a comment there.
    if (source.find("//") != std::string::npos) continue;
    write_file(dir.file("d.idx.tmp-notes"), "notes");
    write_file(dir.file("idx.wfg.tmp-v2"), "a user's copy");
    // A source index whose name has a temporary's very shape.
    ASSERT_EQ(rename(dir.file("s.idx").c_str(), dir.file("d.idx.tmp-V1abcd").c_str()), 0);
    write_file(dir.file("c.cfg"),
               "SRCIDX=" + source + "\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0-1 = 1\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", "out", "c.cfg"}, {"c.cfg"}, {"--in-place", "c.cfg"}}) {
      const std::string context = std::string(spelt.name) + ", " + args[0];
      const ProcessResult r = run_process(kExe, args, dir.path());
      EXPECT_EQ(r.exit_code, 0) << context << "\n" << r.err;
      for (const char* name : {"d.idx.tmp-notes", "idx.wfg.tmp-v2", "d.idx.tmp-V1abcd"}) {
        EXPECT_TRUE(file_exists(dir.file(name))) << context << ": " << name << " was removed";
      }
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
    writer = run_held_at(kExe, "rename", 2, 1500000, {"--in-place", "c.cfg"}, b);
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

namespace {

// The ordinal, among the run's openat calls, of the first that opens a
// name holding `fragment`; 0 when none does.
int nth_open(const std::string& exe, const std::vector<std::string>& args,
             const std::string& fragment) {
  TempDir dir;
  write_inputs(dir.path());
  const std::string log = dir.file("trace.log");
  std::vector<std::string> traced = {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                     "-o", log, "-e", "trace=openat", exe};
  traced.insert(traced.end(), args.begin(), args.end());
  run_process("/usr/bin/strace", traced, dir.path());
  const std::string trace = read_file(log);
  int n = 0;
  std::string::size_type start = 0;
  while (start < trace.size()) {
    std::string::size_type end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.find("openat(") == std::string::npos) continue;
    ++n;
    if (line.find(fragment) != std::string::npos) return n;
  }
  return 0;
}

// Waits until some process holds the update lock of directory `dir` (a
// flock that /proc/locks lists by the directory's inode).
bool wait_for_directory_lock(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  return wait_for([&] {
    std::istringstream locks(read_file("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find(" FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

const char kSecondConfig[] =
    "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n1 = 4\n";

// Two runs in place on one pair, the first held at the creation of its
// data temporary, after it read the inputs: the second waits and works on
// the first one's result, so both changes are kept, and so are the
// earlier files in the backups; also where the second names the pair in
// another spelling (the locks are the directories', not the names').
TEST(CrashTest, TwoInPlaceRunsAtOnceKeepBothChanges) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const char* option : {"--in-place", "--in-place=.bak"}) {
    const int when = nth_open(kExe, {option, "c.cfg"}, "d.mul.tmp-");
    ASSERT_GT(when, 0);
    TempDir reference;
    write_inputs(reference.path());
    write_file(reference.file("c2.cfg"), kSecondConfig);
    ASSERT_EQ(run_process(kExe, {option, "c.cfg"}, reference.path()).exit_code, 0);
    ASSERT_EQ(run_process(kExe, {option, "c2.cfg"}, reference.path()).exit_code, 0);
    // The configuration's own pair, then the pair as operands in each spelling.
    std::vector<const Spelling*> destinations = {nullptr};
    for (const Spelling& spelt : spellings()) destinations.push_back(&spelt);
    for (const Spelling* spelt : destinations) {
      const std::string context = std::string(option) + ", " + (spelt ? spelt->name : "c2.cfg");
      TempDir dir;
      write_inputs(dir.path());
      make_spelling_fixtures(dir.path());
      write_file(dir.file("c2.cfg"), kSecondConfig);
      std::vector<std::string> second_args = {option, "c2.cfg"};
      if (spelt) {
        second_args.push_back(spelt->of(dir.path(), "d.idx"));
        second_args.push_back(spelt->of(dir.path(), "d.mul"));
      }
      ProcessResult first;
      std::thread running([&] {
        first = run_held_at(kExe, "openat", when, 1500000, {option, "c.cfg"}, dir.path());
      });
      const bool held = wait_for([&] { return count_temporaries(dir.path()) >= 1; });
      const ProcessResult second = run_process(kExe, second_args, dir.path());
      running.join();
      ASSERT_TRUE(held) << context;
      EXPECT_EQ(first.exit_code, 0) << context << "\n" << first.err;
      EXPECT_EQ(second.exit_code, 0) << context << "\n" << second.err;
      EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path())) << context;
    }
  }
}

// A reader held between opening an index and its data file, while another
// run replaces the pair (with one whose data file is empty): it reads one
// state, the earlier one, wholly; the writer waits for it.
TEST(CrashTest, ReadersSeeOneStateAcrossACommit) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Reader {
    const char* name;
    const std::string* exe;
    std::vector<std::string> args;
  };
  const Reader readers[] = {
      {"idxcheck", &kCheckExe, {"d.idx", "d.mul"}},
      {"idxdiff", &kDiffExe, {"d.idx", "d.mul", "n.idx", "n.mul"}},
  };
  const auto prepare = [](const std::string& dir) {
    write_inputs(dir);
    write_file(dir + "/n.idx", index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                            {6, 2, 13}, {4, 2, 15}}));
    write_file(dir + "/n.mul", "d0d1d4XX");
    write_file(dir + "/e.idx", index_bytes({{kNoDataOffset, 0, 0}}));
    write_file(dir + "/e.mul", "");
    write_file(dir + "/e.cfg", "SRCIDX=e.idx\nSRCMUL=e.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n"
                               "0 = 0\n0 = 1\n0 = 2\n0 = 3\n0 = 4\n");
  };
  for (const Reader& reader : readers) {
    TempDir reference;
    prepare(reference.path());
    const ProcessResult expected = run_process(*reader.exe, reader.args, reference.path());
    ASSERT_EQ(expected.exit_code, 0) << reader.name << ": " << expected.err;
    const Snapshot expected_files = snapshot(reference.path());

    const int when = nth_open(*reader.exe, reader.args, "d.mul");
    ASSERT_GT(when, 0) << reader.name;
    TempDir dir;
    prepare(dir.path());
    ProcessResult read;
    std::thread reading(
        [&] { read = run_held_at(*reader.exe, "openat", when, 1500000, reader.args, dir.path()); });
    EXPECT_TRUE(wait_for_directory_lock(dir.path())) << reader.name;
    const ProcessResult writer = run_process(kExe, {"--in-place", "e.cfg"}, dir.path());
    reading.join();
    EXPECT_EQ(writer.exit_code, 0) << writer.err;
    EXPECT_EQ(read.exit_code, 0) << reader.name << ": " << read.err;
    EXPECT_EQ(read.out, expected.out) << reader.name;
    // The reader's own files (idxdiff's patch) are those of the earlier pair.
    Snapshot got = snapshot(dir.path()), want = expected_files;
    for (const char* name : {"d.idx", "d.mul"}) {
      got.erase(name);
      want.erase(name);
    }
    EXPECT_EQ(got, want) << reader.name;
    EXPECT_EQ(read_file(dir.file("d.mul")), "") << "the writer's change is in place";
  }
}

// A run that reads P and writes Q, and one that reads Q and writes P, take
// their locks at once in one order: neither waits for the other for ever.
TEST(CrashTest, RunsInOppositeDirectionsNeverDeadlock) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string p = dir.file("p"), q = dir.file("q");
  fs::create_directory(p);
  fs::create_directory(q);
  write_inputs(p);
  write_inputs(q);
  const int when = nth_open(kExe, {"-o", "out", "c.cfg"}, "d.mul");
  ASSERT_GT(when, 0);
  ProcessResult first;
  std::thread running([&] {
    first = run_process("/usr/bin/timeout",
                        {"60", "/usr/bin/strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0",
                         "-o", "/dev/null", "-e",
                         "inject=openat:delay_enter=1500000:when=" + std::to_string(when), kExe,
                         "-o", "../q", "c.cfg"},
                        p);
  });
  EXPECT_TRUE(wait_for_directory_lock(p));
  const ProcessResult second =
      run_process("/usr/bin/timeout", {"60", kExe, "-o", "../p", "c.cfg"}, q);
  running.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;
}

// A run whose parent ignored SIGHUP (nohup) outlives it; without that, the
// same signal ends the run and removes its temporaries.
TEST(CrashTest, IgnoredHangupStaysIgnored) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir reference;
  write_inputs(reference.path());
  ASSERT_EQ(run_process(kExe, {"c.cfg"}, reference.path()).exit_code, 0);
  for (const bool ignored : {true, false}) {
    TempDir dir;
    write_inputs(dir.path());
    const Snapshot before = snapshot(dir.path());
    const std::string command = std::string(ignored ? "trap '' HUP; " : "") +
                                // At "Copying file", the temporaries made.
                                "exec /usr/bin/strace -f -qq -E ASAN_OPTIONS=detect_leaks=0 "
                                "-o /dev/null -e "
                                "inject=write:signal=HUP:when=1 " +
                                kExe + " c.cfg";
    const ProcessResult r = run_process("/bin/sh", {"-c", command}, dir.path());
    if (ignored) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path()));
    } else {
      EXPECT_NE(r.exit_code, 0) << "the signal did not reach the run";
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

// Few descriptors: whatever the limit, a run either completes or fails
// before anything is committed (or leaves a record the next run finishes);
// never a mixed pair, never one whose record was removed over a lost file.
TEST(CrashTest, DescriptorLimitsNeverLeaveAMixedOrLostPair) {
  for (const Way& way : kWays) {
    TempDir reference;
    write_inputs(reference.path());
    const Snapshot before = snapshot(reference.path());
    ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0);
    const Snapshot once = snapshot(reference.path());
    ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0);
    const Snapshot twice = snapshot(reference.path());
    const bool in_place = way.args[0].compare(0, 10, "--in-place") == 0;
    // Each starved run: a limit on descriptors, or one open refused.
    std::vector<std::pair<std::string, std::vector<std::string>>> starved;
    std::string tool = kExe;
    for (const std::string& arg : way.args) tool += " " + arg;
    // The sanitizers' runtimes need descriptors of their own.
    for (int limit = 8; limit <= 20 && !kBuiltWithAddressSanitizer; ++limit) {
      starved.push_back({"ulimit -n " + std::to_string(limit),
                         {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec " + tool}});
    }
    if (have_strace()) {
      const int opens = calls_of(way.args)["openat"];
      for (int n = 1; n <= opens; ++n) {
        std::vector<std::string> traced = strace_args(
            {"-o", "/dev/null", "-e", "inject=openat:error=EMFILE:when=" + std::to_string(n)},
            way.args);
        traced.insert(traced.begin(), "/usr/bin/strace");
        starved.push_back({"EMFILE at openat #" + std::to_string(n), traced});
      }
    }
    for (const auto& starving : starved) {
      const std::string context = std::string(way.name) + ", " + starving.first;
      TempDir dir;
      write_inputs(dir.path());
      const std::vector<std::string> rest(starving.second.begin() + 1, starving.second.end());
      const ProcessResult r = run_process(starving.second[0], rest, dir.path());
      const Snapshot left = snapshot(dir.path());
      if (r.exit_code == 0) {
        EXPECT_EQ(left, once) << context;
      } else {
        EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
        // Each failure a line of its own that names its file.
        std::string::size_type start = 0;
        while (start < r.err.size()) {
          const std::string::size_type end = r.err.find('\n', start);
          const std::string line = r.err.substr(start, end - start);
          EXPECT_TRUE(line.compare(0, 10, "idxmerge: ") == 0 && line.find('\'') != std::string::npos)
              << context << ": " << line;
          start = end == std::string::npos ? r.err.size() : end + 1;
        }
        if (!has_update_record(left)) {
          EXPECT_TRUE(pairs_of(left) == before) << context << ": " << describe(left) << "\n"
                                                << r.err;
        }
      }
      const ProcessResult next = run_process(kExe, way.args, dir.path());
      ASSERT_EQ(next.exit_code, 0) << context << "\n" << next.err;
      const Snapshot after = snapshot(dir.path());
      EXPECT_TRUE(after == once || (in_place && after == twice))
          << context << ": " << describe(after) << "\n" << r.err << next.err;
    }
  }
}

// A backup name that is an input of the run (a source pair restored from
// a backup keeps its name) is refused, and nothing changes, also where the
// destination pair is named in another spelling than the input.
TEST(CrashTest, BackupOverAnInputIsRefused) {
  TempDir dir;
  write_inputs(dir.path());
  make_spelling_fixtures(dir.path());
  fs::rename(dir.file("s.idx"), dir.file("d.idx.bak"));
  fs::rename(dir.file("s.mul"), dir.file("d.mul.bak"));
  write_file(dir.file("c.cfg"),
             "SRCIDX=d.idx.bak\nSRCMUL=d.mul.bak\nDSTIDX=d.idx\nDSTMUL=d.mul\n0-1 = 1\n");
  const Snapshot before = snapshot(dir.path());
  // The configuration's own pair, then the pair as operands in each spelling.
  std::vector<std::vector<std::string>> destinations = {{}};
  for (const Spelling& spelt : spellings()) {
    destinations.push_back({spelt.of(dir.path(), "d.idx"), spelt.of(dir.path(), "d.mul")});
  }
  for (const std::vector<std::string>& destination : destinations) {
    for (const char* option : {"--in-place=.bak", "-n", "--append"}) {
      std::vector<std::string> args = {"--in-place=.bak", "c.cfg"};
      if (std::string(option) != "--in-place=.bak") args.insert(args.begin(), option);
      args.insert(args.end(), destination.begin(), destination.end());
      const std::string context = option + (destination.empty() ? "" : " " + destination[0]);
      const ProcessResult r = run_process(kExe, args, dir.path());
      EXPECT_EQ(r.exit_code, 2) << context << "\n" << r.err;
      EXPECT_NE(r.err.find("would replace 'd.idx.bak', an input of this run"), std::string::npos)
          << context << "\n" << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << context;
    }
  }
}

// A pair whose data file lies in another directory than its index, killed
// at every call, then a run that writes only into the data file's
// directory, then the run again: the pending data temporary is never taken
// for abandoned, and the pair ends whole.
void write_split_inputs(const std::string& dir) {
  write_inputs(dir);
  fs::create_directory(dir + "/data");
  fs::rename(dir + "/d.mul", dir + "/data/d.mul");
  write_file(dir + "/sp.cfg",
             "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=data/d.mul\n0-1 = 1\n");
  write_file(dir + "/o.cfg", "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=s.idx\nDSTMUL=s.mul\n0 = 1\n");
}

TEST(CrashTest, PairOverTwoDirectoriesKilledAtEveryCall) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"--in-place=.bak", "sp.cfg"};
  const std::vector<std::string> beside = {"-o", "data", "o.cfg"};
  TempDir reference;
  write_split_inputs(reference.path());
  const std::pair<std::string, std::string> earlier = {
      read_file(reference.file("d.idx")), read_file(reference.file("data/d.mul"))};
  ASSERT_EQ(run_process(kExe, args, reference.path()).exit_code, 0);
  const std::pair<std::string, std::string> merged = {
      read_file(reference.file("d.idx")), read_file(reference.file("data/d.mul"))};
  ASSERT_EQ(run_process(kExe, beside, reference.path()).exit_code, 0);
  const Snapshot once = snapshot(reference.path());
  ASSERT_EQ(run_process(kExe, args, reference.path()).exit_code, 0);
  const Snapshot twice = snapshot(reference.path());
  for (const auto& call : calls_of(args, write_split_inputs)) {
    for (int n = 1; n <= call.second; ++n) {
      const std::string context = "killed at " + call.first + " #" + std::to_string(n);
      TempDir dir;
      write_split_inputs(dir.path());
      run_process("/usr/bin/strace",
                  strace_args({"-o", "/dev/null", "-e",
                               "inject=" + call.first + ":signal=KILL:when=" + std::to_string(n)},
                              args),
                  dir.path());
      const ProcessResult other = run_process(kExe, beside, dir.path());
      ASSERT_EQ(other.exit_code, 0) << context << "\n" << other.err;
      // The run beside the data file finished any recorded update, so the
      // pair is wholly the earlier or the new one.
      const std::pair<std::string, std::string> pair = {read_file(dir.file("d.idx")),
                                                        read_file(dir.file("data/d.mul"))};
      EXPECT_TRUE(pair == earlier || pair == merged) << context << "\n" << other.err;
      const ProcessResult next = run_process(kExe, args, dir.path());
      ASSERT_EQ(next.exit_code, 0) << context << "\n" << next.err;
      const Snapshot after = snapshot(dir.path());
      EXPECT_TRUE(after == once || after == twice) << context << ": " << describe(after) << "\n"
                                                   << other.err << next.err;
    }
  }
}

// An append killed outright, as it writes its data: idxcheck names the
// record it left, as the pair was spelt, and says what settles it; the
// next run that writes the pair does, and applies the patch.
// Killed before a byte was appended, with the index touched afterwards
// (its time changed, its bytes not): nothing appended is left, so there is
// nothing to prove and the next writing run settles the record all the same.
TEST(CrashTest, AppendKilledOutrightIsNamedByIdxcheckAndSettledByTheNextRun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (const bool touched : {false, true}) {
    const std::string context = touched ? "index touched" : "index untouched";
    TempDir dir, reference;
    write_inputs(dir.path());
    write_inputs(reference.path());
    ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, reference.path()).exit_code, 0);
    // Killed as it enters its first write to the data file.
    run_process("/usr/bin/strace",
                strace_args({"-o", "/dev/null", "-P", dir.file("d.mul"), "-e", "trace=write", "-e",
                             "inject=write:signal=KILL:when=1"},
                            {"--append", "c.cfg"}),
                dir.path());
    ASSERT_TRUE(file_exists(dir.file("d.idx.commit"))) << context;
    if (touched) {
      fs::last_write_time(dir.file("d.idx"),
                          fs::last_write_time(dir.file("d.idx")) + std::chrono::hours(1));
    }
    for (const std::string& index :
         {std::string("d.idx"), std::string("./d.idx"), dir.file("d.idx")}) {
      const ProcessResult check = run_process(kCheckExe, {index, "d.mul"}, dir.path());
      EXPECT_EQ(check.exit_code, 1) << context << " " << index;
      EXPECT_EQ(check.err,
                "idxcheck: an interrupted update of this pair is pending, recorded in '" + index +
                    ".commit'; the next idxmerge run that writes the pair settles it\n")
          << context;
    }
    const ProcessResult next = run_process(kExe, {"--append", "c.cfg"}, dir.path());
    EXPECT_EQ(next.exit_code, 0) << context << "\n" << next.err;
    EXPECT_NE(next.err.find("removed what an interrupted run had appended to '"),
              std::string::npos)
        << context << "\n" << next.err;
    EXPECT_EQ(snapshot(dir.path()), snapshot(reference.path())) << context;
  }
}

// Where a run's commit puts its record in place, among its calls in order
// (the last rename onto the record's name `record`), and where it removes
// it again, its update done (the last removal of a record or guard).
struct CommitCalls {
  std::size_t recorded = 0;
  std::size_t removed = 0;
};

CommitCalls commit_calls(const std::vector<TracedCall>& calls, const std::string& record) {
  CommitCalls found;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const TracedCall& call = calls[i];
    const bool onto_record = call.line.find("\"" + record + "\")") != std::string::npos ||
                             call.line.find("/" + record + "\")") != std::string::npos;
    if (call.name.compare(0, 6, "rename") == 0 && onto_record) found.recorded = i;
    if (call.name.compare(0, 6, "unlink") == 0 &&
        call.line.find(".commit\"") != std::string::npos) {
      found.removed = i;
    }
  }
  return found;
}

// A run ended by a signal that it catches (SIGINT, SIGTERM, SIGHUP), at
// each of its calls in turn. Until its commit puts its record in place the
// run undoes what it did (an append cuts back what it appended and removes
// its record and guards), removes its temporaries and dies of the signal:
// the pair is the earlier one. From then until the record is removed (and
// on to the end of the commit) the update is finished despite the signal,
// and the run says so and exits 0; a signal after the commit ends a run
// whose pair is the new one. Sound either way, and nothing else is left. A signal that the parent ignored
// (nohup) stays ignored, also while the commit works: the run completes.
TEST(CrashTest, ACaughtSignalRollsTheUpdateBackUntilItsRecordIsInPlace) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct SignalWay {
    const char* name;
    std::vector<std::string> args;
    void (*prepare)(const std::string& dir);
    std::vector<std::string> pair;  // as idxcheck is given it
    const char* outputs;            // as the line about a signal names them
  };
  const SignalWay ways[] = {
      {"--append", {"--append", "c.cfg"}, write_inputs, {"d.idx", "d.mul"},
       "'d.idx' and 'd.mul'"},
      {"--append --sync", {"--append", "--sync", "c.cfg"}, write_inputs, {"d.idx", "d.mul"},
       "'d.idx' and 'd.mul'"},
      {"--in-place=.bak --append", {"--in-place=.bak", "--append", "c.cfg"}, write_inputs,
       {"d.idx", "d.mul"}, "'d.idx', 'd.mul.bak' and 'd.mul'"},
      {"--append, the data file in another directory", {"--append", "sp.cfg"},
       write_split_inputs, {"d.idx", "data/d.mul"}, "'d.idx' and 'data/d.mul'"},
      {"--in-place=.bak", {"--in-place=.bak", "c.cfg"}, write_inputs, {"d.idx", "d.mul"},
       "'d.idx' and 'd.mul'"},
  };
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  // The ways differ in the files, not in the handler's code: the sanitizer
  // build, several times slower at each of hundreds of runs, takes the first.
  const std::size_t ways_run = kBuiltWithAddressSanitizer ? 1 : std::size(ways);
  for (std::size_t w = 0; w < ways_run; ++w) {
    const SignalWay& way = ways[w];
    TempDir reference;
    way.prepare(reference.path());
    const Snapshot before = snapshot(reference.path());
    ASSERT_EQ(run_process(kExe, way.args, reference.path()).exit_code, 0) << way.name;
    const Snapshot once = snapshot(reference.path());
    ASSERT_NE(once, before) << way.name;
    const std::vector<TracedCall> calls =
        ordered_calls_in([&](const std::string&) { return way.args; }, way.prepare);
    const CommitCalls commit = commit_calls(calls, "d.idx.commit");
    std::map<std::string, int> before_handler = calls_of(way.args, way.prepare, true);
    ASSERT_LT(commit.recorded, commit.removed) << way.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Calls newer than this strace it can name but not stop (cachestat).
      if (calls[i].name.compare(0, 8, "syscall_") == 0) continue;
      const auto& signal = signals[i % 3];
      const std::string context = std::string(way.name) + ", SIG" + signal.name + " at " +
                                  calls[i].name + " #" + std::to_string(calls[i].nth);
      TempDir dir;
      way.prepare(dir.path());
      const ProcessResult ended = run_process(
          "/usr/bin/strace",
          strace_args({"-o", "/dev/null", "-e",
                       "inject=" + calls[i].name + ":signal=" + signal.name +
                           ":when=" + std::to_string(calls[i].nth)},
                      way.args),
          dir.path());
      const Snapshot left = snapshot(dir.path());
      const bool finished = i >= commit.recorded && (i <= commit.removed || ended.signal == 0);
      if (finished) {
        EXPECT_EQ(ended.exit_code, 0) << context << "\n" << ended.err;
        EXPECT_EQ(ended.err, "idxmerge: the update of " + std::string(way.outputs) +
                                 " was finished despite SIG" + signal.name +
                                 ", which came once it was recorded\n")
            << context;
      } else {
        EXPECT_EQ(ended.signal, signal.number) << context << "\n" << ended.err;
        // Its last words say what it leaves; only a signal before the run
        // could take it ends it without a word, having done nothing.
        if (ended.err.empty()) {
          EXPECT_EQ(left, before) << context;
          EXPECT_LE(calls[i].nth, before_handler[calls[i].name])
              << context << ": ended without a word";
        } else {
          EXPECT_EQ(last_line(ended.err),
                    left == once ? "idxmerge: interrupted: the new files are in place\n"
                                 : "idxmerge: interrupted: nothing changed\n")
              << context << "\n" << ended.err;
        }
      }
      EXPECT_TRUE(left == (i < commit.recorded ? before : once))
          << context << ": " << describe(left);
      const ProcessResult check = run_process(kCheckExe, way.pair, dir.path());
      EXPECT_EQ(check.exit_code, 0) << context << "\n" << check.out << check.err;
    }
    // Ignored, at the last call before the record is in place.
    const TracedCall& held = calls[commit.recorded - 1];
    for (const auto& signal : signals) {
      const std::string context = std::string(way.name) + ", SIG" + signal.name +
                                  " ignored, at " + held.name + " #" + std::to_string(held.nth);
      TempDir dir;
      way.prepare(dir.path());
      std::vector<std::string> args = {"-c", "trap '' INT TERM HUP; exec \"$@\"", "sh",
                                       "/usr/bin/strace"};
      for (const std::string& arg :
           strace_args({"-o", "/dev/null", "-e",
                        "inject=" + held.name + ":signal=" + signal.name +
                            ":when=" + std::to_string(held.nth)},
                       way.args)) {
        args.push_back(arg);
      }
      const ProcessResult r = run_process("/bin/sh", args, dir.path());
      EXPECT_EQ(r.exit_code, 0) << context << "\n" << r.err;
      EXPECT_EQ(r.err, "") << context;
      EXPECT_EQ(snapshot(dir.path()), once) << context;
    }
  }
}

// An append with its undo in another directory, killed once the guard
// stands there but before its record replaced the append's own: the next
// run on the pair cuts the append back, and the guard, which points to the
// name of the pair's record, stays. A later append of that pair, held just
// before its commit puts its record in place, is live: a run that settles
// the undo's directory meanwhile (applying an undo that is not there, or
// writing another pair's undo there) must leave that append alone, so that
// the pair it commits is whole.
TEST(CrashTest, ASettledUndoDirectoryNeverCutsBackALiveAppendOfAnotherPair) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* name;
    const char* dir;  // the other run's working directory, below the root
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"applying an undo that is not there",
       "pair",
       {"--in-place", "../undo/patch.cfg", "d.idx", "d.mul"}},
      {"another pair's run with its undo there",
       "other",
       {"--in-place", "--undo", "..//undo/", "c.cfg"}},
  };
  TempDir reference;
  write_inputs(reference.path());
  write_file(reference.file("c2.cfg"), kSecondConfig);
  ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, reference.path()).exit_code, 0);
  ASSERT_EQ(run_process(kExe, {"--append", "c2.cfg"}, reference.path()).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string pair = root.file("pair");
    fs::create_directory(pair);
    fs::create_directory(root.file("undo"));
    fs::create_directory(root.file("other"));
    write_inputs(pair);
    write_inputs(root.file("other"));
    write_file(pair + "/c2.cfg", kSecondConfig);
    // Renames: the append's record, the guard, then the commit's record.
    run_process("/usr/bin/strace",
                strace_args({"-o", "/dev/null", "-e", "inject=rename:signal=KILL:when=3"},
                            {"--append", "--undo", "../undo", "c.cfg"}),
                pair);
    ASSERT_TRUE(file_exists(root.file("undo/patch.idx.commit")));
    ASSERT_TRUE(file_exists(pair + "/d.idx.commit"));
    ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, pair).exit_code, 0);

    // Renames of the live append: its record, then the commit's: hold the second.
    ProcessResult live;
    std::thread running([&] {
      live = run_held_at(kExe, "rename", 2, 1500000, {"--append", "c2.cfg"}, pair);
    });
    const bool held = wait_for([&] {
      for (const auto& entry : fs::directory_iterator(pair)) {
        if (entry.path().filename().string().find(".commit.tmp-") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
    const ProcessResult other = run_process(kExe, c.args, root.file(c.dir));
    running.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(other.err.find("removed what an interrupted run had appended"), std::string::npos)
        << other.err;
    EXPECT_EQ(live.exit_code, 0) << live.err;
    EXPECT_EQ(pairs_of(snapshot(pair)), pairs_of(snapshot(reference.path())));
    const ProcessResult check = run_process(kCheckExe, {"d.idx", "d.mul"}, pair);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
}

}  // namespace
