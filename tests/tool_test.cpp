// The tool as a user runs it: a process in a fresh working directory.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string kExe = IDXMERGE_EXE;

const char kPaths[] = "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n";

class ToolTest : public ::testing::Test {
 protected:
  // Destination: four records "d0".."d3", record 2 empty; source: "S0" "S1".
  void SetUp() override {
    write_file(dir_.file("d.idx"), index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                                {6, 2, 13}}));
    write_file(dir_.file("d.mul"), "d0d1xxd3");
    write_file(dir_.file("s.idx"), index_bytes({{2, 2, 20}, {0, 2, 21}}));
    write_file(dir_.file("s.mul"), "S1S0");
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    return run_process(kExe, args, dir_.path());
  }
  ProcessResult RunConfig(const std::string& config) {
    write_file(dir_.file("c.cfg"), config);
    return Run({"c.cfg"});
  }
  std::vector<IndexRecord> OutputIndex() { return parse_index(read_file(dir_.file("idx.wfg"))); }
  std::string OutputData() { return read_file(dir_.file("mul.wfg")); }

  // Earlier outputs that a failed run must leave as they are.
  void WriteEarlierOutputs() {
    write_file(dir_.file("idx.wfg"), "earlier index");
    write_file(dir_.file("mul.wfg"), "earlier data");
  }
  void ExpectEarlierOutputsAndNoLeftovers(const std::string& context,
                                          const std::vector<std::string>& extra = {}) {
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index") << context;
    EXPECT_EQ(read_file(dir_.file("mul.wfg")), "earlier data") << context;
    std::vector<std::string> expected = {"c.cfg", "d.idx", "d.mul", "idx.wfg", "mul.wfg",
                                         "s.idx", "s.mul"};
    expected.insert(expected.end(), extra.begin(), extra.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_.entries(), expected) << context;
  }

  TempDir dir_;
};

TEST_F(ToolTest, MergesMappedRecordsFromTheSourcePair) {
  const ProcessResult r = RunConfig(std::string(kPaths) + "1 = 1\n0 = 3 // comment\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(OutputIndex(), (std::vector<IndexRecord>{
                               {0, 2, 10}, {2, 2, 21}, {kNoDataOffset, 0, 12}, {4, 2, 20}}));
  EXPECT_EQ(OutputData(), "d0S1S0");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.mul", "idx.wfg",
                                                      "mul.wfg", "s.idx", "s.mul"}));
}

TEST_F(ToolTest, ConfigurationSpellingsGiveTheSameMerge) {
  const std::string spellings[] = {
      "srcidx=s.idx\nSrcMul=s.mul\ndstidx=d.idx\nDSTMUL=d.mul\n0-1 = 1\n",
      "SRCIDX=s.idx\r\nSRCMUL=s.mul\r\nDSTIDX=d.idx\r\nDSTMUL=d.mul\r\n0 - 1 = 1\r\n",
      "SRCIDX =s.idx // a comment\nSRCIDX=x.idx\nSRCIDX =s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\n"
      "DSTMUL=d.mul\n0x0-0x1 = 0x1\n1 = 2 // 2 is already mapped: ignored\n",
      "DSTMUL=d.mul\n   \n0=1\n1=2\nDSTIDX=d.idx\nSRCMUL=s.mul\nSRCIDX=s.idx",  // no final LF
  };
  for (const std::string& config : spellings) {
    const ProcessResult r = RunConfig(config);
    EXPECT_EQ(r.exit_code, 0) << config << "\n" << r.err;
    EXPECT_EQ(r.out, "Copying file\n") << config;
    EXPECT_EQ(OutputIndex(), (std::vector<IndexRecord>{
                                 {0, 2, 10}, {2, 2, 20}, {4, 2, 21}, {6, 2, 13}}))
        << config;
    EXPECT_EQ(OutputData(), "d0S0S1d3") << config;
  }
}

TEST_F(ToolTest, RejectedIdLinesAreReportedAndTheRestMerges) {
  const ProcessResult r = RunConfig(std::string(kPaths) + "12-10 = 100\na = 3\n1 = 0\n5 = b\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Error converting id number\nError converting id number\nError converting id "
            "number\nCopying file\n");
  EXPECT_NE(r.err.find("c.cfg:5: range ends below its start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("c.cfg:6: source id \"A\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("c.cfg:8: destination id \"b\""), std::string::npos) << r.err;
  EXPECT_EQ(OutputIndex()[0], (IndexRecord{0, 2, 21}));
}

TEST_F(ToolTest, CommandLineMustHoldOneArgument) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.cfg", "b.cfg"}}) {
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.err, "No configuration file specified\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir_.file("idx.wfg")));
    EXPECT_FALSE(file_exists(dir_.file("mul.wfg")));
  }
}

