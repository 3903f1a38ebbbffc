// Faults of the machine and hostile inputs, injected into real runs of the
// tool: every failure exits with 1 and one message, and leaves earlier
// outputs and all inputs as they were, with no temporary behind.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "merge_oracle.h"
#include "test_util.h"

namespace {

const std::string kExe = IDXMERGE_EXE;
const char kPaths[] = "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n";
const char* const kInputs[] = {"d.idx", "d.mul", "s.idx", "s.mul"};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.tilemap = {{1, 1}, {3, 0}};
    base_.dstidx = index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12}, {6, 2, 13}});
    base_.dstmul = "d0d1xxd3";
    base_.srcidx = index_bytes({{2, 2, 20}, {0, 2, 21}});
    base_.srcmul = "S1S0";
  }

  void WriteCase(const MergeCase& c) {
    write_file(dir_.file("d.idx"), c.dstidx);
    write_file(dir_.file("d.mul"), c.dstmul);
    write_file(dir_.file("s.idx"), c.srcidx);
    write_file(dir_.file("s.mul"), c.srcmul);
    std::string config = kPaths;
    for (const auto& entry : c.tilemap) {
      config += std::to_string(entry.second) + " = " + std::to_string(entry.first) + "\n";
    }
    write_file(dir_.file("c.cfg"), config);
    write_file(dir_.file("idx.wfg"), "earlier index");
    write_file(dir_.file("mul.wfg"), "earlier data");
  }

  std::vector<std::string> Inputs() {
    std::vector<std::string> bytes;
    for (const char* name : kInputs) bytes.push_back(read_file(dir_.file(name)));
    return bytes;
  }

  // The failure contract: status 1, one "idxmerge: " line, earlier outputs
  // and inputs unchanged, nothing left behind.
  void ExpectCleanFailure(const ProcessResult& r, const std::vector<std::string>& inputs,
                          const std::string& context) {
    EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("idxmerge: ", 0), 0u) << context << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << "\n" << r.err;
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index") << context;
    EXPECT_EQ(read_file(dir_.file("mul.wfg")), "earlier data") << context;
    EXPECT_EQ(Inputs(), inputs) << context;
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.mul", "idx.wfg",
                                                        "mul.wfg", "s.idx", "s.mul"}))
        << context;
  }

  // Runs the tool on `c` and checks the result against the oracle.
  void RunAndCheck(const MergeCase& c, const std::string& context) {
    WriteCase(c);
    const std::vector<std::string> inputs = Inputs();
    const ProcessResult r = run_process(kExe, {"c.cfg"}, dir_.path());
    if (merge_should_succeed(c)) {
      ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
      EXPECT_EQ(check_merge_outputs(c, read_file(dir_.file("idx.wfg")),
                                    read_file(dir_.file("mul.wfg"))),
                "")
          << context;
      EXPECT_EQ(Inputs(), inputs) << context;
    } else {
      ExpectCleanFailure(r, inputs, context);
    }
  }

  MergeCase base_;
  TempDir dir_;
};

TEST_F(FaultTest, EveryTruncationOfEveryInput) {
  std::string MergeCase::*files[] = {&MergeCase::dstidx, &MergeCase::dstmul, &MergeCase::srcidx,
                                     &MergeCase::srcmul};
  for (std::string MergeCase::*file : files) {
    const std::string whole = base_.*file;
    for (std::size_t length = 0; length <= whole.size(); ++length) {
      MergeCase c = base_;
      c.*file = whole.substr(0, length);
      RunAndCheck(c, "truncated to " + std::to_string(length) + " bytes: " + whole);
    }
  }
}

TEST_F(FaultTest, EveryBitFlippedInOffsetAndLength) {
  std::string MergeCase::*indexes[] = {&MergeCase::dstidx, &MergeCase::srcidx};
  for (std::string MergeCase::*index : indexes) {
    for (std::size_t record = 0; record * kIndexRecordSize < (base_.*index).size(); ++record) {
      for (std::size_t bit = 0; bit < 64; ++bit) {  // offset and length: bytes 0-7
        MergeCase c = base_;
        (c.*index)[record * kIndexRecordSize + bit / 8] ^= static_cast<char>(1 << (bit % 8));
        RunAndCheck(c, "record " + std::to_string(record) + " bit " + std::to_string(bit));
      }
    }
  }
}

