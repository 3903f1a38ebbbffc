// The tool as a user runs it: a process in a fresh working directory.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "file_io.h"
#include "plan.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Given by the build. Runs change to a temporary directory before the program starts, so on POSIX
// this must be a path that holds from there.
const std::string kExe = IDXMERGE_EXE;

// UTF-8 text as UTF-16 of either byte order, behind its byte order mark.
std::string utf16_with_mark(const std::string& utf8, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  // Writes one 16-bit unit as two bytes in the chosen order; the loop below decides how many units
  // a character needs.
  auto unit = [&](std::uint32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += little_endian ? low : high;
    out += little_endian ? high : low;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    // The first byte tells how many bytes follow, and the mask then keeps its payload bits. For C3
    // A9 one byte follows, C3 & 1F is 3, and 3 << 6 | 29 gives E9. Nothing is checked, so the text
    // must be valid UTF-8.
    const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    std::uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + extra;
    if (c >= 0x10000) {
      // Characters beyond FFFF take two units. U+1F600 less 10000 is F600; its upper ten bits, 3D,
      // give D83D and its lower ten, 200, give DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// The file that a path of bytes that are not UTF-8 names: on Windows read
// in the ANSI code page, elsewhere the bytes themselves.
fs::path path_of_ansi_bytes(const std::string& bytes) {
#if defined(_WIN32)
  // One byte gives at most one wide character, so this size is enough; the resize drops what a
  // multi-byte code page leaves over.
  std::wstring wide(bytes.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                  &wide[0], static_cast<int>(wide.size())));
  return fs::path(wide);
#else
  return fs::path(bytes);
#endif
}

const char kPaths[] = "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n";

// GoogleTest makes a new object, and so a new directory, for each test. Tests that loop over cases
// call SetUp() again to restore the four input files; it does not remove outputs, backups or
// anything else that a case added.
class ToolTest : public ::testing::Test {
 protected:
  // Destination: four records "d0".."d3", record 2 empty; source: "S0" "S1".
  void SetUp() override {
    // The "xx" at offset 4 of d.mul belongs to no record, so a merge that copied the file whole
    // would show. The source index lists its data in reverse, source 0 at offset 2 and source 1 at
    // offset 0, which tells ids from positions. The last field differs in every record and shows
    // where an output record came from.
    write_file(dir_.file("d.idx"), index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                                {6, 2, 13}}));
    write_file(dir_.file("d.mul"), "d0d1xxd3");
    write_file(dir_.file("s.idx"), index_bytes({{2, 2, 20}, {0, 2, 21}}));
    write_file(dir_.file("s.mul"), "S1S0");
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    // The directory is the working directory of the run, so relative names in arguments and
    // configurations mean the files made here.
    return run_process(kExe, args, dir_.path());
  }
  ProcessResult RunConfig(const std::string& config) {
    write_file(dir_.file("c.cfg"), config);
    return Run({"c.cfg"});
  }
  std::vector<IndexRecord> OutputIndex() { return parse_index(read_file(dir_.file("idx.wfg"))); }

  // What a plain run of c.cfg writes, in a copy of the working directory.
  std::pair<std::string, std::string> PlainRunOutputs() {
    // A second directory keeps the reference run from touching the files under test. Earlier
    // outputs are not copied, and files are copied by content, so a link arrives as a plain file.
    // Call it while the inputs are still as they were, before an in-place run changes them.
    TempDir copy;
    for (const std::string& name : dir_.entries()) {
      if (name != "idx.wfg" && name != "mul.wfg") {
        write_file(copy.file(name), read_file(dir_.file(name)));
      }
    }
    const ProcessResult r = run_process(kExe, {"c.cfg"}, copy.path());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {read_file(copy.file("idx.wfg")), read_file(copy.file("mul.wfg"))};
  }
  std::string OutputData() { return read_file(dir_.file("mul.wfg")); }

  // Earlier outputs that a failed run must leave as they are.
  void WriteEarlierOutputs() {
    // Texts that no merge writes, so a replaced file differs from them whatever the failed run had
    // in hand.
    write_file(dir_.file("idx.wfg"), "earlier index");
    write_file(dir_.file("mul.wfg"), "earlier data");
  }
  void ExpectEarlierOutputsAndNoLeftovers(const std::string& context,
                                          const std::vector<std::string>& extra = {}) {
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), "earlier index") << context;
    EXPECT_EQ(read_file(dir_.file("mul.wfg")), "earlier data") << context;
    // The complete list of names, so a temporary file left behind is found as well. It includes
    // c.cfg, which the test must have written; other files of the test are passed in `extra`.
    std::vector<std::string> expected = {"c.cfg", "d.idx", "d.mul", "idx.wfg", "mul.wfg",
                                         "s.idx", "s.mul"};
    expected.insert(expected.end(), extra.begin(), extra.end());
    // The additions came at the end, while entries() is sorted.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_.entries(), expected) << context;
  }

  TempDir dir_;
};

TEST_F(ToolTest, MergesMappedRecordsFromTheSourcePair) {
  // Id lines read "source = destination": source 1 replaces record 1 and source 0 replaces record
  // 3. The data is written anew in destination order, d0, S1, nothing for record 2, S0, so record
  // 3 moves from offset 6 to 4 and the unused "xx" is gone.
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
  // All four map source 0 to 1 and source 1 to 2. They differ in letter case, line ends, ranges,
  // hexadecimal ids, comments and order. In the third SRCIDX is given three times and the last one
  // counts, as x.idx does not exist; in the fourth the id lines come before the paths.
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
  EXPECT_NE(r.err.find("c.cfg:6: source id \"a\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("c.cfg:8: destination id \"b\""), std::string::npos) << r.err;
  // The good line between the bad ones was carried out: record 0 now holds source 1, known by its
  // 21.
  EXPECT_EQ(OutputIndex()[0], (IndexRecord{0, 2, 21}));
}

TEST_F(ToolTest, IdsReadFromPartOfTheirTextMergeWithAWarning) {
  // The first line has the letter O after the 1. Read as 1 and 3, the ids give the mapping of the
  // first merge test, so the same index and data are expected.
  const ProcessResult r = RunConfig(std::string(kPaths) + "1O = 1\n0 = 3 4\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_EQ(r.err,
            "idxmerge: warning: c.cfg:5: '1O' read as id 1; the text after the number is ignored\n"
            "idxmerge: warning: c.cfg:6: '3 4' read as id 3; the text after the number is "
            "ignored\n");
  EXPECT_EQ(OutputIndex(), (std::vector<IndexRecord>{
                               {0, 2, 10}, {2, 2, 21}, {kNoDataOffset, 0, 12}, {4, 2, 20}}));
  EXPECT_EQ(OutputData(), "d0S1S0");
}