TEST_F(ToolTest, HelpAndVersion) {
  for (const char* flag : {"--help", "-h"}) {
    const ProcessResult r = Run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out.rfind("usage: idxmerge CONFIG\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const ProcessResult r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("idxmerge ", 0), 0u) << r.out;
}

struct FailureCase {
  const char* name;
  std::string config;
  std::vector<std::string> messages;  // every line of standard error, in order
  std::string out;
};

TEST_F(ToolTest, FailuresExitWithOneAndLeaveEarlierOutputs) {
  const std::string paths = kPaths;
  const FailureCase cases[] = {
      {"no id line", paths,
       {"idxmerge: c.cfg: no id line maps an id; nothing to merge"}, ""},
      {"only rejected id lines", paths + "x = 1\n",
       {"idxmerge: c.cfg:5: source id \"X\" is not a number from 0 to 65535; line ignored: x = 1",
        "idxmerge: c.cfg: no id line maps an id; nothing to merge"},
       "Error converting id number\n"},
      {"missing keys", "DSTIDX=d.idx\nDSTMUL=d.mul\n0 = 0\n",
       {"idxmerge: c.cfg: no SRCIDX line names the source index",
        "idxmerge: c.cfg: no SRCMUL line names the source data file"},
       ""},
      {"missing files, each reported",
       "SRCIDX=nope.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=gone.mul\n0 = 0\n",
       {"idxmerge: cannot open source index (SRCIDX) 'nope.idx': No such file or directory",
        "idxmerge: cannot open destination data file (DSTMUL) 'gone.mul': No such file or "
        "directory"},
       ""},
      {"a blank kept after \"=\"", "SRCIDX = s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0=0\n",
       {"idxmerge: cannot open source index (SRCIDX) ' s.idx': No such file or directory (the "
        "path begins with a blank: write SRCIDX=path with no blank after \"=\")"},
       ""},
      {"an input that is a directory", "SRCIDX=.\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0=0\n",
       {"idxmerge: cannot open source index (SRCIDX) '.': Is a directory"}, ""},
      {"source id beyond the source index", paths + "5 = 0\n",
       {"idxmerge: destination id 0 (source id 5): the source record (bytes 60 to 71) lies "
        "beyond the end of SRCIDX 's.idx' (24 bytes)"},
       "Copying file\n"},
  };
  for (const FailureCase& c : cases) {
    WriteEarlierOutputs();
    const ProcessResult r = RunConfig(c.config);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    std::string expected_err;
    for (const std::string& line : c.messages) expected_err += line + "\n";
    EXPECT_EQ(r.err, expected_err) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    ExpectEarlierOutputsAndNoLeftovers(c.name);
  }
}

TEST_F(ToolTest, MissingConfigurationCreatesNothing) {
  const ProcessResult r = Run({"missing.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxmerge: cannot read configuration 'missing.cfg': No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(dir_.file("idx.wfg")));
  EXPECT_FALSE(file_exists(dir_.file("mul.wfg")));
}

TEST_F(ToolTest, DataBeyondTheEndOfItsFileFails) {
  // Data ending exactly at the end of the file merges; one byte more fails.
  write_file(dir_.file("d.idx"), index_bytes({{6, 2, 0}}));
  ProcessResult r = RunConfig(std::string(kPaths) + "0 = 9\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(OutputData(), "d3");

  WriteEarlierOutputs();
  write_file(dir_.file("d.idx"), index_bytes({{6, 3, 0}}));
  r = RunConfig(std::string(kPaths) + "0 = 9\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "idxmerge: destination id 0: data at offset 6, length 3 (bytes 6 to 8) lies beyond "
            "the end of DSTMUL 'd.mul' (8 bytes)\n");
  ExpectEarlierOutputsAndNoLeftovers("one byte beyond");
}

#if !defined(_WIN32)
// Windows has no FIFOs in the file system, and no permission bits.
TEST_F(ToolTest, FifoInputIsRejectedWithoutBlocking) {
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  WriteEarlierOutputs();
  const ProcessResult r =
      RunConfig("SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=fifo\n0 = 0\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxmerge: cannot open destination data file (DSTMUL) 'fifo': not a regular file\n");
  ExpectEarlierOutputsAndNoLeftovers("fifo", {"fifo"});
}

TEST_F(ToolTest, OutputsGetTheUsualFileMode) {
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(RunConfig(std::string(kPaths) + "0 = 0\n").exit_code, 0);
  struct stat st;
  ASSERT_EQ(stat(dir_.file("idx.wfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}
#endif

TEST_F(ToolTest, OutputNameTakenByADirectoryFails) {
  ASSERT_TRUE(make_directory(dir_.file("mul.wfg")));
  write_file(dir_.file("idx.wfg"), "earlier index");
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 0\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxmerge: cannot create output 'mul.wfg': a directory has that name\n");
  EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index");
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.mul", "idx.wfg",
                                                      "mul.wfg", "s.idx", "s.mul"}));
}

TEST_F(ToolTest, EarlierOutputsCanBeTheInputs) {
  // The previous result, merged again: the outputs replace the files read.
  write_file(dir_.file("idx.wfg"), read_file(dir_.file("d.idx")));
  write_file(dir_.file("mul.wfg"), read_file(dir_.file("d.mul")));
  const ProcessResult r =
      RunConfig("SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=idx.wfg\nDSTMUL=mul.wfg\n0 = 3\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(OutputIndex(), (std::vector<IndexRecord>{
                               {0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12}, {4, 2, 20}}));
  EXPECT_EQ(OutputData(), "d0d1S0");
}

TEST_F(ToolTest, TrailingPartialRecordIsIgnoredWithAWarning) {
  write_file(dir_.file("d.idx"), read_file(dir_.file("d.idx")) + "12345");
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 0\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "idxmerge: warning: DSTIDX 'd.idx' ends in 5 bytes that are not a whole record; "
            "they were ignored\n");
  EXPECT_EQ(OutputIndex().size(), 4u);
  EXPECT_EQ(read_file(dir_.file("idx.wfg")).size(), 48u);
}

TEST_F(ToolTest, EmptyDestinationIndexGivesEmptyOutputs) {
  write_file(dir_.file("d.idx"), "");
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 0\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_TRUE(file_exists(dir_.file("idx.wfg")));
  EXPECT_EQ(read_file(dir_.file("idx.wfg")), "");
  EXPECT_EQ(read_file(dir_.file("mul.wfg")), "");
}

}  // namespace