TEST_F(FaultTest, OutputNamesTakenByDirectories) {
  for (const char* name : {"idx.wfg", "mul.wfg"}) {
    WriteCase(base_);
    std::filesystem::remove(dir_.file(name));
    ASSERT_TRUE(make_directory(dir_.file(name)));
    const ProcessResult r = run_process(kExe, {"c.cfg"}, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.err, std::string("idxmerge: cannot create output '") + name +
                         "': a directory has that name\n");
    std::filesystem::remove(dir_.file(name));
    EXPECT_EQ(dir_.entries().size(), 6u) << "no temporary may be left";
  }
}

TEST_F(FaultTest, InputsThatAreNotRegularFiles) {
  const std::pair<const char*, const char*> cases[] = {
    {"dir", "Is a directory"},
#if defined(_WIN32)
    {"NUL", "not a regular file"},
#else
    {"fifo", "not a regular file"},
    {"/dev/null", "not a regular file"},
    {"/dev/zero", "not a regular file"},
#endif
  };
#if !defined(_WIN32)
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
#endif
  ASSERT_TRUE(make_directory(dir_.file("dir")));
  for (const auto& c : cases) {
    WriteCase(base_);
    write_file(dir_.file("c.cfg"), std::string("SRCIDX=s.idx\nSRCMUL=") + c.first +
                                       "\nDSTIDX=d.idx\nDSTMUL=d.mul\n0 = 0\n");
    const ProcessResult r = run_process(kExe, {"c.cfg"}, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.first;
    EXPECT_EQ(r.err, std::string("idxmerge: cannot open source data file (SRCMUL) '") + c.first +
                         "': " + c.second + "\n");
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index");
  }
}

// Standard output only carries messages. When its reader has gone, the
// merge still completes and commits with status 0, and leaves nothing
// behind. A run whose only output is standard output (--help, --version,
// a dry run's plan) ends at once without a message: by SIGPIPE, or with
// status 141 where there is no such signal.
TEST_F(FaultTest, StandardOutputWhoseReaderHasGone) {
  ProcessOptions options;
  options.stdout_reader_gone = true;
  for (const char* extra_line : {"", "x = 9\n"}) {  // a rejected line writes first
    WriteCase(base_);
    write_file(dir_.file("c.cfg"), read_file(dir_.file("c.cfg")) + extra_line);
    const std::vector<std::string> inputs = Inputs();
    const ProcessResult r = run_process(kExe, {"c.cfg"}, dir_.path(), options);
    EXPECT_EQ(r.signal, 0) << extra_line;
    EXPECT_EQ(r.exit_code, 0) << extra_line << r.err;
    EXPECT_EQ(check_merge_outputs(base_, read_file(dir_.file("idx.wfg")),
                                  read_file(dir_.file("mul.wfg"))),
              "")
        << extra_line;
    EXPECT_EQ(Inputs(), inputs);
    EXPECT_EQ(dir_.entries().size(), 7u) << extra_line << ": a temporary was left";
  }
  WriteCase(base_);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               std::vector<std::string>{"--version"},
                                               std::vector<std::string>{"--dry-run", "c.cfg"}}) {
    const ProcessResult r = run_process(kExe, args, dir_.path(), options);
#if defined(_WIN32)
    EXPECT_EQ(r.exit_code, 141) << args[0];
#else
    EXPECT_EQ(r.signal, SIGPIPE) << args[0];
#endif
    EXPECT_EQ(r.err, "") << args[0];
  }
  EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index");
  // A dry run stops at its first line for standard output, a rejected id
  // line's, before it opens inputs (here one that is missing).
  write_file(dir_.file("c.cfg"),
             "SRCIDX=nope.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\nx = 9\n0 = 0\n");
  {
    const ProcessResult r = run_process(kExe, {"--dry-run", "c.cfg"}, dir_.path(), options);
#if defined(_WIN32)
    EXPECT_EQ(r.exit_code, 141);
#else
    EXPECT_EQ(r.signal, SIGPIPE);
#endif
    EXPECT_EQ(r.err.find("nope.idx"), std::string::npos) << r.err;
  }
  WriteCase(base_);
  // The plan of a verbose merge comes once the outputs are in place.
  const ProcessResult r = run_process(kExe, {"--verbose", "c.cfg"}, dir_.path(), options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "idxmerge: warning: cannot write the plan to standard output; the merge is done\n");
  EXPECT_EQ(check_merge_outputs(base_, read_file(dir_.file("idx.wfg")),
                                read_file(dir_.file("mul.wfg"))),
            "");
}