// Id lines that change nothing are told through the same cap as the
// configuration's other lines: the first ten messages, then a count, and
// --strict refuses them all the same.
TEST_F(ToolTest, IdLinesThatChangeNothingAreToldTenAtATime) {
  // d.idx has 4 records: every line but the first two maps beyond its end.
  std::string config = std::string(kPaths) + "1O = 1\n0 = 0\n";
  for (int id = 100; id < 5100; ++id) config += "0 = " + std::to_string(id) + "\n";
  write_file(dir_.file("c.cfg"), config);
  const std::string shown =
      "c.cfg:5: '1O' read as id 1; the text after the number is ignored\n";
  std::string idle;
  for (int line = 7; line < 16; ++line) {
    idle += "c.cfg:" + std::to_string(line) + ": changes nothing for destination id " +
            std::to_string(line + 93) +
            " (at or beyond the end of the destination index, which has 4 records)\n";
  }
  const std::string more = "idxmerge: c.cfg: 4,991 more id lines change nothing\n";
  auto as_warnings = [](const std::string& lines) {
    std::string out;
    for (std::string::size_type at = 0, end; (end = lines.find('\n', at)) != std::string::npos;
         at = end + 1) {
      out += "idxmerge: warning: " + lines.substr(at, end + 1 - at);
    }
    return out;
  };
  ProcessResult r = Run({"c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_EQ(r.err, as_warnings(shown + idle) + more);
  std::remove(dir_.file("idx.wfg").c_str());
  std::remove(dir_.file("mul.wfg").c_str());
  r = Run({"--strict", "c.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  std::string strict;
  for (std::string::size_type at = 0, end; (end = (shown + idle).find('\n', at)) != std::string::npos;
       at = end + 1) {
    strict += "idxmerge: " + (shown + idle).substr(at, end + 1 - at);
  }
  EXPECT_EQ(r.err, strict + more +
                       "idxmerge: --strict: the findings above are errors; nothing was written\n");
  EXPECT_FALSE(file_exists(dir_.file("idx.wfg")));
}

// Lines that map every id again change nothing: the first mapping of each
// id still counts, and the messages name the lines that mapped it first.
// (What reading such a configuration costs is measured in bench/config.py.)
TEST_F(ToolTest, LinesMappingEveryIdAgainChangeNothing) {
  std::string config = std::string(kPaths) + "1 = 0\n0 = 1\n0 = 2\n0 = 3\n";
  for (int i = 0; i < 20000; ++i) config += "0-65535 = 0\n";
  write_file(dir_.file("c.cfg"), config);
  const ProcessResult r = Run({"c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_EQ(OutputData(), "S1S0S0S0");
  EXPECT_EQ(r.err.rfind("idxmerge: warning: c.cfg:10: changes nothing for destination id 0 "
                        "(already mapped by line 5; the first mapping counts), destination id 1 "
                        "(already mapped by line 6; ",
                        0),
            0u)
      << r.err.substr(0, 500);
  const std::string end =
      "idxmerge: c.cfg: 19,989 more lines rejected or ignored; is this a configuration file?\n"
      "idxmerge: c.cfg: 1 more id line changes nothing\n";
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), end.size())), end);
}

// The last two fields are opposites in the cases below: a rejected line is reported without the
// word "warning" even when the merge goes on, and only such a line prints on standard output.
struct StrictCase {
  const char* name;
  std::string id_lines;     // after kPaths
  std::string index_tail;   // appended to d.idx
  std::string message;      // after "idxmerge: " (and "warning: " without --strict)
  bool is_warning;
  bool rejected;            // "Error converting id number" on standard output
};

// Each kind of warning, and a rejected line: without --strict the merge
// goes on as ever; with it the same message is an error, and nothing is
// written, in a merge, a dry run and in place.
TEST_F(ToolTest, StrictMakesEveryWarningAndRejectedLineAnError) {
  const std::string stop =
      "idxmerge: --strict: the findings above are errors; nothing was written\n";
  // Every case leaves source 0 mapped to 1 as the one change that counts, so one expected result,
  // "d0S0d3", serves them all.
  const StrictCase cases[] = {
      {"a rejected line", "0 = 1\nx = 1\n", "",
       "c.cfg:6: source id \"x\" is not a number from 0 to 65535; line ignored: x = 1", false,
       true},
      {"a misspelled key", "0 = 1\nSRCINDEX=s.idx\n", "",
       "c.cfg:6: key \"SRCINDEX\" is not one of SRCIDX, SRCMUL, DSTIDX, DSTMUL (the nearest is "
       "SRCIDX); line ignored: SRCINDEX=s.idx",
       false, true},
      {"text after a number", "0 = 1O\n", "",
       "c.cfg:5: '1O' read as id 1; the text after the number is ignored", true, false},
      {"text before a second 0x", "0x0x0 = 1\n", "",
       "c.cfg:5: '0x0x0' read as id 0; the text before \"0x\" is ignored", true, false},
      {"a line whose ids were mapped before", "0 = 1\n1 = 1\n", "",
       "c.cfg:6: changes nothing for destination id 1 (already mapped by line 5; the first "
       "mapping counts)",
       true, false},
      {"an id beyond the end", "0 = 1\n0 = 9\n", "",
       "c.cfg:6: changes nothing for destination id 9 (at or beyond the end of the destination "
       "index, which has 4 records)",
       true, false},
      {"a line without one \"=\"", "0 = 1\n2 3\n", "",
       "c.cfg:6: no \"=\" in the line: it is neither a path line (KEY=path) nor an id line "
       "(S = D); line ignored: 2 3",
       true, false},
      {"a line with two \"=\"", "0 = 1\n4 == 5\n", "",
       "c.cfg:6: 2 \"=\" in the line: it is neither a path line (KEY=path) nor an id line "
       "(S = D); line ignored: 4 == 5",
       true, false},
      {"a partial record at the end of DSTIDX", "0 = 1\n", "12345",
       "DSTIDX 'd.idx' ends in 5 bytes that are not a whole record; they were ignored", true,
       false},
  };
  for (const StrictCase& c : cases) {
    // Restores d.idx, to which the case before may have added its tail.
    SetUp();
    write_file(dir_.file("d.idx"), read_file(dir_.file("d.idx")) + c.index_tail);
    write_file(dir_.file("c.cfg"), std::string(kPaths) + c.id_lines);
    const std::string rejected_out = c.rejected ? "Error converting id number\n" : "";
    const std::string error = "idxmerge: " + c.message + "\n";

    ProcessResult r = Run({"c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    // Without --strict a warning carries its word and a rejected line does not. With --strict,
    // further down, both are expected in the same plain form.
    EXPECT_EQ(r.err, c.is_warning ? "idxmerge: warning: " + c.message + "\n" : error) << c.name;
    EXPECT_EQ(r.out, rejected_out + "Copying file\n") << c.name;
    EXPECT_EQ(read_file(dir_.file("mul.wfg")), "d0S0d3") << c.name;
    // The outputs are removed before the strict runs, so that a file written by one of those
    // appears as a new entry.
    std::remove(dir_.file("idx.wfg").c_str());
    std::remove(dir_.file("mul.wfg").c_str());

    // Read with the tail in place, since that is what the in-place run must leave behind.
    const std::string index = read_file(dir_.file("d.idx"));
    const std::vector<std::string> before = dir_.entries();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--strict", "c.cfg"}, {"--strict", "-n", "c.cfg"},
             {"--strict", "--in-place=.bak", "c.cfg"}}) {
      r = Run(args);
      const std::string context = std::string(c.name) + ", " + args[1];
      EXPECT_EQ(r.exit_code, 1) << context;
      // Exactly the finding and the closing line: --strict must neither drop the message nor go on
      // to complain about something else.
      EXPECT_EQ(r.err, error + stop) << context;
      EXPECT_EQ(r.out, rejected_out) << context;
      EXPECT_EQ(dir_.entries(), before) << context;
      EXPECT_EQ(read_file(dir_.file("d.idx")), index) << context;
    }
  }
  // A configuration without a finding merges under --strict as ever.
  SetUp();
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 1 // fine\n\n   \n");
  ASSERT_EQ(r.exit_code, 0);
  const std::string plain = OutputData();
  // Without this the data of the plain run would still be there, and the comparison below would
  // hold even if the strict run wrote nothing.
  std::remove(dir_.file("mul.wfg").c_str());
  const ProcessResult strict = Run({"--strict", "c.cfg"});
  EXPECT_EQ(strict.exit_code, 0) << strict.err;
  EXPECT_EQ(strict.err, "");
  EXPECT_EQ(strict.out, "Copying file\n");
  EXPECT_EQ(OutputData(), plain);
}

// Every finding is told before --strict refuses, whichever check finds it:
// the configuration's lines as they are read, then the id lines that the
// size of DSTIDX leaves idle and a partial record at its end, then the one
// line that stops the run, with nothing written, in every mode.
TEST_F(ToolTest, StrictTellsEveryFindingBeforeItStops) {
  write_file(dir_.file("d.idx"), read_file(dir_.file("d.idx")) + "12345");
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1O\n0 = 5000\nfoo\n");
  // DSTIDX as the run names it.
  const auto findings = [](const std::string& dstidx) {
    return "idxmerge: c.cfg:5: '1O' read as id 1; the text after the number is ignored\n"
           "idxmerge: c.cfg:7: no \"=\" in the line: it is neither a path line (KEY=path) nor an "
           "id line (S = D); line ignored: foo\n"
           "idxmerge: c.cfg:6: changes nothing for destination id 5000 (at or beyond the end of "
           "the destination index, which has 4 records)\n"
           "idxmerge: DSTIDX '" + dstidx + "' ends in 5 bytes that are not a whole record; they "
           "were ignored\n"
           "idxmerge: --strict: the findings above are errors; nothing was written\n";
  };
  struct Mode {
    std::vector<std::string> args;
    // Messages name DSTIDX as the run was given it: from the configuration it is d.idx, from the
    // operands whatever spelling was typed.
    std::string dstidx;
  };
  const Mode modes[] = {
      {{"--strict", "c.cfg"}, "d.idx"},
      {{"--strict", "-n", "c.cfg"}, "d.idx"},
      {{"--strict", "--in-place=.bak", "c.cfg"}, "d.idx"},
      {{"--strict", "--append", "c.cfg"}, "d.idx"},
      {{"--strict", "-n", "--append", "c.cfg"}, "d.idx"},
      {{"--strict", "-o", "out", "c.cfg", "./d.idx", dir_.file("d.mul")}, "./d.idx"},
      {{"--strict", "--append", "c.cfg", dir_.file("d.idx"), ".//d.mul"}, dir_.file("d.idx")},
  };
  ASSERT_TRUE(make_directory(dir_.file("out")));
  write_file(dir_.file("out/idx.wfg"), "earlier");
  // Holds names and contents below the directory, so it also catches a change to the earlier
  // output in "out", which a list of the top entries would miss.
  const Snapshot before = snapshot(dir_.path());
  for (const Mode& mode : modes) {
    const ProcessResult r = Run(mode.args);
    std::string context;
    for (const std::string& arg : mode.args) context += arg + " ";
    EXPECT_EQ(r.exit_code, 1) << context;
    EXPECT_EQ(r.err, findings(mode.dstidx)) << context;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_EQ(snapshot(dir_.path()), before) << context;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, end;
  // Only text that ends in LF becomes a line; a rest after the last LF is dropped, so "a\nb" gives
  // one line. The counts of lines below therefore also show that the last message was ended
  // properly.
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool has_control_bytes(const std::string& text) {
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    // LF and tab are let through, while CR counts as a control byte. Bytes from 0x80 up pass as
    // well, since a message may hold names in any encoding.
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7F) return true;
  }
  return false;
}

// Text with control bytes here and there that no configuration holds:
// standard output keeps its line per rejected line; standard error shows
// the first ten messages, escaped, and counts the rest.
TEST_F(ToolTest, AFileOfOddLinesGetsAShortAnswer) {
  // Each odd line follows a line of blanks, which is never told of, so that
  // control bytes stay fewer than one in twenty.
  const std::string blanks(60, ' ');
  std::string junk;
  for (int i = 1; i <= 300; ++i) {
    junk += blanks + "\n";
    if (i % 2) {
      junk += "\x1b]0;t\x07j" + std::to_string(i) + "\r = \x1b[2Jq\n";  // rejected
    } else {
      junk += "\x02\x03\xff\xfe" + std::to_string(i) + "\x1b[2J\x7f\n";  // no "="
    }
  }
  write_file(dir_.file("junk.cfg"), junk);
  ProcessResult r = Run({"junk.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  std::string expected_out;
  for (int i = 0; i < 150; ++i) expected_out += "Error converting id number\n";
  EXPECT_EQ(r.out, expected_out);
  std::vector<std::string> err = lines_of(r.err);
  ASSERT_EQ(err.size(), 12u) << r.err;
  EXPECT_EQ(err[0], "idxmerge: junk.cfg:2: destination id \"\\x1B[2Jq\" is not a number from 0 "
                    "to 65535; line ignored: \\x1B]0;t\\x07j1\\r = \\x1B[2Jq");
#if defined(_WIN32)
  // Not UTF-8: read in the ANSI code page, held as UTF-8.
  const std::string high_bytes = "\xC3\xBF\xC3\xBE";
#else
  const std::string high_bytes = "\xff\xfe";
#endif
  EXPECT_EQ(err[1], "idxmerge: warning: junk.cfg:4: no \"=\" in the line: it is neither a path "
                    "line (KEY=path) nor an id line (S = D); line ignored: \\x02\\x03" +
                        high_bytes + "2\\x1B[2J\\x7F");
  EXPECT_EQ(err[10], "idxmerge: junk.cfg: 290 more lines rejected or ignored; is this a "
                     "configuration file?");
  EXPECT_EQ(err[11], "idxmerge: junk.cfg: no id line maps an id; nothing to merge");
  EXPECT_FALSE(has_control_bytes(r.err)) << r.err;
}

// A data file named by mistake, however it is spelt or handed over, is
// refused in one line before any of its lines is taken: no "Error
// converting id number", nothing written.
TEST_F(ToolTest, AFileThatIsNotTextIsRefusedInOneLine) {
  std::mt19937 rng(5);
  std::string data(200000, '\0');
  for (char& c : data) c = static_cast<char>(rng() & 0xFF);
  write_file(dir_.file("big.mul"), data);
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "0 = 0\n");
  std::size_t controls = 0;
  for (std::size_t i = 0; i < 65536; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    controls += b <= 8 || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
  }
  WriteEarlierOutputs();
  std::vector<std::string> spellings = {"big.mul", "./big.mul", ".//big.mul",
                                        dir_.file("big.mul")};
#if !defined(_WIN32)
  ASSERT_EQ(symlink("big.mul", dir_.file("link.mul").c_str()), 0);
  spellings.push_back("link.mul");
#endif
  for (const std::string& config : spellings) {
    for (const char* mode : {"", "--strict", "-n", "--append"}) {
      std::vector<std::string> args = {config, "d.idx", "d.mul"};
      if (*mode) args.insert(args.begin(), mode);
      const ProcessResult r = Run(args);
      const std::string context = config + " " + mode;
      EXPECT_EQ(r.exit_code, 1) << context;
      EXPECT_EQ(r.out, "") << context;
      EXPECT_EQ(r.err, "idxmerge: " + config + " is not text (" + group_digits(controls) +
                           " of its first 65,536 bytes are control characters), so it is not a "
                           "configuration\n")
          << context;
    }
  }
#if !defined(_WIN32)
  std::remove(dir_.file("link.mul").c_str());
  // Through a pipe, however the pipe hands the bytes over.
  const ProcessResult piped = run_process(
      "/bin/sh", {"-c", "cat big.mul | '" + kExe + "' /dev/stdin"}, dir_.path());
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "idxmerge: /dev/stdin is not text (" + group_digits(controls) +
                           " of its first 65,536 bytes are control characters), so it is not a "
                           "configuration\n");
#endif
  ExpectEarlierOutputsAndNoLeftovers("not text", {"big.mul"});
}

// A data file without line ends, named as the configuration however the
// user spells it: its one line is quoted by its first 80 bytes, escaped,
// and its length, not as megabytes of text.
TEST_F(ToolTest, ALineOfMegabytesIsQuotedByItsStart) {
  // 40 bytes, one of them a control byte: text, if not a configuration.
  const std::string piece = "\x1b[2Jdata files of the archive, in full: ";
  ASSERT_EQ(piece.size(), 40u);
  std::string data;
  while (data.size() < 1234567) data += piece;
  data.resize(1234567);
  write_file(dir_.file("big.mul"), data);
  std::string shown;
  for (int i = 0; i < 2; ++i) shown += "\\x1B[2Jdata files of the archive, in full: ";
  std::vector<std::string> spellings = {"big.mul", "./big.mul", ".//big.mul", dir_.file("big.mul")};
#if !defined(_WIN32)
  ASSERT_EQ(symlink("big.mul", dir_.file("link.mul").c_str()), 0);
  spellings.push_back("link.mul");
#endif
  for (const std::string& config : spellings) {
    const ProcessResult r = Run({config});
    EXPECT_EQ(r.exit_code, 1) << config;
    EXPECT_EQ(r.out, "") << config;
    EXPECT_EQ(r.err, "idxmerge: warning: " + config +
                         ":1: no \"=\" in the line: it is neither a path line (KEY=path) nor an "
                         "id line (S = D); line ignored: " + shown +
                         "... (a line of 1,234,567 bytes)\nidxmerge: " + config +
                         ": no id line maps an id; nothing to merge\n")
        << config;
  }
  // A rejected line is quoted so too, in its reason and as the line.
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 1\n" + data + "= 1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Error converting id number\nCopying file\n");
  EXPECT_EQ(r.err, "idxmerge: c.cfg:6: source id \"" + shown +
                       "...\" is not a number from 0 to 65535; line ignored: " + shown +
                       "... (a line of 1,234,570 bytes)\n");
}

// A configuration saved as UTF-16 without a byte order mark, which read as
// bytes would end each line at its first NUL, is refused in one line that
// says how to save it, before any line is taken: also a short one, also
// under --strict, and nothing is written.
TEST_F(ToolTest, UnmarkedUtf16IsRefusedInOneLine) {
  const std::string text = std::string(kPaths) + "0 = 1\r\n1 = 0\r\n";
  const std::string refusal =
      "idxmerge: c.cfg looks like UTF-16 without a byte order mark, which cannot be read; save "
      "it as UTF-8, or as UTF-16 with a byte order mark\n";
  WriteEarlierOutputs();
  for (const std::string& bytes : {unmarked_utf16(text, false), unmarked_utf16(text, true),
                                   unmarked_utf16("0 = 1", false)}) {
    write_file(dir_.file("c.cfg"), bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"c.cfg"}, std::vector<std::string>{"--strict", "c.cfg"}}) {
      const ProcessResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.err, refusal) << args[0];
      EXPECT_EQ(r.out, "") << args[0];
      ExpectEarlierOutputsAndNoLeftovers("UTF-16 " + args[0]);
    }
  }
  // With a byte order mark it is read.
  write_file(dir_.file("c.cfg"), "\xFF\xFE" + unmarked_utf16(text, false));
  std::remove(dir_.file("idx.wfg").c_str());
  std::remove(dir_.file("mul.wfg").c_str());
  const ProcessResult r = Run({"--strict", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(OutputData(), "S1S0d3");
}

// Many per-line messages: the count groups its digits.
TEST_F(ToolTest, TheCountOfHiddenMessagesGroupsItsDigits) {
  std::string text = std::string(kPaths) + "0 = 1\n";
  for (int i = 0; i < 1234; ++i) text += "0 = 1\n";
  const ProcessResult r = RunConfig(text);
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_EQ(err.size(), 11u) << r.err;
  EXPECT_EQ(err[0], "idxmerge: warning: c.cfg:6: changes nothing for destination id 1 (already "
                    "mapped by line 5; the first mapping counts)");
  EXPECT_EQ(err[10], "idxmerge: c.cfg: 1,224 more lines rejected or ignored; is this a "
                     "configuration file?");
  EXPECT_EQ(OutputData(), "d0S0d3");
}

// The count is of lines: one line with three messages past the first ten
// counts once. Ten messages alone need no count.
TEST_F(ToolTest, TheCountOfHiddenMessagesCountsLines) {
  // These lines are 5 to 14 and use up the ten messages that are shown, so what follows them is
  // only counted.
  std::string ten_dropped;
  for (int i = 0; i < 10; ++i) ten_dropped += "2 3\n";
  const std::pair<std::string, std::string> cases[] = {
      {ten_dropped + "0O-1O = 1O\n", "idxmerge: c.cfg: 1 more line rejected or ignored; is this a "
                                      "configuration file?"},
      {ten_dropped + "0O-1O = 1O\nx = 1\n",
       "idxmerge: c.cfg: 2 more lines rejected or ignored; is this a configuration file?"},
      {ten_dropped + "0 = 1\n", "idxmerge: warning: c.cfg:14: no \"=\" in the line: it is "
                                 "neither a path line (KEY=path) nor an id line (S = D); line "
                                 "ignored: 2 3"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunConfig(std::string(kPaths) + c.first);
    EXPECT_EQ(r.exit_code, 0) << c.first;
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty()) << c.first;
    EXPECT_EQ(err.back(), c.second) << c.first;
    // Ten messages, and one line more where something is counted.
    EXPECT_EQ(err.size(), c.second.find("more line") != std::string::npos ? 11u : 10u) << r.err;
  }
}

struct CommandLineCase {
  std::vector<std::string> args;
  std::string err;  // exactly; exit status 2, nothing written
};

TEST_F(ToolTest, WrongCommandLinesExitWithTwo) {
  const std::string pointer = "Try 'idxmerge --help' for more information.\n";
  auto no_config = [&](const std::string& given) {
    return "No configuration file specified\nidxmerge: " + given +
           " given; expected CONFIG, or CONFIG... DSTIDX DSTMUL\n" + pointer;
  };
  const std::string suffix_hint =
      "idxmerge: '.bak' names no file; did you mean --in-place=.bak? (SUFFIX follows \"=\")\n";
  const CommandLineCase cases[] = {
      {{}, no_config("no operand")},
      {{"a.cfg", "b.cfg"}, no_config("2 operands")},
      {{"-n"}, no_config("no operand")},
      {{"--"}, no_config("no operand")},
      {{"c.cfg", "", "d.mul"}, "idxmerge: DSTIDX is an empty path\n" + pointer},
      {{"c.cfg", "d.idx", ""}, "idxmerge: DSTMUL is an empty path\n" + pointer},
      // A suffix written apart from a bare --in-place.
      {{"--in-place", ".bak", "c.cfg"},
       "No configuration file specified\nidxmerge: 2 operands given; expected CONFIG, or "
       "CONFIG... DSTIDX DSTMUL\n" + suffix_hint + pointer},
      {{"--in-place", ".bak", "c.cfg", "d.idx", "d.mul"}, suffix_hint + pointer},
      {{"--in-place", ".bak", "d.idx", "d.mul"}, suffix_hint + pointer},
      {{"--in-place", "~old", "c.cfg"},
       "No configuration file specified\nidxmerge: 2 operands given; expected CONFIG, or "
       "CONFIG... DSTIDX DSTMUL\nidxmerge: '~old' names no file; did you mean --in-place=~old? (SUFFIX "
       "follows \"=\")\n" + pointer},
      // A word with a directory in it is a path, never taken for a suffix.
      {{"--in-place", "../p1/patch.cfg", "d.idx"}, no_config("2 operands")},
      {{"--repack", "d.idx"},
       "idxmerge: --repack takes two operands, IDX and MUL; 1 given\n" + pointer},
      {{"--repack", "c.cfg", "d.idx", "d.mul"},
       "idxmerge: --repack takes two operands, IDX and MUL; 3 given\n" + pointer},
      {{"c.cfg", "-n"}, "idxmerge: options come before CONFIG: '-n'\n" + pointer},
      {{"-v", "c.cfg", "--sync"},
       "idxmerge: options come before CONFIG: '--sync'\n" + pointer},
      {{"-x", "c.cfg"}, "idxmerge: unknown option '-x'\n" + pointer},
      {{"--dryrun", "c.cfg"},
       "idxmerge: unknown option '--dryrun' (did you mean '--dry-run'?)\n" + pointer},
      {{"--apend", "c.cfg"},
       "idxmerge: unknown option '--apend' (did you mean '--append'?)\n" + pointer},
      {{"--ver", "c.cfg"},
       "idxmerge: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n" +
           pointer},
      {{"--no-progress-bar", "c.cfg"},
       "idxmerge: unknown option '--no-progress-bar'\n" + pointer},
      {{"-nx", "c.cfg"}, "idxmerge: unknown option '-x'\n" + pointer},
      {{"--sync=yes", "c.cfg"}, "idxmerge: option '--sync' takes no value\n" + pointer},
      {{"-no"}, "idxmerge: option '-o' needs a directory\n" + pointer},
      {{"-n", "-o"}, "idxmerge: option '-o' needs a directory\n" + pointer},
  };
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "0 = 0\n");
  for (const CommandLineCase& c : cases) {
    const ProcessResult r = Run(c.args);
    std::string context;
    for (const std::string& a : c.args) context += a + " ";
    EXPECT_EQ(r.exit_code, 2) << context;
    EXPECT_EQ(r.err, c.err) << context;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_FALSE(file_exists(dir_.file("idx.wfg"))) << context;
    EXPECT_FALSE(file_exists(dir_.file("mul.wfg"))) << context;
  }
}

