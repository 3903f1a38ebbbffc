// idxcheck as a user runs it: a process in a fresh working directory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include "test_util.h"

namespace {

const std::string kExe = IDXCHECK_EXE;

class CheckToolTest : public ::testing::Test {
 protected:
  // A sound pair: records 0 and 2 share bytes, record 1 has no data.
  void SetUp() override {
    write_file(dir_.file("d.idx"), index_bytes({{0, 4, 9}, {kNoDataOffset, 0, 8}, {2, 4, 7}}));
    write_file(dir_.file("d.mul"), "0123456789");
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    return run_process(kExe, args, dir_.path());
  }

  // The check changes no file: the same names with the same bytes.
  void ExpectFilesUnchanged(const std::string& idx, const std::string& context) {
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"d.idx", "d.mul"})) << context;
    EXPECT_EQ(read_file(dir_.file("d.idx")), idx) << context;
    EXPECT_EQ(read_file(dir_.file("d.mul")), "0123456789") << context;
  }

  TempDir dir_;
};

// An update of the pair that a killed run left: the check names its record
// as the index was spelt, says what settles it, and changes nothing, so
// the next merge can finish it.
TEST_F(CheckToolTest, PendingUpdateIsReported) {
  write_file(dir_.file("d.idx.tmp-Ab12Cd"), "the new index");
  const std::string from = dir_.file("d.idx.tmp-Ab12Cd"), to = dir_.file("d.idx");
  const std::string record = "idxmerge update record 1\nF " + std::to_string(from.size()) + ":" +
                             from + " " + std::to_string(to.size()) + ":" + to + "\nend\n";
  write_file(dir_.file("d.idx.commit"), record);
  const std::string idx = read_file(dir_.file("d.idx"));
  for (const std::string& index : {std::string("d.idx"), std::string("./d.idx"),
                                   std::string(".//d.idx"), dir_.file("d.idx")}) {
    const ProcessResult r = Run({index, "d.mul"});
    EXPECT_EQ(r.exit_code, 1) << index;
    EXPECT_EQ(r.out, "") << index;
    EXPECT_EQ(r.err, "idxcheck: an interrupted update of this pair is pending, recorded in '" +
                         index +
                         ".commit'; the next idxmerge run that writes the pair settles it\n")
        << index;
    EXPECT_EQ(read_file(dir_.file("d.idx.commit")), record) << index;
    EXPECT_EQ(read_file(dir_.file("d.idx")), idx) << index;
  }
}