// Lines up to the bound are read whole; one byte more ends the run before
// anything is written, wherever the line stands.
TEST_F(FaultTest, ConfigurationLineLengthBound) {
  const std::size_t bound = kMaxConfigLineBytes;
  const std::string too_long = "idxmerge: c.cfg:5: the line is longer than " +
                               std::to_string(bound) +
                               " bytes, more than any configuration needs\n";
  struct Case {
    const char* name;
    std::size_t length;
    const char* line_end;
    bool merges;
  };
  const Case cases[] = {
      {"at the bound", bound, "\n", true},
      {"at the bound, CR LF", bound, "\r\n", true},
      {"one byte over", bound + 1, "\n", false},
      {"one byte over, last line without a line end", bound + 1, "", false},
  };
  for (const Case& k : cases) {
    WriteCase(base_);
    std::string config = kPaths + ("//" + std::string(k.length - 2, 'x')) + k.line_end;
    for (const auto& entry : base_.tilemap) {
      config += std::to_string(entry.second) + " = " + std::to_string(entry.first) + "\n";
    }
    write_file(dir_.file("c.cfg"), config);
    const std::vector<std::string> inputs = Inputs();
    const ProcessResult r = run_process(kExe, {"c.cfg"}, dir_.path());
    if (k.merges) {
      EXPECT_EQ(r.exit_code, 0) << k.name << "\n" << r.err;
      EXPECT_EQ(check_merge_outputs(base_, read_file(dir_.file("idx.wfg")),
                                    read_file(dir_.file("mul.wfg"))),
                "")
          << k.name;
    } else {
      ExpectCleanFailure(r, inputs, k.name);
      EXPECT_EQ(r.err, too_long) << k.name;
      EXPECT_EQ(r.out, "") << k.name;
    }
  }
}

#if !defined(_WIN32)
// The faults below need POSIX means: a file-size limit, strace (to watch and
// fail the flushes of --sync; Windows has no such tool), removing the working
// directory of a running process, a full device, a FIFO and signals.

// A data set larger than the file-size limit used below, so that the write
// of an output hits it part way.
MergeCase large_case(std::size_t records, std::uint32_t record_bytes) {
  MergeCase c;
  std::vector<IndexRecord> dst;
  for (std::size_t i = 0; i < records; ++i) {
    dst.push_back({static_cast<std::uint32_t>(i * record_bytes), record_bytes,
                   static_cast<std::uint32_t>(i)});
  }
  c.dstidx = index_bytes(dst);
  c.dstmul = std::string(records * record_bytes, 'd');
  c.srcidx = index_bytes({{0, 1, 0}});
  c.srcmul = "s";
  c.tilemap = {{1, 0}, {3, 0}};
  return c;
}