// Short options combine as GNU tools take them; one that takes a value
// takes the rest of its word or the next argument.
TEST_F(ToolTest, CombinedShortOptions) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "0 = 1\n");
  ASSERT_TRUE(make_directory(dir_.file("out")));
  // Record 0 keeps 2 bytes, record 1 takes the 2 of source 0, record 2 is empty and record 3 keeps
  // 2: 6 bytes of data in all.
  const std::string plan = "replace 1 with source 0 (2 bytes)\n4 records, 1 replaced, 6 bytes of data\n";
  ProcessResult r = Run({"-nv", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, plan);
  EXPECT_FALSE(file_exists(dir_.file("idx.wfg")));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-vo", "out", "c.cfg"}, {"-voout", "c.cfg"}, {"-v", "-oout", "c.cfg"}}) {
    // Removes the data that the previous form wrote, so that the comparison below tests this one.
    // On the first turn there is nothing to remove, which is no error.
    std::filesystem::remove(dir_.file("out/mul.wfg"));
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, "Copying file\n" + plan) << args[0];
    EXPECT_EQ(read_file(dir_.file("out/mul.wfg")), "d0S0d3") << args[0];
  }
  // With an output directory nothing goes to the working directory, in any of the three forms.
  EXPECT_FALSE(file_exists(dir_.file("mul.wfg")));
}