TEST_F(CheckToolTest, SoundPairPrintsTheSummaryAndExitsWithZero) {
  const ProcessResult r = Run({"d.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "records: 3 (1 without data, 2 with data)\n"
            "data file: 10 bytes, 6 used by records, 4 used by none\n"
            "overlaps: 2 records share data with another\n"
            "faults: 0\n");
  EXPECT_EQ(r.err, "");
  ExpectFilesUnchanged(read_file(dir_.file("d.idx")), "sound pair");
}

TEST_F(CheckToolTest, FaultsGoToStandardOutputAndExitWithOne) {
  const std::string idx = index_bytes({{0, 4, 9}, {8, 3, 0}}) + "xyz";
  write_file(dir_.file("d.idx"), idx);
  const ProcessResult r = Run({"d.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "fault: record 1: data at offset 8, length 3 (bytes 8 to 10) lies beyond the end of "
            "the data file (10 bytes)\n"
            "fault: the index ends in 3 bytes that are not a whole record\n"
            "records: 2 (0 without data, 2 with data)\n"
            "data file: 10 bytes, 4 used by records, 6 used by none\n"
            "overlaps: 0 records share data with another\n"
            "faults: 2\n");
  EXPECT_EQ(r.err, "");
  ExpectFilesUnchanged(idx, "faults");
}

struct SwappedCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // exactly
};

// A pair given the wrong way round is named as such, after its faults and
// summary, as the files were spelt; the status is the pair's as given. A
// damaged pair whose data file is no index is not.
TEST_F(CheckToolTest, APairGivenTheWrongWayRoundIsSaidToLookSwapped) {
  write_file(dir_.file("zeros.mul"), std::string(24, '\0'));
  write_file(dir_.file("bytes.mul"), "abcdefghijkl");
  write_file(dir_.file("broken.idx"), index_bytes({{0, 4, 9}, {8, 40, 0}}));
  const std::string swapped = "' look swapped: the other way round they are a sound pair\n";
  const SwappedCase cases[] = {
      {"swapped", {"d.mul", "d.idx"}, "idxcheck: IDX 'd.mul' and MUL 'd.idx" + swapped},
      {"swapped, spelt ./ and .//", {"./d.mul", ".//d.idx"},
       "idxcheck: IDX './d.mul' and MUL './/d.idx" + swapped},
      {"swapped, absolute", {dir_.file("d.mul"), dir_.file("d.idx")},
       "idxcheck: IDX '" + dir_.file("d.mul") + "' and MUL '" + dir_.file("d.idx") + swapped},
      {"swapped, quiet", {"-q", "d.mul", "d.idx"},
       "idxcheck: IDX 'd.mul' and MUL 'd.idx" + swapped},
      {"swapped, listed", {"-l", "d.mul", "d.idx"},
       "idxcheck: the index ends in 10 bytes that are not a whole record\n"
       "idxcheck: IDX 'd.mul' and MUL 'd.idx" + swapped},
      {"the other way round, records without data", {"d.mul", "zeros.mul"}, ""},
      {"the other way round, data bytes of whole records", {"d.mul", "bytes.mul"}, ""},
      {"a damaged pair", {"broken.idx", "d.mul"}, ""},
  };
  for (const SwappedCase& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
#if !defined(_WIN32)
  // Through a symbolic link, named as given.
  ASSERT_EQ(symlink("d.idx", dir_.file("link.idx").c_str()), 0);
  const ProcessResult r = Run({"d.mul", "link.idx"});
  EXPECT_EQ(r.err, "idxcheck: IDX 'd.mul' and MUL 'link.idx" + swapped);
  std::filesystem::remove(dir_.file("link.idx"));
#endif
  EXPECT_EQ(dir_.entries(),
            (std::vector<std::string>{"broken.idx", "bytes.mul", "d.idx", "d.mul", "zeros.mul"}));
}

TEST_F(CheckToolTest, ListPrintsOneRowPerRecordWithTheSameStatus) {
  const std::string rows =
      "id\toffset\tlength\textra\tkind\n"
      "0\t0\t4\t9\tdata\n"
      "1\t4294967295\t0\t8\tnone\n"
      "2\t2\t4\t7\tdata\n";
  for (const char* flag : {"--list", "-l"}) {
    const ProcessResult r = Run({flag, "d.idx", "d.mul"});
    EXPECT_EQ(r.exit_code, 0) << flag << "\n" << r.err;
    EXPECT_EQ(r.out, rows) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }

  write_file(dir_.file("d.idx"), index_bytes({{0, 4, 9}, {8, 3, 0}}));
  ProcessResult r = Run({"--list", "d.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "id\toffset\tlength\textra\tkind\n0\t0\t4\t9\tdata\n1\t8\t3\t0\tfault\n");

  // The partial record has no row; standard error says why the status is 1.
  write_file(dir_.file("d.idx"), index_bytes({{0, 4, 9}}) + "ab");
  r = Run({"--list", "d.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "id\toffset\tlength\textra\tkind\n0\t0\t4\t9\tdata\n");
  EXPECT_EQ(r.err, "idxcheck: the index ends in 2 bytes that are not a whole record\n");

  write_file(dir_.file("d.idx"), "");
  r = Run({"--list", "d.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "id\toffset\tlength\textra\tkind\n");
}

struct CommandLineCase {
  std::vector<std::string> args;
  std::string err;  // exactly; exit status 2, nothing on standard output
};

TEST_F(CheckToolTest, WrongCommandLinesExitWithTwo) {
  const std::string pointer = "Try 'idxcheck --help' for more information.\n";
  const std::string count = "idxcheck: expected IDX MUL, then any configurations\n" + pointer;
  const CommandLineCase cases[] = {
      {{}, count},
      {{"d.idx"}, count},
      {{"--list"}, count},
      {{"d.idx", "--list", "d.mul"}, "idxcheck: options come before IDX: '--list'\n" + pointer},
      {{"d.idx", "d.mul", "-l"}, "idxcheck: options come before IDX: '-l'\n" + pointer},
      {{"-x", "d.idx", "d.mul"}, "idxcheck: unknown option '-x'\n" + pointer},
      {{"--lisp", "d.idx", "d.mul"},
       "idxcheck: unknown option '--lisp' (did you mean '--list'?)\n" + pointer},
      {{"--", "d.idx"}, count},
      {{"--list=yes", "d.idx", "d.mul"}, "idxcheck: option '--list' takes no value\n" + pointer},
      {{"", "d.mul"}, "idxcheck: a file name cannot be empty\n" + pointer},
  };
  for (const CommandLineCase& c : cases) {
    const ProcessResult r = Run(c.args);
    std::string context;
    for (const std::string& a : c.args) context += "'" + a + "' ";
    EXPECT_EQ(r.exit_code, 2) << context;
    EXPECT_EQ(r.err, c.err) << context;
    EXPECT_EQ(r.out, "") << context;
  }
}

TEST_F(CheckToolTest, DoubleDashEndsTheOptions) {
  write_file(dir_.file("-l.idx"), read_file(dir_.file("d.idx")));
  const ProcessResult r = Run({"--", "-l.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("records: 3 ", 0), 0u) << r.out;
}

struct UnreadableCase {
  std::vector<std::string> args;
  std::string err;  // the one line on standard error
};

TEST_F(CheckToolTest, AnInputThatCannotBeOpenedIsOneLineAndExitsWithOne) {
  make_directory(dir_.file("dir"));
  const UnreadableCase cases[] = {
      {{"nope.idx", "d.mul"},
       "idxcheck: cannot open index (IDX) 'nope.idx': No such file or directory\n"},
      {{"d.idx", "nope.mul"},
       "idxcheck: cannot open data file (MUL) 'nope.mul': No such file or directory\n"},
      {{"nope.idx", "nope.mul"},
       "idxcheck: cannot open index (IDX) 'nope.idx': No such file or directory\n"},
      {{"d.idx", "dir"}, "idxcheck: cannot open data file (MUL) 'dir': Is a directory\n"},
  };
  for (const UnreadableCase& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[1];
  }
}

TEST_F(CheckToolTest, HelpAndVersion) {
  // Help also inside a cluster of short options, and shortened.
  for (const char* flag : {"--help", "-h", "-lh", "--he", "/?"}) {
    const ProcessResult r = Run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out.rfind("usage: idxcheck [OPTION]... IDX MUL [CONFIG]...\n", 0), 0u) << r.out;
    for (const char* option : {"--all", "--list", "--help", "--version", "faults: N"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(r.err, "");
  }
  const ProcessResult r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("idxcheck ", 0), 0u) << r.out;
}

// -q prints nothing on standard output; the status tells as without it,
// and a file that cannot be opened is still named on standard error.
TEST_F(CheckToolTest, QuietGivesTheStatusAlone) {
  struct QuietCase {
    const char* name;
    std::string idx;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const QuietCase cases[] = {
      {"sound pair", read_file(dir_.file("d.idx")), {"-q", "d.idx", "d.mul"}, 0, ""},
      {"long option", read_file(dir_.file("d.idx")), {"--quiet", "d.idx", "d.mul"}, 0, ""},
      {"shortened", read_file(dir_.file("d.idx")), {"--qu", "d.idx", "d.mul"}, 0, ""},
      {"with the listing", read_file(dir_.file("d.idx")), {"-ql", "d.idx", "d.mul"}, 0, ""},
      {"a record beyond", index_bytes({{8, 3, 0}}), {"-q", "d.idx", "d.mul"}, 1, ""},
      {"a partial record", index_bytes({{0, 3, 0}}) + "ab", {"-q", "d.idx", "d.mul"}, 1, ""},
      {"missing data file", read_file(dir_.file("d.idx")), {"-q", "d.idx", "nope.mul"}, 1,
       "idxcheck: cannot open data file (MUL) 'nope.mul': No such file or directory\n"},
  };
  for (const QuietCase& c : cases) {
    write_file(dir_.file("d.idx"), c.idx);
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    ExpectFilesUnchanged(c.idx, c.name);
  }
}

std::string beyond_line(std::uint32_t id) {
  return "fault: record " + std::to_string(id) +
         ": data at offset 9, length 2 (bytes 9 to 10) lies beyond the end of the data file (10 "
         "bytes)\n";
}

// The first 20 fault lines, then how many more; --all and the listing show
// every fault, and the summary counts them all either way.
TEST_F(CheckToolTest, ManyFaultsShowTheFirstTwentyUnlessAllAreAsked) {
  struct FloodCase {
    const char* name;
    std::uint32_t beyond;  // records 0.. whose data lies beyond the end
    bool partial;          // and a partial record at the end
    std::vector<std::string> options;
    std::uint32_t lines;   // fault lines printed, the partial record's last
    std::string more;      // the line after them
  };
  const FloodCase cases[] = {
      {"25 faults", 25, false, {}, 20, "fault: 5 more (--all shows them)\n"},
      {"20 faults", 20, false, {}, 20, ""},
      {"21 faults", 21, false, {}, 20, "fault: 1 more (--all shows them)\n"},
      {"the partial record among the rest", 20, true, {}, 20, "fault: 1 more (--all shows them)\n"},
      {"--all", 25, false, {"--all"}, 25, ""},
      {"-a", 25, true, {"-a"}, 26, ""},
      {"shortened", 25, false, {"--al"}, 25, ""},
  };
  for (const FloodCase& c : cases) {
    std::vector<IndexRecord> records(c.beyond, IndexRecord{9, 2, 0});
    records.push_back({0, 4, 0});
    write_file(dir_.file("d.idx"), index_bytes(records) + (c.partial ? "ab" : ""));
    std::string expected;
    for (std::uint32_t id = 0; id < c.lines && id < c.beyond; ++id) expected += beyond_line(id);
    if (c.partial && c.lines > c.beyond) {
      expected += "fault: the index ends in 2 bytes that are not a whole record\n";
    }
    const std::uint32_t faults = c.beyond + (c.partial ? 1 : 0);
    expected += c.more + "records: " + std::to_string(c.beyond + 1) + " (0 without data, " +
                std::to_string(c.beyond + 1) + " with data)\n" +
                "data file: 10 bytes, 4 used by records, 6 used by none\n"
                "overlaps: 0 records share data with another\n"
                "faults: " + std::to_string(faults) + "\n";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"d.idx", "d.mul"});
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // The listing: a row for every record, each fault among them.
  write_file(dir_.file("d.idx"), index_bytes(std::vector<IndexRecord>(25, IndexRecord{9, 2, 0})));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list", "d.idx", "d.mul"},
                                               std::vector<std::string>{"-la", "d.idx", "d.mul"}}) {
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    std::string rows = "id\toffset\tlength\textra\tkind\n";
    for (int id = 0; id < 25; ++id) rows += std::to_string(id) + "\t9\t2\t0\tfault\n";
    EXPECT_EQ(r.out, rows) << args[0];
  }
}

// Fault lines come as the index is read, in id order, across the pieces
// it is read in, then the partial record and the summary.
TEST_F(CheckToolTest, FaultLinesStreamInIdOrder) {
  const std::uint32_t count = 200000;  // more than one piece of the index
  std::vector<IndexRecord> records;
  std::string expected;
  std::uint64_t without = 0, faults = 0;
  for (std::uint32_t id = 0; id < count; ++id) {
    if (id % 4999 == 0) {
      records.push_back({9, 2, id});
      ++faults;
      expected += beyond_line(id);
    } else if (id % 3 == 0) {
      records.push_back({kNoDataOffset, 2, id});
      ++without;
    } else {
      records.push_back({id % 8, 2, id});  // bytes 0 to 8, all overlapping
    }
  }
  const std::uint64_t sound = count - without - faults;
  write_file(dir_.file("d.idx"), index_bytes(records) + "z");
  const ProcessResult r = Run({"--all", "d.idx", "d.mul"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, expected + "fault: the index ends in 1 bytes that are not a whole record\n" +
                       "records: " + std::to_string(count) + " (" + std::to_string(without) +
                       " without data, " + std::to_string(count - without) + " with data)\n" +
                       "data file: 10 bytes, 9 used by records, 1 used by none\n"
                       "overlaps: " + std::to_string(sound) +
                       " records share data with another\n"
                       "faults: " + std::to_string(faults + 1) + "\n");
  EXPECT_EQ(r.err, "");
}

#if !defined(_WIN32)
// A reader that leaves early (| head) ends the check at once and quietly:
// by SIGPIPE, or with status 141 where the parent ignored SIGPIPE. Never
// the status of a fault, nor a message.
TEST_F(CheckToolTest, AReaderThatLeavesEndsTheCheckQuietly) {
  for (const bool ignored : {false, true}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"d.idx", "d.mul"}, std::vector<std::string>{"-l", "d.idx", "d.mul"},
          std::vector<std::string>{"--help"}}) {
      ProcessOptions options;
      options.stdout_reader_gone = true;
      options.sigpipe_ignored = ignored;
      const ProcessResult r = run_process(kExe, args, dir_.path(), options);
      const std::string context = args[0] + (ignored ? ", SIGPIPE ignored" : "");
      if (ignored) {
        EXPECT_EQ(r.exit_code, 141) << context;
      } else {
        EXPECT_EQ(r.signal, SIGPIPE) << context;
      }
      EXPECT_EQ(r.err, "") << context;
    }
  }
  // A full device is a fault of the output, not a reader that left.
  ProcessOptions full;
  full.stdout_path = "/dev/full";
  const ProcessResult r = run_process(kExe, {"d.idx", "d.mul"}, dir_.path(), full);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxcheck: cannot write to standard output\n");
}

// A sparse index, its holes between and inside records, checks as the same
// bytes written out whole do.
TEST_F(CheckToolTest, SparseIndexChecksAsItsBytesWrittenOut) {
  std::string dense(std::uint64_t{12} << 20, '\0');
  const std::vector<std::uint64_t> data_at = {0, 1 << 20, (5 << 20) + 7, (12 << 20) - 12};
  for (const std::uint64_t at : data_at) {
    const std::string record = index_bytes({{2, 5, 1}, {9, 3, 2}});  // sound, then a fault
    dense.replace(at, std::min<std::uint64_t>(record.size(), dense.size() - at),
                  record.substr(0, dense.size() - at));
  }
  // Zeros past the last record with data: a hole at the end, and a
  // partial record.
  dense += std::string(12 * 1000 + 5, '\0');
  {
    std::filesystem::resize_file(dir_.file("d.idx"), 0);
    std::filesystem::resize_file(dir_.file("d.idx"), dense.size());
    std::fstream sparse(dir_.file("d.idx"), std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint64_t at : data_at) {
      sparse.seekp(static_cast<std::streamoff>(at));
      sparse.write(dense.data() + at, static_cast<std::streamsize>(
                                          std::min<std::uint64_t>(24, dense.size() - at)));
    }
  }
  write_file(dir_.file("dense.idx"), dense);
  const ProcessResult sparse = Run({"d.idx", "d.mul"});
  const ProcessResult whole = Run({"dense.idx", "d.mul"});
  EXPECT_EQ(sparse.exit_code, 1);
  EXPECT_EQ(sparse.out, whole.out);
  EXPECT_NE(sparse.out.find("fault: the index ends in 5 bytes"), std::string::npos) << sparse.out;
  EXPECT_EQ(sparse.err, "");
}

// The index cut short by another process while idxcheck reads it (held at
// its first read with strace): one line naming it, status 1.
TEST_F(CheckToolTest, AnIndexThatShrinksWhileItIsReadIsNamed) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (kBuiltWithAddressSanitizer) GTEST_SKIP() << "the sanitizer's runtime reads first";
  write_file(dir_.file("d.idx"), index_bytes(std::vector<IndexRecord>(1000, {0, 4, 0})));
  std::thread cut([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::filesystem::resize_file(dir_.file("d.idx"), 0);
  });
  const ProcessResult r = run_process(
      "/usr/bin/strace",
      {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
       "inject=pread64:delay_enter=2000000:when=1", kExe, "d.idx", "d.mul"},
      dir_.path());
  cut.join();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "idxcheck: 'd.idx' ended at byte 0 while it was read: another program changed it\n");
}

// Memory grows with the records with data only. A sparse index of empty
// records far larger than the address space allows, and an index of
// faults whose lines together outgrow it, are checked within it.
TEST_F(CheckToolTest, MemoryDoesNotGrowWithEmptyRecordsOrFaults) {
  if (kBuiltWithAddressSanitizer) GTEST_SKIP() << "address-space limits and ASan do not mix";
  const std::uint64_t sparse_records = (std::uint64_t{3} << 28) / 12;  // 768 MiB
  std::filesystem::resize_file(dir_.file("d.idx"), 0);
  std::filesystem::resize_file(dir_.file("d.idx"), sparse_records * 12);
  ProcessOptions limited;
  limited.address_space_limit = std::int64_t{128} << 20;
  limited.stdout_path = dir_.file("check.out");
  ProcessResult r = run_process(kExe, {"d.idx", "d.mul"}, dir_.path(), limited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(limited.stdout_path),
            "records: " + std::to_string(sparse_records) + " (" + std::to_string(sparse_records) +
                " without data, 0 with data)\n"
                "data file: 10 bytes, 0 used by records, 10 used by none\n"
                "overlaps: 0 records share data with another\n"
                "faults: 0\n");

  // A million faults: their lines alone would take about 130 MB.
  const std::uint32_t fault_records = 1000000;
  write_file(dir_.file("d.idx"),
             index_bytes(std::vector<IndexRecord>(fault_records, IndexRecord{8, 3, 0})));
  limited.stdout_path = "/dev/null";
  limited.address_space_limit = std::int64_t{64} << 20;
  r = run_process(kExe, {"--all", "d.idx", "d.mul"}, dir_.path(), limited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
}
#endif

}  // namespace