TEST_F(FaultTest, FullDiskWhileWritingEitherOutput) {
  struct Case {
    const char* name;
    MergeCase c;
    const char* failing_output;
  };
  const Case cases[] = {
      // Much data, small index: the data output reaches the limit.
      {"data output", large_case(8, 4096), "mul.wfg"},
      // Empty records only: the index output reaches the limit.
      {"index output", large_case(1000, 0), "idx.wfg"},
  };
  for (const Case& k : cases) {
    WriteCase(k.c);
    const std::vector<std::string> inputs = Inputs();
    ProcessOptions options;
    options.file_size_limit = 8192;
    const ProcessResult r = run_process(kExe, {"c.cfg"}, dir_.path(), options);
    ExpectCleanFailure(r, inputs, k.name);
    EXPECT_NE(r.err.find(std::string("cannot write '") + k.failing_output + ".tmp-"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  }
}

TEST_F(FaultTest, FullDiskInPlaceChangesNothing) {
  const MergeCase c = large_case(8, 4096);
  WriteCase(c);
  const std::vector<std::string> inputs = Inputs();
  ProcessOptions options;
  options.file_size_limit = 8192;
  const ProcessResult r =
      run_process(kExe, {"--in-place=.bak", "c.cfg"}, dir_.path(), options);
  ExpectCleanFailure(r, inputs, "in place");
  EXPECT_NE(r.err.find("cannot write 'd.mul.tmp-"), std::string::npos) << r.err;
}

// --sync is observed, and made to fail, with strace: both temporaries are
// flushed before the first rename and the directory after the last; a
// failing flush fails the run like a failing write.
bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }

// strace's options before the tool. LeakSanitizer cannot run under ptrace,
// so a sanitizer build of the tool is traced with leak checks off.
std::vector<std::string> strace_args(std::vector<std::string> options) {
  options.insert(options.begin(), {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"});
  return options;
}

std::vector<std::string> with_tool(std::vector<std::string> args,
                                   const std::vector<std::string>& tool_args) {
  args.push_back(kExe);
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  return args;
}

std::vector<std::string> traced_calls(const std::string& log) {
  std::vector<std::string> calls;
  std::string::size_type start = 0;
  while (start < log.size()) {
    std::string::size_type end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const std::string::size_type paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::string name = line.substr(0, paren);
    name = name.substr(name.rfind(' ') == std::string::npos ? 0 : name.rfind(' ') + 1);
    // Calls newer than this strace (cachestat) it shows whatever was asked.
    if (name.compare(0, 8, "syscall_") == 0) continue;
    calls.push_back(name.compare(0, 6, "rename") == 0 ? "rename" : name);
  }
  return calls;
}

// A directory that is there but cannot be opened to be locked (the first
// open of the working directory fails) fails the run: going on unlocked
// could lose another run's update.
TEST_F(FaultTest, ADirectoryThatCannotBeLockedFailsTheRun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  WriteCase(base_);
  const std::vector<std::string> inputs = Inputs();
  const ProcessResult r = run_process(
      "/usr/bin/strace",
      with_tool(strace_args({"-o", "/dev/null", "-P", dir_.path(), "-e", "trace=openat", "-e",
                             "inject=openat:error=EACCES:when=1"}),
                {"--in-place", "c.cfg"}),
      dir_.path());
  ExpectCleanFailure(r, inputs, "lock refused");
  EXPECT_NE(r.err.find("cannot lock the directory"), std::string::npos) << r.err;
}

TEST_F(FaultTest, SyncFlushesBeforeAndAfterTheRenames) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  WriteCase(base_);
  const std::string log = dir_.file("trace");
  const ProcessResult r = run_process(
      "/usr/bin/strace",
      with_tool(strace_args({"-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log}),
                {"--sync", "c.cfg"}),
      dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(check_merge_outputs(base_, read_file(dir_.file("idx.wfg")),
                                read_file(dir_.file("mul.wfg"))),
            "");
  const std::string trace = read_file(log);
  std::remove(log.c_str());
  // The two temporaries, the update record and the directory that holds
  // the temporaries; the record's rename and its directory; the two
  // renames, and their directory once more.
  EXPECT_EQ(traced_calls(trace),
            (std::vector<std::string>{"fsync", "fsync", "fsync", "fsync", "rename", "fsync",
                                      "rename", "rename", "fsync"}))
      << trace;

  // Without --sync nothing is flushed.
  ASSERT_EQ(run_process("/usr/bin/strace",
                        with_tool(strace_args({"-e", "trace=fsync,fdatasync", "-o", log}),
                                  {"c.cfg"}),
                        dir_.path())
                .exit_code,
            0);
  EXPECT_TRUE(traced_calls(read_file(log)).empty());
  std::remove(log.c_str());
}

TEST_F(FaultTest, FailingFlushFailsTheRun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* when;  // which fsync fails
    const char* message;
    bool committed;
  };
  const Case cases[] = {
      {"1", "(flushing it to the disk)", false},
      {"2", "(flushing it to the disk)", false},
      {"3", "(flushing it to the disk)", false},  // the update record
      {"4", "cannot flush the directory", false},  // of the temporaries
      {"5", "cannot flush the directory", false},  // of the record
      {"6", "the new files are in place, but their names may not survive a power loss", true},
  };
  for (const Case& c : cases) {
    WriteCase(base_);
    const std::vector<std::string> inputs = Inputs();
    const std::string log = "/tmp/idxmerge-strace-" + std::to_string(getpid());
    const ProcessResult r = run_process(
        "/usr/bin/strace",
        with_tool(strace_args({"-o", log, "-e", "trace=fsync", "-e",
                               std::string("inject=fsync:error=EIO:when=") + c.when}),
                  {"--sync", "c.cfg"}),
        dir_.path());
    std::remove(log.c_str());
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << c.when << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.when << r.err;
    if (c.committed) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(check_merge_outputs(base_, read_file(dir_.file("idx.wfg")),
                                    read_file(dir_.file("mul.wfg"))),
                "");
    } else {
      ExpectCleanFailure(r, inputs, std::string("fsync ") + c.when);
    }
  }
}

TEST_F(FaultTest, WorkingDirectoryRemoved) {
  // The inputs live elsewhere; the working directory is gone when it runs.
  WriteCase(base_);
  write_file(dir_.file("c.cfg"), "SRCIDX=" + dir_.file("s.idx") + "\nSRCMUL=" + dir_.file("s.mul") +
                                     "\nDSTIDX=" + dir_.file("d.idx") + "\nDSTMUL=" +
                                     dir_.file("d.mul") + "\n0 = 0\n");
  const std::string work = dir_.file("work");
  ASSERT_TRUE(make_directory(work));
  ProcessOptions options;
  options.remove_working_dir = true;
  const ProcessResult r = run_process(kExe, {dir_.file("c.cfg")}, work, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "idxmerge: cannot create a temporary for 'idx.wfg': No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(FaultTest, HelpIntoAFullDevice) {
  ProcessOptions options;
  options.stdout_path = "/dev/full";
  for (const char* flag : {"--help", "--version"}) {
    const ProcessResult r = run_process(kExe, {flag}, dir_.path(), options);
    EXPECT_EQ(r.exit_code, 1) << flag;
    EXPECT_EQ(r.err, "idxmerge: cannot write to standard output\n") << flag;
  }
}

// A configuration without end (/dev/zero), which is not text, fails at once
// in bounded memory, and running out of memory is a failure with a message,
// not an abort.
// AddressSanitizer reserves far more address space than any limit here.
TEST_F(FaultTest, ConfigurationThatDoesNotFitInMemory) {
  if (kBuiltWithAddressSanitizer) GTEST_SKIP() << "address-space limits and ASan do not mix";
  ProcessOptions options;
  options.address_space_limit = 1LL << 30;
  ProcessResult r = run_process(kExe, {"/dev/zero"}, dir_.path(), options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxmerge: /dev/zero is not text (65,536 of its first 65,536 bytes are "
                   "control characters), so it is not a configuration\n");
  EXPECT_TRUE(dir_.entries().empty());

  // A line within the bound, with too little memory to read it.
  WriteCase(base_);
  write_file(dir_.file("c.cfg"),
             std::string(kPaths) + "//" + std::string(kMaxConfigLineBytes - 2, 'x') + "\n0 = 0\n");
  const std::vector<std::string> inputs = Inputs();
  options.address_space_limit = 48LL << 20;
  r = run_process(kExe, {"c.cfg"}, dir_.path(), options);
  EXPECT_EQ(r.signal, 0);
  ExpectCleanFailure(r, inputs, "out of memory");
  EXPECT_EQ(r.err, "idxmerge: out of memory\n");
}

#if !defined(_WIN32)
// A patch's configuration of 33 MB, its base lines among 65,536 id lines
// and many comments, read once through a pipe in 64 MiB: the base is kept
// by its runs, not by the lines around them. Its inputs are missing, so
// the run ends once the base lines are checked against the id lines.
TEST_F(FaultTest, APatchOf33MBIsReadThroughAPipeInBoundedMemory) {
  if (kBuiltWithAddressSanitizer) GTEST_SKIP() << "address-space limits and ASan do not mix";
  const std::string digest(32, '0');
  std::string config = "// idxmerge patch 1 from idxdiff 1.0.0: 8:none.idx 8:none.mul\n"
                       "// base records 65536\n"
                       "SRCIDX=none.idx\nSRCMUL=none.mul\nDSTIDX=nod.idx\nDSTMUL=nod.mul\n";
  const std::string comment = "// " + std::string(96, 'c') + "\n";
  for (int id = 0; id < 65536; ++id) {
    config += "// base ids " + std::to_string(id) + " old " + digest + " new " + digest + "\n" +
              std::to_string(id) + " = " + std::to_string(id) + "\n" + comment + comment +
              comment + comment;
  }
  ASSERT_GT(config.size(), 33000000u);
  write_file(dir_.file("big.cfg"), config);
  ProcessOptions options;
  options.address_space_limit = 64LL << 20;
  const ProcessResult r = run_process(
      "/bin/sh", {"-c", "cat big.cfg | '" + kExe + "' -n /dev/stdin"}, dir_.path(), options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("idxmerge: cannot open source index (SRCIDX) 'none.idx': ", 0), 0u)
      << r.err.substr(0, 300);
  EXPECT_EQ(r.out, "");
}
#endif

// Starts the tool with its standard output on a full pipe, so that it blocks
// writing "Copying file" with both temporaries created, then ends it with
// `sig`: it removes them and says that nothing changed.
TEST_F(FaultTest, InterruptedMidMergeLeavesNoTemporary) {
  TempDir messages;
  const std::string err = messages.file("err");
  // An output directory whose path is longer than any fixed buffer would
  // hold: its temporaries are removed as well.
  std::string long_dir = dir_.path();
  std::string relative;
  for (int i = 0; i < 6; ++i) {
    relative += (relative.empty() ? "" : "/") + std::string(200, 'a' + i);
    long_dir = dir_.file(relative);
    ASSERT_TRUE(make_directory(long_dir));
  }
  ASSERT_GT(long_dir.size(), 1200u);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, -SIGINT}) {
    const bool into_long_dir = sig < 0;
    sig = sig < 0 ? -sig : sig;
    WriteCase(base_);
    const std::vector<std::string> inputs = Inputs();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(pipe_fds[1], F_SETFL, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      dup2(pipe_fds[1], 1);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err_fd, 2);
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      if (into_long_dir) {
        execl(kExe.c_str(), kExe.c_str(), "-o", relative.c_str(), "c.cfg",
              static_cast<char*>(nullptr));
      } else {
        execl(kExe.c_str(), kExe.c_str(), "c.cfg", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(pipe_fds[1]);
    // Wait until both temporaries exist.
    for (int tries = 0; tries < 5000; ++tries) {
      std::vector<std::string> entries;
      for (const auto& e : std::filesystem::directory_iterator(into_long_dir ? long_dir : dir_.path())) {
        entries.push_back(e.path().filename().string());
      }
      if (std::count_if(entries.begin(), entries.end(), [](const std::string& e) {
            return e.find(".tmp-") != std::string::npos;
          }) == 2) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig;
    EXPECT_EQ(read_file(err), "idxmerge: interrupted: nothing changed\n") << "signal " << sig;
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index");
    EXPECT_EQ(read_file(dir_.file("mul.wfg")), "earlier data");
    EXPECT_EQ(Inputs(), inputs);
    EXPECT_EQ(dir_.entries().size(), 8u) << "signal " << sig << ": a temporary was left";
    EXPECT_TRUE(std::filesystem::is_empty(long_dir)) << "signal " << sig << ": a temporary was left";
  }
}
#endif

}  // namespace