// Long options shortened to a prefix that no other shares run as written
// whole.
TEST_F(ToolTest, ShortenedLongOptions) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "0 = 1\n");
  const std::string plan = "replace 1 with source 0 (2 bytes)\n4 records, 1 replaced, 6 bytes of data\n";
  struct ShortenedCase {
    std::vector<std::string> args;
    std::string out;
  };
  // "--verb" is long enough to leave --version aside, which "--ver" is not. The output is the plan
  // alone in each case, as a dry run prints it with or without --verbose and does not say "Copying
  // file".
  const ShortenedCase cases[] = {
      {{"--dry", "c.cfg"}, plan},
      {{"--d", "--verb", "c.cfg"}, plan},
      {{"--dry-run", "--no-p", "c.cfg"}, plan},
  };
  for (const ShortenedCase& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_FALSE(file_exists(dir_.file("idx.wfg"))) << c.args[0];
  }
  // "--in" is --in-place alone, "--sy" --sync.
  const ProcessResult r = Run({"--in", "--sy", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  // The destination itself changed, which shows that "--in" was carried out and not merely
  // accepted.
  EXPECT_EQ(read_file(dir_.file("d.mul")), "d0S0d3");
  EXPECT_FALSE(file_exists(dir_.file("idx.wfg")));
}

TEST_F(ToolTest, DoubleDashEndsTheOptions) {
  // A name that begins like the option -n; without "--" in front of it the argument would be read
  // as options.
  write_file(dir_.file("-n.cfg"), std::string(kPaths) + "0 = 1\n");
  ProcessResult r = Run({"--dry-run", "--", "-n.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "replace 1 with source 0 (2 bytes)\n4 records, 1 replaced, 6 bytes of data\n");
  EXPECT_FALSE(file_exists(dir_.file("idx.wfg")));

  // Without --dry-run the file must merge: had "-n.cfg" been taken for -n as well, nothing would
  // be written.
  r = Run({"--", "-n.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_EQ(OutputData(), "d0S0d3");
}

TEST_F(ToolTest, HelpAndVersion) {
  // Help also inside a cluster of short options, and shortened.
  for (const char* flag : {"--help", "-h", "-nh", "--he", "/?"}) {
    const ProcessResult r = Run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out.rfind("usage: idxmerge [OPTION]... CONFIG [DSTIDX DSTMUL]\n", 0), 0u)
        << r.out;
    for (const char* option : {"--dry-run", "--verbose", "--strict", "--help", "--version",
                               "--force", "idxdiff", "idxcheck"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // A patch's check reads only the records it replaces, and the help
    // claims no more than that.
    EXPECT_NE(r.out.find("the other records are not compared"), std::string::npos) << r.out;
    // The one option that cannot be shortened says so in its entry.
    const std::string::size_type force = r.out.find("\n  --force ");
    EXPECT_LT(r.out.find("must be written whole (it cannot be shortened)", force),
              r.out.find("\n  -h, --help"))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  const ProcessResult r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("idxmerge ", 0), 0u) << r.out;
}

struct FailureCase {
  const char* name;
  std::string config;
  // Compared as the whole of standard error, so a message too many fails just as a missing one
  // does.
  std::vector<std::string> messages;  // every line of standard error, in order
  std::string out;
};

TEST_F(ToolTest, FailuresExitWithOneAndLeaveEarlierOutputs) {
  const std::string paths = kPaths;
  // "Copying file" is expected only in the last case, where the run fails once the merge is under
  // way; the others stop before it. There the source index has two records of 12 bytes, 24 in all,
  // and record 5 would be bytes 60 to 71.
  const FailureCase cases[] = {
      {"no id line", paths,
       {"idxmerge: c.cfg: no id line maps an id; nothing to merge"}, ""},
      {"only rejected id lines", paths + "x = 1\n",
       {"idxmerge: c.cfg:5: source id \"x\" is not a number from 0 to 65535; line ignored: x = 1",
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
  // A dry run fails in the same way, with the same messages, but never
  // says "Copying file".
  for (const FailureCase& c : cases) {
    for (const bool dry_run : {false, true}) {
      const std::string context = std::string(c.name) + (dry_run ? ", dry run" : "");
      // Written again before each run, so that one run's damage cannot hide or cause that of the
      // next.
      WriteEarlierOutputs();
      write_file(dir_.file("c.cfg"), c.config);
      const ProcessResult r = dry_run ? Run({"-n", "c.cfg"}) : Run({"c.cfg"});
      EXPECT_EQ(r.exit_code, 1) << context;
      std::string expected_err;
      for (const std::string& line : c.messages) expected_err += line + "\n";
      EXPECT_EQ(r.err, expected_err) << context;
      std::string expected_out = c.out;
      // "Copying file\n" has 13 characters; they are cut from the end of the expected text, and
      // lines about rejected ids before them stay.
      if (dry_run && expected_out.size() >= 13 &&
          expected_out.compare(expected_out.size() - 13, 13, "Copying file\n") == 0) {
        expected_out.resize(expected_out.size() - 13);
      }
      EXPECT_EQ(r.out, expected_out) << context;
      ExpectEarlierOutputsAndNoLeftovers(context);
    }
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
  // Data ending exactly at the end of the file merges; one byte more fails,
  // in a dry run as in a merge. The id line maps an id beyond the end.
  const std::string warning =
      "idxmerge: warning: c.cfg:5: changes nothing for destination id 9 (at or beyond the end "
      "of the destination index, which has 1 records)\n";
  // The data file has 8 bytes. Offset 6 with length 2 takes bytes 6 and 7, the last ones there
  // are. The line "0 = 9" is needed because a configuration that maps nothing is refused before
  // any data is read.
  write_file(dir_.file("d.idx"), index_bytes({{6, 2, 0}}));
  ProcessResult r = RunConfig(std::string(kPaths) + "0 = 9\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(OutputData(), "d3");

  // One byte more asks for byte 8, just past the end. The record is not replaced by the merge, so
  // this also shows that kept records are checked.
  write_file(dir_.file("d.idx"), index_bytes({{6, 3, 0}}));
  for (const bool dry_run : {false, true}) {
    WriteEarlierOutputs();
    r = dry_run ? Run({"--dry-run", "c.cfg"}) : Run({"c.cfg"});
    EXPECT_EQ(r.exit_code, 1) << dry_run;
    // The warning comes first: the id line is judged from the size of the index, before the data
    // of record 0 is looked at.
    EXPECT_EQ(r.err, warning +
                         "idxmerge: destination id 0: data at offset 6, length 3 (bytes 6 to 8) "
                         "lies beyond the end of DSTMUL 'd.mul' (8 bytes)\n")
        << dry_run;
    EXPECT_EQ(r.out, dry_run ? "" : "Copying file\n");
    ExpectEarlierOutputsAndNoLeftovers("one byte beyond");
  }
}

struct PlanCase {
  const char* name;
  std::string id_lines;
  std::string plan;
  std::vector<std::string> warnings;  // after "idxmerge: warning: c.cfg:"
  bool large_destination;  // 65,536 empty records before the four usual ones
};

// A dry run prints the plan and writes nothing; a verbose merge prints the
// same plan after "Copying file"; a plain merge prints what it always did.
// All three give the same warnings.
TEST_F(ToolTest, DryRunVerboseAndPlainRunsAgree) {
  const std::string beyond4 = "(at or beyond the end of the destination index, which has 4 records)";
  // Records join into one line of the plan when source and destination ids both go up by one. In
  // the wrapping range source 0 goes to 65535 and source 1 to 0, as ids have 16 bits. With 65,536
  // empty records in front there are 65,540, and the data is two source records and d0, d1, d3: 10
  // bytes.
  const PlanCase cases[] = {
      {"single ids", "0 = 1\n1 = 3\n",
       "replace 1 with source 0 (2 bytes)\nreplace 3 with source 1 (2 bytes)\n"
       "4 records, 2 replaced, 6 bytes of data\n",
       {}, false},
      {"a range, and single ids that continue it", "0 = 0\n1 = 1\n",
       "replace 0-1 with source 0-1 (2 records, 4 bytes)\n4 records, 2 replaced, 6 bytes of data\n",
       {}, false},
      {"a record with data replaces an empty one", "1 = 2\n",
       "replace 2 with source 1 (2 bytes)\n4 records, 1 replaced, 8 bytes of data\n", {}, false},
      {"duplicates and ids beyond the end", "0 = 1\n1 = 1\n0-1 = 0\n0-1 = 3\n0 = 9\n",
       // Destination ids 0 and 1 both take source 0: no run.
       "replace 0 with source 0 (2 bytes)\nreplace 1 with source 0 (2 bytes)\n"
       "replace 3 with source 0 (2 bytes)\n4 records, 3 replaced, 6 bytes of data\n",
       {"6: changes nothing for destination id 1 (already mapped by line 5; the first mapping "
        "counts)",
        "7: changes nothing for destination id 1 (already mapped by line 5; the first mapping "
        "counts)",
        "8: changes nothing for destination id 4 " + beyond4,
        "9: changes nothing for destination id 9 " + beyond4},
       false},
      {"a range that wraps, past the end", "0-1 = 65535\n",
       "replace 0 with source 1 (2 bytes)\n4 records, 1 replaced, 6 bytes of data\n",
       {"5: changes nothing for destination id 65535 " + beyond4}, false},
      {"a range that wraps, inside", "0-1 = 65535\n",
       "replace 0 with source 1 (2 bytes)\nreplace 65535 with source 0 (2 bytes)\n"
       "65540 records, 2 replaced, 10 bytes of data\n",
       {}, true},
  };
  for (const PlanCase& c : cases) {
    SetUp();
    if (c.large_destination) {
      // Puts the four usual records behind the empty ones, at ids 65536 to 65539. They keep their
      // offsets, so d.mul needs no change.
      std::vector<IndexRecord> records(65536, IndexRecord{kNoDataOffset, 0, 0});
      for (const IndexRecord& r : parse_index(read_file(dir_.file("d.idx")))) records.push_back(r);
      write_file(dir_.file("d.idx"), index_bytes(records));
    }
    std::string warnings;
    for (const std::string& w : c.warnings) warnings += "idxmerge: warning: c.cfg:" + w + "\n";
    write_file(dir_.file("c.cfg"), std::string(kPaths) + c.id_lines);

    ProcessResult r = Run({"--dry-run", "c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.plan) << c.name;
    EXPECT_EQ(r.err, warnings) << c.name;
    EXPECT_FALSE(file_exists(dir_.file("idx.wfg"))) << c.name;
    EXPECT_FALSE(file_exists(dir_.file("mul.wfg"))) << c.name;
    // Five entries are the four inputs and c.cfg. The two checks above look for the final names;
    // this one also finds a temporary left behind.
    EXPECT_EQ(dir_.entries().size(), 5u) << c.name << ": a dry run wrote a file";

    r = Run({"-v", "c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "Copying file\n" + c.plan) << c.name;
    EXPECT_EQ(r.err, warnings) << c.name;
    // Kept from the verbose run, so that the plain run that follows can be compared with it byte
    // for byte.
    const std::string index = read_file(dir_.file("idx.wfg"));
    const std::string data = OutputData();

    r = Run({"c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "Copying file\n") << c.name;
    EXPECT_EQ(r.err, warnings) << c.name;
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), index) << c.name;
    EXPECT_EQ(OutputData(), data) << c.name;
    // The next case begins with a dry run and checks that no output exists.
    std::remove(dir_.file("idx.wfg").c_str());
    std::remove(dir_.file("mul.wfg").c_str());
  }
}

TEST_F(ToolTest, DryRunLeavesEarlierOutputs) {
  WriteEarlierOutputs();
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 1\n");
  ASSERT_EQ(r.exit_code, 0);
  // The merge before this replaced the earlier files, which shows that the configuration does
  // write outputs. They are put back so that the dry run has something to leave alone.
  WriteEarlierOutputs();
  EXPECT_EQ(Run({"-n", "c.cfg"}).exit_code, 0);
  ExpectEarlierOutputsAndNoLeftovers("dry run");
}

#if defined(__linux__)
// Files cannot be created in /proc, even by root: a dry run finds out as the
// merge would, and says the same.
TEST_F(ToolTest, DryRunFailsWhereTheMergeCannotCreateItsOutputs) {
  // The first case fails on the output directory, the second on the place of the destination pair,
  // as an in-place update writes beside the files it replaces.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {std::string(kPaths) + "0 = 1\n", {"-o", "/proc"}},
      {"SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=/proc/version\nDSTMUL=/proc/cmdline\n0 = 1\n",
       {"--in-place"}},
  };
  for (const auto& c : cases) {
    write_file(dir_.file("c.cfg"), c.first);
    const std::vector<std::string> before = dir_.entries();
    std::vector<std::string> args = c.second;
    args.push_back("c.cfg");
    const ProcessResult merge = Run(args);
    // The option goes in front because options must come before the configuration.
    args.insert(args.begin(), "-n");
    const ProcessResult dry = Run(args);
    EXPECT_EQ(merge.exit_code, 1) << c.second[0];
    EXPECT_EQ(dry.exit_code, 1) << c.second[0];
    EXPECT_NE(dry.err.find("idxmerge: cannot create a temporary for '/proc/"), std::string::npos)
        << dry.err;
    // Equality also means that the message holds no random part of a temporary name, which would
    // differ between two runs.
    EXPECT_EQ(dry.err, merge.err);
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(dir_.entries(), before) << c.second[0];
  }
}
#endif

#if !defined(_WIN32)
// Windows has no FIFOs in the file system, and no permission bits.
TEST_F(ToolTest, FifoInputIsRejectedWithoutBlocking) {
  // Opening a FIFO for reading normally waits for a writer, and there is none. A program that did
  // so would hang this test instead of failing it.
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  WriteEarlierOutputs();
  const ProcessResult r =
      RunConfig("SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=fifo\n0 = 0\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxmerge: cannot open destination data file (DSTMUL) 'fifo': not a regular file\n");
  ExpectEarlierOutputsAndNoLeftovers("fifo", {"fifo"});
}

TEST_F(ToolTest, OutputsGetTheUsualFileMode) {
  // The mask can be read only by setting it, so it is set to something and put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(RunConfig(std::string(kPaths) + "0 = 0\n").exit_code, 0);
  struct stat st;
  ASSERT_EQ(stat(dir_.file("idx.wfg").c_str(), &st), 0);
  // With a mask of 022 this is 0644. Files created private for safe writing, with 0600, would fail
  // here if the program did not widen them.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}
#endif

TEST_F(ToolTest, OutputNameTakenByADirectoryFails) {
  // The second of the two outputs is the one in the way. The index must still be the earlier one
  // afterwards, for a new index beside old data would be a broken pair.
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
  // Record 3 took source 0, and the unused "xx" of the earlier data went with the rewrite.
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
  // Four records of 12 bytes: the 5 loose bytes are not carried over to the new index.
  EXPECT_EQ(read_file(dir_.file("idx.wfg")).size(), 48u);
}

TEST_F(ToolTest, EmptyDestinationIndexGivesEmptyOutputs) {
  write_file(dir_.file("d.idx"), "");
  const ProcessResult r = RunConfig(std::string(kPaths) + "0 = 0\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  // Asked separately, since read_file gives an empty string for a missing file too.
  EXPECT_TRUE(file_exists(dir_.file("idx.wfg")));
  EXPECT_EQ(read_file(dir_.file("idx.wfg")), "");
  EXPECT_EQ(read_file(dir_.file("mul.wfg")), "");
}

TEST_F(ToolTest, OutputDirectoryReceivesTheOutputs) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n0 = 3\n");
  // Taken before the output directory exists, from a run that writes into its own working
  // directory.
  const auto expected = PlainRunOutputs();
  ASSERT_TRUE(make_directory(dir_.file("out")));
  const std::vector<std::string> spellings[] = {
      {"-o", "out", "c.cfg"}, {"--output-dir", "out/", "c.cfg"}, {"--output-dir=out", "c.cfg"}};
  for (const std::vector<std::string>& args : spellings) {
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << r.err;
    EXPECT_EQ(r.out, "Copying file\n");
    EXPECT_EQ(read_file(dir_.file("out/idx.wfg")), expected.first) << args[0];
    EXPECT_EQ(read_file(dir_.file("out/mul.wfg")), expected.second) << args[0];
    // The list has no idx.wfg or mul.wfg, so nothing was written beside the inputs on the way.
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.mul", "out", "s.idx",
                                                        "s.mul"}))
        << args[0];
    // Both outputs are removed, so that the next spelling has to write its own.
    std::remove(dir_.file("out/idx.wfg").c_str());
    std::remove(dir_.file("out/mul.wfg").c_str());
  }
}

TEST_F(ToolTest, OutputDirectoryMustExistBeforeAnythingIsRead) {
  write_file(dir_.file("file"), "x");
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "idxmerge: output directory 'nope': No such file or directory\n"},
      {"file", "idxmerge: output directory 'file': Not a directory\n"},
  };
  for (const auto& c : cases) {
    // The configuration does not exist either: the directory is told first.
    const ProcessResult r = Run({"-o", c.first, "missing.cfg"});
    EXPECT_EQ(r.exit_code, 1) << c.first;
    // Only the message about the directory is expected. One about missing.cfg would mean that the
    // configuration was read first.
    EXPECT_EQ(r.err, c.second);
    EXPECT_EQ(r.out, "");
  }
}

struct InPlaceCase {
  const char* name;
  std::string option;
  // Text that is not the earlier destination, so a backup that was not replaced can be told from a
  // new one.
  std::string earlier_backup;  // written beforehand as d.idx.bak and d.mul.bak, when not empty
  bool backups;
};

// The merge replaces the destination pair itself; with a suffix the earlier
// files are kept beside it, replacing older backups of that name.
TEST_F(ToolTest, InPlaceReplacesTheDestinationPair) {
  const InPlaceCase cases[] = {
      {"no backup", "--in-place", "", false},
      {"backups", "--in-place=.bak", "", true},
      {"backups replace older ones", "--in-place=.bak", "older", true},
  };
  for (const InPlaceCase& c : cases) {
    SetUp();
    // SetUp() restores the inputs but leaves the backups that the case before made; they have to
    // go for the list of entries to be right.
    std::remove(dir_.file("d.idx.bak").c_str());
    std::remove(dir_.file("d.mul.bak").c_str());
    write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n0 = 3\n");
    // The reference must be computed before the in-place run, which changes the files it is
    // computed from.
    const auto expected = PlainRunOutputs();
    const std::string earlier_index = read_file(dir_.file("d.idx"));
    const std::string earlier_data = read_file(dir_.file("d.mul"));
    std::vector<std::string> entries = {"c.cfg", "d.idx", "d.mul", "s.idx", "s.mul"};
    if (!c.earlier_backup.empty()) {
      write_file(dir_.file("d.idx.bak"), c.earlier_backup);
      write_file(dir_.file("d.mul.bak"), c.earlier_backup);
    }
    if (c.backups || !c.earlier_backup.empty()) {
      // Puts the names where sorting has them. The second position, 4, already counts the entry
      // inserted at 2: c.cfg, d.idx, d.idx.bak, d.mul, d.mul.bak.
      entries.insert(entries.begin() + 2, "d.idx.bak");
      entries.insert(entries.begin() + 4, "d.mul.bak");
    }
    const ProcessResult r = Run({c.option, "c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "Copying file\n") << c.name;
    EXPECT_EQ(read_file(dir_.file("d.idx")), expected.first) << c.name;
    EXPECT_EQ(read_file(dir_.file("d.mul")), expected.second) << c.name;
    EXPECT_EQ(dir_.entries(), entries) << c.name;
    if (c.backups) {
      // The backup holds the pair as it was just before this run, also where an older backup had
      // the name.
      EXPECT_EQ(read_file(dir_.file("d.idx.bak")), earlier_index) << c.name;
      EXPECT_EQ(read_file(dir_.file("d.mul.bak")), earlier_data) << c.name;
    }
  }
}

// DSTIDX DSTMUL on the command line take the place of the configuration's
// pair in every mode; the other paths of a configuration made by hand keep
// their meaning, relative to the working directory.
TEST_F(ToolTest, DestinationOperandsTakeThePlaceOfTheConfigurationsPair) {
  struct OperandCase {
    const char* name;
    std::vector<std::string> options;
    const char* out;
    // Null for the dry run, which has no result to read; the test then checks that the pair is
    // unchanged.
    const char* written_index;  // where the merge is found
    const char* written_data;
  };
  const OperandCase cases[] = {
      {"working directory", {}, "Copying file\n", "idx.wfg", "mul.wfg"},
      {"output directory", {"-o", "out"}, "Copying file\n", "out/idx.wfg", "out/mul.wfg"},
      {"in place", {"--in-place"}, "Copying file\n", "o.idx", "o.mul"},
      {"dry run", {"-n"},
       "replace 1 with source 1 (2 bytes)\nreplace 3 with source 0 (2 bytes)\n"
       "4 records, 2 replaced, 6 bytes of data\n",
       nullptr, nullptr},
  };
  for (const OperandCase& c : cases) {
    // A directory of its own for each mode, so that the in-place case cannot change the inputs of
    // the next.
    TempDir dir;
    ASSERT_TRUE(make_directory(dir.file("out")));
    for (const char* name : {"s.idx", "s.mul"}) write_file(dir.file(name), read_file(dir_.file(name)));
    // The configuration names a pair that does not exist; the operands name
    // the real one.
    write_file(dir.file("o.idx"), read_file(dir_.file("d.idx")));
    write_file(dir.file("o.mul"), read_file(dir_.file("d.mul")));
    write_file(dir.file("c.cfg"),
               "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=gone.idx\nDSTMUL=gone.mul\n1 = 1\n0 = 3\n");
    // The reference merges the same records under their usual names, from a configuration that
    // does name an existing pair.
    write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n0 = 3\n");
    const auto expected = PlainRunOutputs();
    std::vector<std::string> args = c.options;
    for (const char* operand : {"c.cfg", "o.idx", "o.mul"}) args.push_back(operand);
    const ProcessResult r = run_process(kExe, args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.written_index) {
      EXPECT_EQ(read_file(dir.file(c.written_index)), expected.first) << c.name;
      EXPECT_EQ(read_file(dir.file(c.written_data)), expected.second) << c.name;
    } else {
      EXPECT_EQ(read_file(dir.file("o.idx")), read_file(dir_.file("d.idx"))) << c.name;
      EXPECT_FALSE(file_exists(dir.file("idx.wfg"))) << c.name;
    }
  }
}

TEST_F(ToolTest, InPlaceWithTheSourcePairAsTheDestinationPair) {
  // Source and destination are the same files: record 0 is copied to 1 and record 3 to 2. The run
  // has to go on reading d.mul until all is written elsewhere; data overwritten on the way would
  // come back in the later copies.
  write_file(dir_.file("c.cfg"), "SRCIDX=d.idx\nSRCMUL=d.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0 = 1\n3 = 2\n");
  const auto expected = PlainRunOutputs();
  const ProcessResult r = Run({"--in-place", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("d.idx")), expected.first);
  EXPECT_EQ(read_file(dir_.file("d.mul")), expected.second);
  // The expected bytes are also written out, as the reference comes from the same program and
  // could share its mistake.
  EXPECT_EQ(read_file(dir_.file("d.mul")), "d0d0d3d3");
}

TEST_F(ToolTest, InPlaceFailingPartWayChangesNothing) {
  // Destination record 3 points beyond its data file: the merge fails after
  // writing part of the pair.
  write_file(dir_.file("d.idx"), index_bytes({{0, 2, 10}, {2, 2, 11}, {kNoDataOffset, 0, 12},
                                              {6, 9, 13}}));
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "0 = 1\n");
  const std::string earlier_index = read_file(dir_.file("d.idx"));
  const std::string earlier_data = read_file(dir_.file("d.mul"));
  const ProcessResult r = Run({"--in-place=.bak", "c.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  // Record 3 asks for bytes 6 to 14 of a file of 8. Records 0 to 2 come first in the output, so
  // part of the new pair exists when this is found.
  EXPECT_NE(r.err.find("destination id 3: data at offset 6, length 9"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir_.file("d.idx")), earlier_index);
  EXPECT_EQ(read_file(dir_.file("d.mul")), earlier_data);
  // No d.idx.bak and no temporary: the backup is not made before the new pair is complete, or is
  // taken back.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.mul", "s.idx", "s.mul"}));
}

TEST_F(ToolTest, RefusedInPlaceCombinations) {
  // An older backup that must survive each refusal; a run that made its backup before checking the
  // names would replace it.
  write_file(dir_.file("d.idx.bak"), "older");
  ASSERT_TRUE(make_directory(dir_.file("out")));
  const std::string earlier_index = read_file(dir_.file("d.idx"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string err;
  };
  const Case cases[] = {
      {"with an output directory", {"--in-place", "-o", "out", "c.cfg"}, kPaths,
       "idxmerge: --in-place and --output-dir cannot be used together\nTry 'idxmerge --help' "
       "for more information.\n"},
      {"one file for both", {"--in-place", "c.cfg"},
       "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=./d.idx\n",
       "idxmerge: --in-place: DSTIDX 'd.idx' and DSTMUL './d.idx' name the same file\n"},
      {"a backup that is the other file", {"--in-place=.bak", "c.cfg"},
       "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.idx.bak\n",
       "idxmerge: --in-place=.bak: the backup 'd.idx.bak' would replace 'd.idx.bak', one of the "
       "destination pair\n"},
      // The same file by another spelling: names are compared as files.
      {"a backup that is the other file, spelt otherwise", {"--in-place=.bak", "c.cfg"},
       "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=./d.idx.bak\n",
       "idxmerge: --in-place=.bak: the backup 'd.idx.bak' would replace './d.idx.bak', one of the "
       "destination pair\n"},
      {"a backup named as the update's own files", {"--in-place=.commit", "c.cfg"}, kPaths,
       "idxmerge: --in-place=.commit: the backup 'd.idx.commit' would take a name of the kind the "
       "update uses for its own files\n"},
#if defined(_WIN32)
      {"a backup that is the other file in other case", {"--in-place=.bak", "c.cfg"},
       "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=D.IDX.BAK\n",
       "idxmerge: --in-place=.bak: the backup 'd.idx.bak' would replace 'D.IDX.BAK', one of the "
       "destination pair\n"},
#endif
  };
  for (const Case& c : cases) {
    write_file(dir_.file("c.cfg"), c.config + "0 = 1\n");
    const ProcessResult r = Run(c.args);
    // Status 2, as for a wrong command line, though most of these cases show only once the
    // configuration has been read.
    EXPECT_EQ(r.exit_code, 2) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(read_file(dir_.file("d.idx")), earlier_index) << c.name;
    EXPECT_EQ(read_file(dir_.file("d.idx.bak")), "older") << c.name;
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.idx.bak", "d.mul",
                                                        "out", "s.idx", "s.mul"}))
        << c.name;
  }
}

// The new files keep what the files they replace had: the permission bits
// on POSIX, the attributes (read-only included) on Windows, where a
// read-only destination is replaced as on POSIX.
TEST_F(ToolTest, InPlaceKeepsTheModeOfTheReplacedFiles) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n");
  // Before the attributes change, while the files can be copied freely.
  const auto expected = PlainRunOutputs();
#if defined(_WIN32)
  for (const char* name : {"d.idx", "d.mul"}) {
    ASSERT_TRUE(SetFileAttributesA(dir_.file(name).c_str(), FILE_ATTRIBUTE_READONLY));
  }
#else
  // Two modes that differ from each other and from the usual 0644, so the check fails both for a
  // file with default permissions and for a pair whose modes were exchanged.
  ASSERT_EQ(chmod(dir_.file("d.idx").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.file("d.mul").c_str(), 0640), 0);
#endif
  const ProcessResult r = Run({"--in-place=.bak", "c.cfg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("d.idx")), expected.first);
  EXPECT_EQ(read_file(dir_.file("d.mul")), expected.second);
#if defined(_WIN32)
  for (const char* name : {"d.idx", "d.mul", "d.idx.bak", "d.mul.bak"}) {
    const DWORD attributes = GetFileAttributesA(dir_.file(name).c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << name;
    SetFileAttributesA(dir_.file(name).c_str(), FILE_ATTRIBUTE_NORMAL);  // for the clean-up
  }
#else
  for (const auto& c : {std::make_pair("d.idx", 0600), std::make_pair("d.mul", 0640)}) {
    struct stat st;
    ASSERT_EQ(stat(dir_.file(c.first).c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so one added by mistake would show too.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.second)) << c.first;
  }
#endif
}

#if !defined(_WIN32)
// Windows (and Wine) make symbolic links only with a privilege that tests
// do not have.
TEST_F(ToolTest, InPlaceThroughSymbolicLinksReplacesTheirFiles) {
  ASSERT_TRUE(make_directory(dir_.file("real")));
  for (const char* name : {"d.idx", "d.mul"}) {
    // The real files move to a subdirectory and links take their old names, so the configuration
    // still says d.idx and d.mul.
    ASSERT_EQ(rename(dir_.file(name).c_str(), (dir_.file("real/") + name).c_str()), 0);
    ASSERT_EQ(symlink((std::string("real/") + name).c_str(), dir_.file(name).c_str()), 0);
  }
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n");
  const auto expected = PlainRunOutputs();
  const std::string earlier_index = read_file(dir_.file("d.idx"));
  const ProcessResult r = Run({"--in-place=~", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a file.
  ASSERT_EQ(lstat(dir_.file("d.idx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  EXPECT_EQ(read_file(dir_.file("real/d.idx")), expected.first);
  EXPECT_EQ(read_file(dir_.file("real/d.mul")), expected.second);
  // The backup stands beside the link, under the name the configuration uses, not in the directory
  // of the real file.
  EXPECT_EQ(read_file(dir_.file("d.idx~")), earlier_index);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"c.cfg", "d.idx", "d.idx~", "d.mul",
                                                      "d.mul~", "real", "s.idx", "s.mul"}));
}
#endif

// Where the flushes are watched and made to fail: fault_test (POSIX). Here
// --sync runs on every platform, in place and into a directory.
TEST_F(ToolTest, SyncGivesTheSameOutputs) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n0 = 3\n");
  const auto expected = PlainRunOutputs();
  ASSERT_TRUE(make_directory(dir_.file("out")));
  // This run comes first because it leaves the destination pair alone; the in-place run after it
  // still starts from the files the reference was made from.
  ProcessResult r = Run({"--sync", "-o", "out", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir_.file("out/idx.wfg")), expected.first);
  EXPECT_EQ(read_file(dir_.file("out/mul.wfg")), expected.second);
  r = Run({"--sync", "--in-place=.bak", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("d.mul")), expected.second);
}

TEST_F(ToolTest, ProgressOnlyWhenAskedOrOnATerminal) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n");
  ProcessResult r = Run({"--progress", "c.cfg"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Copying file\n");
  // Only the start of the line is compared, since what follows can vary. Six bytes of data and
  // four records round to 0.0 MiB.
  EXPECT_EQ(r.err.rfind("idxmerge: 100% of 4 records, 0.0 MiB written", 0), 0u) << r.err;
  // Updates that overwrite one line do not count here; the line is ended once.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-progress", "c.cfg"},
        std::vector<std::string>{"--progress", "--no-progress", "c.cfg"},
        std::vector<std::string>{"c.cfg"}}) {
    // Standard error is a file in these runs, not a terminal, so the last case shows the default.
    // Where both options are given the later one counts.
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Copying file\n");
    EXPECT_EQ(r.err, "") << args[0];
  }
}

// A directory under the test's own, `length` characters long or a little
// longer, made of names of 40 characters.
std::string deep_directory(const std::string& base, std::size_t length) {
  // Each step adds a slash and 40 characters, so the result passes `length` by 40 at most. Single
  // names stay far below the limit that file systems put on one name; only the whole path is long.
  std::string deep = base;
  while (deep.size() < length) deep += "/" + std::string(40, 'd');
  return deep;
}

// Paths beyond Windows' old limit of 260 characters: the inputs, the output
// directory and the outputs; at the first length only the temporaries pass
// the limit, their final names stay below it.
TEST_F(ToolTest, PathsOfAnyLength) {
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "1 = 1\n0 = 3\n");
  const auto expected = PlainRunOutputs();
  for (const std::size_t length : {245u, 400u}) {
    const std::string deep = deep_directory(dir_.path(), length);
    // The path is handled as fs::path from here on, so that the test's own file access does not
    // depend on narrow-character calls with a short limit.
    fs::create_directories(fs::u8path(deep));
    for (const char* name : {"s.idx", "s.mul", "d.idx", "d.mul"}) {
      std::ofstream(fs::u8path(deep + "/" + name), std::ios::binary) << read_file(dir_.file(name));
    }
    write_file(dir_.file("c.cfg"), "SRCIDX=" + deep + "/s.idx\nSRCMUL=" + deep + "/s.mul\nDSTIDX=" +
                                       deep + "/d.idx\nDSTMUL=" + deep + "/d.mul\n1 = 1\n0 = 3\n");
    // The dry run comes first, while the outputs do not exist, and has to accept the long paths
    // just as the merge does.
    ProcessResult r = Run({"-n", "-o", deep, "c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << length << ": " << r.err;
    r = Run({"-o", deep, "c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << length << ": " << r.err;
    EXPECT_EQ(r.err, "");
    std::ifstream index(fs::u8path(deep + "/idx.wfg"), std::ios::binary);
    std::ifstream data(fs::u8path(deep + "/mul.wfg"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(index), {}), expected.first) << length;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), expected.second) << length;
  }
}

struct EncodingCase {
  const char* name;
  // May hold NULs and bytes that are not UTF-8, so it is written in binary and never treated as
  // text here.
  std::string config;  // the bytes of the file
  fs::path directory;  // where its paths lead
};

// The same configuration in the encodings Windows editors and shells write,
// naming inputs in a folder with an accent and a blank: each merges exactly
// as its ASCII form does on the inputs beside it.
TEST_F(ToolTest, ConfigurationsInEveryEncodingMergeAlike) {
  const std::string ids = "1 = 1\r\n0 = 3\r\n";
  // The plain ASCII form on the inputs beside it gives the result that all encodings are measured
  // by.
  ASSERT_EQ(RunConfig(std::string(kPaths) + ids).exit_code, 0);
  const std::string index = read_file(dir_.file("idx.wfg"));
  const std::string data = OutputData();

  auto paths = [](const std::string& folder, bool quoted) {
    const std::string q = quoted ? "\"" : "";
    std::string text;
    for (const char* key : {"SRCIDX", "SRCMUL", "DSTIDX", "DSTMUL"}) {
      const std::string file = std::string(key[0] == 'S' ? "s" : "d") + (key[3] == 'I' ? ".idx" : ".mul");
      text += std::string(key) + "=" + q + folder + "/" + file + q + "\r\n";
    }
    return text;
  };
  // The same folder name in two encodings: the last letter is C3 A9 in UTF-8 and the single byte
  // E9 in Windows-1252.
  const std::string utf8 = "my caf\xC3\xA9";
  const std::string cp1252 = "my caf\xE9";
  const EncodingCase cases[] = {
      {"UTF-8", paths(utf8, false) + ids, fs::u8path(utf8)},
      {"UTF-8 with a byte order mark, quoted", "\xEF\xBB\xBF" + paths(utf8, true) + ids,
       fs::u8path(utf8)},
      {"UTF-16LE with a byte order mark", utf16_with_mark(paths(utf8, false) + ids, true),
       fs::u8path(utf8)},
      {"UTF-16BE with a byte order mark, quoted", utf16_with_mark(paths(utf8, true) + ids, false),
       fs::u8path(utf8)},
      {"Windows-1252", paths(cp1252, false) + ids, path_of_ansi_bytes(cp1252)},
  };
  for (const EncodingCase& c : cases) {
    // The first four cases share one folder. On Linux the Windows-1252 case gets another, whose
    // name holds the byte E9 itself, because there the bytes of a path are used as written.
    const fs::path folder = fs::path(dir_.path()) / c.directory;
    fs::create_directories(folder);
    for (const char* name : {"s.idx", "s.mul", "d.idx", "d.mul"}) {
      fs::remove(folder / name);  // MinGW's copy_file cannot overwrite
      fs::copy_file(fs::path(dir_.file(name)), folder / name);
    }
    // Removed so that the result below was written by this case and not by the one before.
    std::remove(dir_.file("idx.wfg").c_str());
    std::remove(dir_.file("mul.wfg").c_str());
    write_file(dir_.file("c.cfg"), c.config);
    const ProcessResult r = Run({"c.cfg"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, "Copying file\n") << c.name;
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), index) << c.name;
    EXPECT_EQ(OutputData(), data) << c.name;
  }

  // A message names such a path as the configuration wrote it.
  write_file(dir_.file("c.cfg"),
             utf16_with_mark(paths(utf8, true) + "SRCIDX=" + utf8 + "/nope.idx\r\n" + ids, true));
  const ProcessResult r = Run({"c.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "idxmerge: cannot open source index (SRCIDX) '" + utf8 +
                       "/nope.idx': No such file or directory\n");
}

// A configuration whose name has characters of no one code page (Greek and
// Cyrillic), given on the command line.
TEST_F(ToolTest, ConfigurationNameOfAnyCharacters) {
  const std::string name = "\xCE\xB1\xCE\xB2-\xD0\xB6.cfg";  // "αβ-ж.cfg" in UTF-8
  {
    // The inner block ends the stream's life, which flushes and closes the file before the program
    // reads it.
    std::ofstream out(fs::path(dir_.path()) / fs::u8path(name), std::ios::binary);
    out << kPaths << "1 = 1\n";
  }
  const ProcessResult r = Run({name});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Record 1 holds source 1, known by its 21, so the configuration was really found and read.
  EXPECT_EQ(OutputIndex()[1], (IndexRecord{2, 2, 21}));
}

// One message joins the configuration's name from the command line (Greek
// letters, UTF-8 inside the program) with text of a Windows-1252
// configuration: each part shows its own characters. On Linux both are the
// bytes as written.
TEST_F(ToolTest, MessagesShowEachPartInItsOwnCharacters) {
  const std::string name = "\xCE\xB1\xCE\xB2.cfg";  // "αβ.cfg" in UTF-8
  {
    std::ofstream out(fs::path(dir_.path()) / fs::u8path(name), std::ios::binary);
    out << "SRCIDX=caf\xE9/s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n1\xE9 = 1\n";
  }
  // On Linux this is the byte string unchanged. On Windows the byte E9 is read in the ANSI code
  // page and given back as UTF-8, as the program shows it.
  const std::string cafe = path_of_ansi_bytes("caf\xE9").u8string();
  const ProcessResult r = Run({name});
  EXPECT_EQ(r.exit_code, 1);
  // substr(3) leaves what follows "caf": the accented letter alone, one byte on Linux and two on
  // Windows. It is the text that stood after the 1 in the id line.
  EXPECT_EQ(r.err, "idxmerge: warning: " + name + ":5: '1" + cafe.substr(3) +
                       "' read as id 1; the text after the number is ignored\n"
                       "idxmerge: cannot open source index (SRCIDX) '" + cafe +
                       "/s.idx': No such file or directory\n");
}

#if defined(_WIN32)
// A backup name is a Windows-1252 path of the configuration with a suffix
// from the command line: together they name the file of those characters,
// here DSTMUL, which the merge therefore refuses to replace.
TEST_F(ToolTest, BackupNameOfAWindows1252PathAndASuffixOfAnyCharacters) {
  // The two names differ by a blankless ending in which E4 is the Windows-1252 form of the letter
  // that the command line gives as C3 A4. The program has to see both as one name.
  const std::string index = "caf\xE9.idx", data = "caf\xE9.idx.\xE4";
  fs::copy_file(fs::path(dir_.file("d.idx")), fs::path(dir_.path()) / path_of_ansi_bytes(index));
  fs::copy_file(fs::path(dir_.file("d.mul")), fs::path(dir_.path()) / path_of_ansi_bytes(data));
  write_file(dir_.file("c.cfg"),
             "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=" + index + "\nDSTMUL=" + data + "\n0 = 1\n");
  const ProcessResult r = Run({"--in-place=.\xC3\xA4", "c.cfg"});  // ".ä" in UTF-8
  const std::string shown_data = path_of_ansi_bytes(data).u8string();
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err, "idxmerge: --in-place=.\xC3\xA4: the backup '" + shown_data +
                       "' would replace '" + shown_data + "', one of the destination pair\n");
  // The refusal must leave the data file as it was.
  std::ifstream kept(fs::path(dir_.path()) / path_of_ansi_bytes(data), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), read_file(dir_.file("d.mul")));
}
#endif

// The text of a guard beside `beside` that points to the record `record`,
// with the paths made absolute as a run writes them.
std::string guard_text(const std::string& beside, const std::string& record) {
  // Each path is preceded by its length in bytes, as in "N 10:/tmp/d.idx", so the lengths must be
  // taken after the paths are made absolute.
  const std::string n = absolute_path(beside), g = absolute_path(record);
  return "idxmerge update record 2\nN " + std::to_string(n.size()) + ":" + n + "\nG " +
         std::to_string(g.size()) + ":" + g + "\nend\n";
}

// A guard points to the record of an update. One that points to itself, or
// a ring of them, is followed by no program (which went round until the
// stack ran out) nor removed as stale: every run stops at it, naming it,
// and leaves every file as it is.
TEST_F(ToolTest, GuardsThatPointToGuardsStopEveryRun) {
  const std::string idx_record = dir_.file("d.idx.commit"), mul_record = dir_.file("d.mul.commit");
  struct Guards {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    const char* points_to;  // as the message says
  };
  const char kItself[] = "is a guard that points to itself, not to the record of an update";
  // The second case spells its own name with "/./" in the middle, so comparing the texts of the
  // two paths would not find the loop. The third needs two steps to come back to the start.
  const Guards guards[] = {
      {"a guard of itself", {{"d.idx.commit", guard_text(dir_.file("d.idx"), idx_record)}},
       kItself},
      {"a guard of itself through another spelling",
       {{"d.mul.commit", guard_text(dir_.file("d.mul"), dir_.path() + "/./d.mul.commit")}},
       kItself},
      {"two guards of each other",
       {{"d.idx.commit", guard_text(dir_.file("d.idx"), mul_record)},
        {"d.mul.commit", guard_text(dir_.file("d.mul"), idx_record)}},
       ", which is a guard too, not to the record of an update"},
  };
  struct Program {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
  };
  // Three programs and their modes read the same pair, with or without writing. Those that only
  // read must stop as well, since a guard says that the pair may be half updated.
  const Program programs[] = {
      {"idxcheck", IDXCHECK_EXE, {"d.idx", "d.mul"}},
      {"idxcheck, the pair spelt ./", IDXCHECK_EXE, {"./d.idx", "./d.mul"}},
      {"idxmerge -n", kExe, {"-n", "c.cfg"}},
      {"idxmerge", kExe, {"c.cfg"}},
      {"idxmerge -o DIR", kExe, {"-o", "out", "c.cfg"}},
      {"idxmerge --in-place", kExe, {"--in-place", "c.cfg"}},
      {"idxmerge --append", kExe, {"--append", "c.cfg"}},
      {"idxdiff -n", IDXDIFF_EXE, {"-n", "d.idx", "d.mul", "s.idx", "s.mul"}},
      {"idxdiff", IDXDIFF_EXE, {"d.idx", "d.mul", "s.idx", "s.mul"}},
  };
  write_file(dir_.file("c.cfg"), std::string(kPaths) + "0 = 1\n");
  ASSERT_TRUE(make_directory(dir_.file("out")));
  for (const Guards& g : guards) {
    for (const auto& file : g.files) write_file(dir_.file(file.first), file.second);
    const std::vector<std::string> before = dir_.entries();
    for (const Program& program : programs) {
      const std::string context = std::string(g.name) + ", " + program.name;
      const ProcessResult r = run_process(program.exe, program.args, dir_.path());
      EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
      // One line, so the run stops at the first guard and adds no second complaint.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << "\n" << r.err;
      // Either name will do, because in a ring the program may start from the index or from the
      // data file. The quote at the end makes sure that the guard's name is shown as a whole.
      const bool names_a_guard = r.err.find("d.idx.commit'") != std::string::npos ||
                                 r.err.find("d.mul.commit'") != std::string::npos;
      EXPECT_TRUE(names_a_guard) << context << "\n" << r.err;
      EXPECT_NE(r.err.find(g.points_to), std::string::npos) << context << "\n" << r.err;
      EXPECT_EQ(dir_.entries(), before) << context;
      for (const auto& file : g.files) {
        // The names alone would not show a guard that was rewritten in place.
        EXPECT_EQ(read_file(dir_.file(file.first)), file.second) << context;
      }
      EXPECT_EQ(read_file(dir_.file("d.mul")), "d0d1xxd3") << context;
    }
    // The sets use different files; one left over would add to the guards of the next set.
    for (const auto& file : g.files) fs::remove(dir_.file(file.first));
  }
}

TEST_F(ToolTest, Utf16ThatDoesNotDecodeFails) {
  WriteEarlierOutputs();
  // Whole lines, and then half a surrogate pair.
  const std::string lines = utf16_with_mark(std::string(kPaths) + "0 = 0\n", true);
  write_file(dir_.file("c.cfg"), lines + "\x3D\xD8");
  const ProcessResult r = Run({"c.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  // The bytes 3D D8 are the high half of a pair with nothing after it. They begin right behind the
  // whole lines, so their position is the length of those, mark included.
  EXPECT_EQ(r.err,
            "idxmerge: c.cfg: the text is UTF-16LE (it begins with the byte order mark FF FE) but "
            "does not decode: a high surrogate without its low half at byte " +
                std::to_string(lines.size()) + "\n");
  EXPECT_EQ(r.out, "");
  ExpectEarlierOutputsAndNoLeftovers("UTF-16");
}

}  // namespace
