// idxmerge --append and --repack as a user runs them: the command line, the
// pair patched in place, the backups, the warning, and appends that fail.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "random_pairs.h"
#include "test_util.h"

namespace {

const std::string kExe = IDXMERGE_EXE;

const std::string kDstmul = "d0d1d2d3d4d4";

// A destination of five records, three of them replaced by the source (one
// by a record without data); the two source records with data hold the same
// content at different places.
void write_inputs(const TempDir& dir) {
  write_file(dir.file("d.idx"),
             index_bytes({{0, 2, 10}, {2, 2, 11}, {4, 2, 12}, {6, 2, 13}, {8, 4, 14}}));
  write_file(dir.file("d.mul"), kDstmul);
  write_file(dir.file("s.idx"), index_bytes({{0, 3, 20}, {3, 3, 21}, {kNoDataOffset, 0, 22}}));
  write_file(dir.file("s.mul"), "SSSSSS");
  write_file(dir.file("c.cfg"),
             "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0 = 1\n1 = 3\n2 = 2\n");
}

// What the append of write_inputs() gives: one copy of "SSS" appended.
const std::vector<IndexRecord> kAppendedIndex = {
    {0, 2, 10}, {12, 3, 20}, {kNoDataOffset, 0, 22}, {12, 3, 21}, {8, 4, 14}};

// Names in the directory other than the inputs and the named outputs: no
// temporary, no update record.
std::vector<std::string> leftovers(const TempDir& dir, const std::vector<std::string>& known) {
  std::vector<std::string> left;
  for (const std::string& name : dir.entries()) {
    bool is_known = false;
    for (const std::string& k : known) is_known = is_known || k == name;
    if (!is_known) left.push_back(name);
  }
  return left;
}

const std::vector<std::string> kInputNames = {"c.cfg", "d.idx", "d.mul", "s.idx", "s.mul"};

// A command line and the text it gives.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

// The first line of standard error, exit 2, nothing changed.
TEST(AppendToolTest, RefusedCommandLines) {
  const UsageCase cases[] = {
      {{"--append", "-o", "out", "c.cfg"},
       "idxmerge: --append patches DSTIDX and DSTMUL themselves; it cannot be used with "
       "--output-dir"},
      {{"--append", "--repack", "d.idx", "d.mul"},
       "idxmerge: --append and --repack cannot be used together"},
      {{"--repack", "d.idx"}, "idxmerge: --repack takes two operands, IDX and MUL; 1 given"},
      {{"--repack", "-n", "d.idx", "d.mul"}, "idxmerge: --repack cannot be used with --dry-run"},
      {{"--repack", "--in-place", "-o", "out", "d.idx", "d.mul"},
       "idxmerge: --in-place and --output-dir cannot be used together"},
      {{"c.cfg", "d.idx"}, "No configuration file specified"},
  };
  for (const UsageCase& c : cases) {
    TempDir dir;
    write_inputs(dir);
    const ProcessResult r = run_process(kExe, c.args, dir.path());
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << args;
    EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul) << args;
    EXPECT_EQ(leftovers(dir, kInputNames), std::vector<std::string>()) << args;
  }
}

TEST(AppendToolTest, PatchesTheDestinationPairInPlace) {
  const std::string plan =
      "replace 1 with source 0 (3 bytes)\n"
      "replace 2 with source 2 (0 bytes)\n"
      "replace 3 with source 1 (3 bytes)\n"
      "5 records, 3 replaced, 15 bytes of data\n";
  const UsageCase ways[] = {
      {{"--append", "c.cfg"}, "Copying file\n"},
      {{"--append", "--sync", "c.cfg"}, "Copying file\n"},
      {{"--in-place", "--append", "c.cfg"}, "Copying file\n"},
      {{"-v", "--append", "c.cfg"}, "Copying file\n" + plan},
  };
  for (const UsageCase& way : ways) {
    TempDir dir;
    write_inputs(dir);
    const ProcessResult r = run_process(kExe, way.args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << way.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, way.message) << way.args[0];
    EXPECT_EQ(r.err, "") << way.args[0];
    EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul + "SSS") << way.args[0];
    EXPECT_EQ(parse_index(read_file(dir.file("d.idx"))), kAppendedIndex) << way.args[0];
    EXPECT_EQ(leftovers(dir, kInputNames), std::vector<std::string>()) << way.args[0];
  }
}

// Random pairs and configurations through the program: every record of the
// patched pair reads back as the full merge's, with the same data, length
// and extra; unreplaced records keep their bytes, and so do the bytes DSTMUL
// held.
TEST(AppendToolTest, RandomPairsReadBackAsTheFullMerge) {
  std::mt19937 rng(28);
  for (int round = 0; round < 25; ++round) {
    const PairCase c = random_pair_case(&rng);
    TempDir dir;
    write_pair_case(dir, c);
    const ProcessResult merged = run_process(kExe, {"c.cfg"}, dir.path());
    const ProcessResult appended = run_process(kExe, {"--append", "c.cfg"}, dir.path());
    ASSERT_EQ(appended.exit_code, merged.exit_code) << "round " << round << "\n" << appended.err;
    if (merged.exit_code != 0) continue;  // no id line: nothing to do for either
    const std::vector<IndexRecord> full = parse_index(read_file(dir.file("idx.wfg")));
    const std::string full_data = read_file(dir.file("mul.wfg"));
    const std::vector<IndexRecord> patched = parse_index(read_file(dir.file("d.idx")));
    const std::string patched_data = read_file(dir.file("d.mul"));
    ASSERT_EQ(patched.size(), full.size()) << "round " << round;
    EXPECT_EQ(patched_data.compare(0, c.dstmul.size(), c.dstmul), 0) << "round " << round;
    for (std::size_t id = 0; id < full.size(); ++id) {
      const IndexRecord& p = patched[id];
      const IndexRecord& f = full[id];
      const std::string context = "round " + std::to_string(round) + ", record " +
                                  std::to_string(id);
      EXPECT_EQ(p.length, f.length) << context;
      EXPECT_EQ(p.extra, f.extra) << context;
      ASSERT_EQ(p.empty(), f.empty()) << context;
      if (!p.empty()) {
        EXPECT_EQ(patched_data.substr(p.offset, p.length), full_data.substr(f.offset, f.length))
            << context;
      }
      if (c.tilemap.count(static_cast<std::uint16_t>(id)) == 0) {
        EXPECT_EQ(p, c.dst[id]) << context;
      }
    }
  }
}

TEST(AppendToolTest, ADryRunPrintsThePlanAndChangesNothing) {
  TempDir dir;
  write_inputs(dir);
  const ProcessResult r = run_process(kExe, {"--append", "-n", "c.cfg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "replace 1 with source 0 (3 bytes)\n"
            "replace 2 with source 2 (0 bytes)\n"
            "replace 3 with source 1 (3 bytes)\n"
            "5 records, 3 replaced, 15 bytes of data\n");
  EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul);
  EXPECT_EQ(leftovers(dir, kInputNames), std::vector<std::string>());
}

TEST(AppendToolTest, BackupsKeepTheEarlierPairWhichTheAppendDoesNotGrow) {
  TempDir dir;
  write_inputs(dir);
  // The second run's source record 0 is not what id 4 holds.
  write_file(dir.file("c2.cfg"), "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0 = 4\n");
  const std::string earlier_index = read_file(dir.file("d.idx"));
  for (const char* config : {"c.cfg", "c2.cfg"}) {
    const ProcessResult r = run_process(kExe, {"--in-place=.bak", "--append", config}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The second run kept the first one's result, which it then grew.
  EXPECT_EQ(read_file(dir.file("d.idx.bak")), index_bytes(kAppendedIndex));
  EXPECT_EQ(read_file(dir.file("d.mul.bak")), kDstmul + "SSS");
  EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul + "SSSSSS");
  EXPECT_NE(read_file(dir.file("d.idx")), earlier_index);
#if !defined(_WIN32)
  struct stat data, backup;
  ASSERT_EQ(stat(dir.file("d.mul").c_str(), &data), 0);
  ASSERT_EQ(stat(dir.file("d.mul.bak").c_str(), &backup), 0);
  EXPECT_NE(data.st_ino, backup.st_ino) << "the backup is a second name of the data file";
#endif
  std::vector<std::string> known = kInputNames;
  known.push_back("c2.cfg");
  known.push_back("d.idx.bak");
  known.push_back("d.mul.bak");
  EXPECT_EQ(leftovers(dir, known), std::vector<std::string>());
}

// A replaced record whose content equals the destination's own (compared
// as idxdiff compares records) is kept as the destination holds it, and
// nothing is appended for it. Run once more, the configuration changes no
// record: both files stay as they are, the index the very file it was, and
// the run says so as for a patch already applied (with -v the plan too; with
// --undo, that no undo is written). A configuration that changes some of
// the records appends the data of those alone.
TEST(AppendToolTest, RecordsThatEqualTheDestinationsAreNotAppended) {
  const std::string applied =
      "already applied: 'd.idx' and 'd.mul' hold the patch's new records; nothing written\n";
  const UsageCase again[] = {
      {{"--append", "c.cfg"}, applied},
      {{"-v", "--append", "c.cfg"},
       applied +
           "replace 1 with source 0 (3 bytes)\n"
           "replace 2 with source 2 (0 bytes)\n"
           "replace 3 with source 1 (3 bytes)\n"
           "5 records, 3 replaced, 15 bytes of data\n"},
      {{"--append", "--undo", "u", "c.cfg"},
       applied + "no undo written: the run changes no record\n"},
      {{"--in-place=.bak", "--append", "c.cfg", "./d.idx", ".//d.mul"},
       "already applied: './d.idx' and './/d.mul' hold the patch's new records; nothing "
       "written\n"},
  };
  for (const UsageCase& way : again) {
    const std::string context = way.args[0] + " " + way.args[1];
    TempDir dir;
    write_inputs(dir);
    ASSERT_TRUE(make_directory(dir.file("u")));
    ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, dir.path()).exit_code, 0);
    const Snapshot before = snapshot(dir.path());
#if !defined(_WIN32)
    struct stat index_before, index_after;
    ASSERT_EQ(stat(dir.file("d.idx").c_str(), &index_before), 0);
#endif
    const ProcessResult r = run_process(kExe, way.args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << context << "\n" << r.err;
    EXPECT_EQ(r.out, way.message) << context;
    EXPECT_EQ(r.err, "") << context;
    EXPECT_EQ(snapshot(dir.path()), before) << context;
#if !defined(_WIN32)
    ASSERT_EQ(stat(dir.file("d.idx").c_str(), &index_after), 0);
    EXPECT_EQ(index_after.st_ino, index_before.st_ino) << context << ": the index written anew";
#endif
  }

#if !defined(_WIN32)
  // Nothing is appended, so a DSTMUL that cannot be opened for writing (made
  // immutable, which binds root too, where the file system allows it) is
  // no failure either.
  {
    TempDir dir;
    write_inputs(dir);
    ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, dir.path()).exit_code, 0);
    if (run_process("/usr/bin/chattr", {"+i", dir.file("d.mul")}, dir.path()).exit_code == 0) {
      const ProcessResult r = run_process(kExe, {"--append", "c.cfg"}, dir.path());
      run_process("/usr/bin/chattr", {"-i", dir.file("d.mul")}, dir.path());
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, applied);
      EXPECT_EQ(r.err, "");
    }
  }
#endif

  TempDir dir;
  write_inputs(dir);
  ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, dir.path()).exit_code, 0);
  // Id 1 holds source record 0 already; id 4 takes source record 1.
  write_file(dir.file("c2.cfg"),
             "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0 = 1\n1 = 4\n");
  const ProcessResult r = run_process(kExe, {"--append", "c2.cfg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Copying file\n");
  EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul + "SSS" + "SSS");
  EXPECT_EQ(parse_index(read_file(dir.file("d.idx"))),
            (std::vector<IndexRecord>{
                {0, 2, 10}, {12, 3, 20}, {kNoDataOffset, 0, 22}, {12, 3, 21}, {15, 3, 21}}));
}

TEST(AppendToolTest, WarnsWhenBytesNoRecordNamesExceedHalfTheDataFile) {
  struct Row {
    const char* config_ids;
    bool warns;
  };
  // 12 bytes before; each replaced record leaves its 2 bytes unnamed, and
  // one copy of the source's "SSS" is appended.
  const Row rows[] = {
      {"0 = 1\n", false},                    // 2 of 15 unnamed
      {"0 = 0\n0 = 1\n1 = 2\n1 = 3\n", true},  // 8 of 15
  };
  const std::string warning =
      "DSTMUL 'd.mul' holds 8 of its 15 bytes that no record names; idxmerge --repack writes the "
      "pair without them\n";
  for (const Row& row : rows) {
    TempDir dir;
    write_inputs(dir);
    write_file(dir.file("c.cfg"),
               std::string("SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n") +
                   row.config_ids);
    // Known from the plan: the dry run tells it as the run does, and
    // --strict refuses it before a byte is appended.
    const Snapshot before = snapshot(dir.path());
    const ProcessResult dry = run_process(kExe, {"-n", "--append", "c.cfg"}, dir.path());
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.err, row.warns ? "idxmerge: warning: " + warning : "") << row.config_ids;
    const ProcessResult strict =
        run_process(kExe, {"--strict", "--in-place=.bak", "--append", "c.cfg"}, dir.path());
    EXPECT_EQ(strict.exit_code, row.warns ? 1 : 0) << strict.err;
    if (row.warns) {
      EXPECT_EQ(strict.err, "idxmerge: " + warning +
                                "idxmerge: --strict: the findings above are errors; nothing was "
                                "written\n");
      EXPECT_EQ(strict.out, "");
      EXPECT_EQ(snapshot(dir.path()), before);
    }
    write_inputs(dir);
    write_file(dir.file("c.cfg"),
               std::string("SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n") +
                   row.config_ids);
    const ProcessResult r = run_process(kExe, {"--append", "c.cfg"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Copying file\n");
    EXPECT_EQ(r.err, row.warns ? "idxmerge: warning: " + warning : "") << row.config_ids;
  }
}

TEST(AppendToolTest, RefusedBoundsLeaveThePairAsItWas) {
  TempDir dir;
  write_inputs(dir);
  write_file(dir.file("d.idx"),
             index_bytes({{0, 2, 10}, {2, 2, 11}, {4, 2, 12}, {6, 2, 13}, {11, 2, 14}}));
  const ProcessResult r = run_process(kExe, {"--append", "c.cfg"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "idxmerge: destination id 4: data at offset 11, length 2 (bytes 11 to 12) lies "
            "beyond the end of DSTMUL 'd.mul' (12 bytes)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul);
  EXPECT_EQ(leftovers(dir, kInputNames), std::vector<std::string>());
}

#if !defined(_WIN32)
bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }

// A full disk at the append: DSTMUL cut back, the index as it was, and the
// message naming the data file as it was given, however it is spelt.
TEST(AppendToolTest, AFailingAppendLeavesDstmulAtItsEarlierLength) {
  struct Way {
    const char* name;
    bool strace;  // else a file-size limit
    std::vector<std::string> args;
  };
  const Way ways[] = {
      {"a file-size limit", false, {"--append", "c.cfg"}},
      {"a file-size limit, with backups", false, {"--in-place=.bak", "--append", "c.cfg"}},
      {"a full disk at the write to DSTMUL", true, {"--append", "--sync", "c.cfg"}},
  };
  for (const Spelling& spelt : spellings()) {
    for (const Way& way : ways) {
      if (way.strace && !have_strace()) continue;
      const std::string context = std::string(way.name) + ", " + spelt.name;
      TempDir dir;
      write_inputs(dir);
      make_spelling_fixtures(dir.path());
      const std::string idx = spelt.of(dir.path(), "d.idx"), mul = spelt.of(dir.path(), "d.mul");
      std::vector<std::string> args;
      if (way.strace) {
        // Its writes to DSTMUL alone fail (LeakSanitizer cannot run under
        // ptrace).
        args = {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null", "-P",
                dir.file("d.mul"), "-e", "trace=write", "-e", "inject=write:error=ENOSPC", kExe};
      }
      args.insert(args.end(), way.args.begin(), way.args.end());
      args.push_back(idx);
      args.push_back(mul);
      // Room for the earlier data file and its backup, not for the append.
      write_file(dir.file("d.mul"), std::string(5000, 'd'));
      write_file(dir.file("s.idx"), index_bytes({{0, 3000, 20}, {3000, 4000, 21}}));
      write_file(dir.file("s.mul"), std::string(7000, 'S'));
      write_file(dir.file("d.idx"), index_bytes({{0, 2000, 10}, {2000, 3000, 11}}));
      write_file(dir.file("c.cfg"),
                 "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n0-1 = 0\n");
      const std::string earlier_index = read_file(dir.file("d.idx"));
      ProcessOptions options;
      if (!way.strace) options.file_size_limit = 6000;
      const ProcessResult r =
          run_process(way.strace ? "/usr/bin/strace" : kExe, args, dir.path(), options);
      EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
      EXPECT_NE(r.err.find("'" + mul + "'"), std::string::npos) << context << "\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << "\n" << r.err;
      EXPECT_EQ(read_file(dir.file("d.mul")), std::string(5000, 'd')) << context;
      EXPECT_EQ(read_file(dir.file("d.idx")), earlier_index) << context;
      std::vector<std::string> known = kInputNames;
      known.insert(known.end(), kSpellingFixtures.begin(), kSpellingFixtures.end());
      EXPECT_EQ(leftovers(dir, known), std::vector<std::string>()) << context;
    }
  }
}

// The record of an append whose flush of its directory fails goes with the
// run, which says nothing changed: no later run may cut the file back.
TEST(AppendToolTest, ARecordThatCannotBeFlushedIsNotLeftBehind) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  write_inputs(dir);
  // With --sync the record is flushed, then its directory (the second fsync).
  const ProcessResult r = run_process(
      "/usr/bin/strace",
      {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null", "-e",
       "inject=fsync:error=EIO:when=2", kExe, "--append", "--sync", "c.cfg"},
      dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("d.mul")), kDstmul);
  EXPECT_EQ(leftovers(dir, kInputNames), std::vector<std::string>());
}

// A data file with a second name (a snapshot made with hard links) would
// grow, and be cut back, for the pairs of both names, under the locks of
// different directories: refused before "Copying file" and before anything
// is written, by the dry run as by the run, however the file is named.
TEST(AppendToolTest, ADataFileWithOtherNamesIsRefused) {
  struct Way {
    std::vector<std::string> args;
    std::string named;  // DSTMUL as the message names it
  };
  TempDir dir;
  write_inputs(dir);
  ASSERT_EQ(link(dir.file("d.mul").c_str(), dir.file("snapshot.mul").c_str()), 0);
  const Way ways[] = {
      {{"--append", "c.cfg"}, "d.mul"},
      {{"-n", "--append", "c.cfg"}, "d.mul"},
      {{"-v", "--in-place=.bak", "--append", "c.cfg"}, "d.mul"},
      {{"--append", "c.cfg", "./d.idx", ".//d.mul"}, ".//d.mul"},
      {{"-n", "--append", "c.cfg", "d.idx", dir.file("d.mul")}, dir.file("d.mul")},
  };
  const Snapshot before = snapshot(dir.path());
  for (const Way& way : ways) {
    const ProcessResult r = run_process(kExe, way.args, dir.path());
    const std::string context = way.args[0] + " " + way.named;
    EXPECT_EQ(r.exit_code, 1) << context;
    EXPECT_EQ(r.err.rfind("idxmerge: '" + way.named + "' has 2 names (hard links)", 0), 0u)
        << context << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << "\n" << r.err;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_EQ(snapshot(dir.path()), before) << context;
  }
}
#endif

// A file of the user's at the name the update record needs: every mode
// and its dry run refuse it once earlier runs are settled, before any
// write and before "Copying file", and the file stays.
TEST(AppendToolTest, AFileAtTheRecordsNameIsRefusedBeforeAnyWrite) {
  struct Way {
    std::vector<std::string> args;
    std::string record;  // as the message names it
  };
  const Way ways[] = {
      {{"--append", "c.cfg"}, "d.idx.commit"},
      {{"-n", "--append", "c.cfg"}, "d.idx.commit"},
      {{"--append", "c.cfg", "./d.idx", "./d.mul"}, "./d.idx.commit"},
      {{"--in-place", "c.cfg"}, "d.idx.commit"},
      {{"c.cfg"}, "idx.wfg.commit"},
      {{"-n", "c.cfg"}, "idx.wfg.commit"},
      {{"--repack", "d.idx", "d.mul"}, "idx.wfg.commit"},
  };
  for (const Way& way : ways) {
    TempDir dir;
    write_inputs(dir);
    const std::string leaf = way.record.substr(way.record.rfind('/') + 1);
    write_file(dir.file(leaf), "my notes\n");
    const Snapshot before = snapshot(dir.path());
    const ProcessResult r = run_process(kExe, way.args, dir.path());
    const std::string context = way.args[0] + " " + way.args.back();
    EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.err;
    EXPECT_NE(r.err.find("'" + way.record +
                         "', the name of its update record, is taken by a file that is not one"),
              std::string::npos)
        << context << "\n" << r.err;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_EQ(snapshot(dir.path()), before) << context;
  }
}

TEST(AppendToolTest, RepackWritesThePairAnewWhereverAsked) {
  struct Way {
    std::vector<std::string> args;
    std::string index, data, index_backup, data_backup;
  };
  const Way ways[] = {
      {{"--repack", "d.idx", "d.mul"}, "idx.wfg", "mul.wfg", "", ""},
      {{"--repack", "-o", "out", "d.idx", "d.mul"}, "out/idx.wfg", "out/mul.wfg", "", ""},
      {{"--repack", "--in-place", "d.idx", "d.mul"}, "d.idx", "d.mul", "", ""},
      {{"--repack", "--in-place=.old", "--sync", "d.idx", "d.mul"},
       "d.idx",
       "d.mul",
       "d.idx.old",
       "d.mul.old"},
  };
  for (const Way& way : ways) {
    TempDir dir;
    write_inputs(dir);
    ASSERT_TRUE(make_directory(dir.file("out")));
    ASSERT_EQ(run_process(kExe, {"--append", "c.cfg"}, dir.path()).exit_code, 0);
    const std::string appended_index = read_file(dir.file("d.idx"));
    const std::string appended_data = read_file(dir.file("d.mul"));
    const ProcessResult r = run_process(kExe, way.args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << way.args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    // The two appended records keep sharing one copy; the replaced bytes go.
    EXPECT_EQ(read_file(dir.file(way.data)), "d0SSSd4d4") << way.args[1];
    EXPECT_EQ(parse_index(read_file(dir.file(way.index))),
              (std::vector<IndexRecord>{
                  {0, 2, 10}, {2, 3, 20}, {kNoDataOffset, 0, 22}, {2, 3, 21}, {5, 4, 14}}))
        << way.args[1];
    if (!way.index_backup.empty()) {
      EXPECT_EQ(read_file(dir.file(way.index_backup)), appended_index);
      EXPECT_EQ(read_file(dir.file(way.data_backup)), appended_data);
    }
  }
}

// A partial record at the end of IDX is known from its size before
// anything is written: a warning, or with --strict an error that stops the
// repack with nothing written, in every placement.
TEST(AppendToolTest, RepackTellsOfAPartialRecordBeforeItWrites) {
  const std::vector<std::vector<std::string>> placements = {
      {}, {"--in-place"}, {"--in-place=.old"}, {"-o", "out"}};
  for (const std::vector<std::string>& placement : placements) {
    TempDir dir;
    ASSERT_TRUE(make_directory(dir.file("out")));
    write_file(dir.file("a.idx"), index_bytes({{0, 2, 0}, {2, 2, 0}}) + "12345");
    write_file(dir.file("a.mul"), "abcd");
    const std::string context = placement.empty() ? "idx.wfg" : placement[0];
    std::vector<std::string> args = {"--repack", "--strict"};
    args.insert(args.end(), placement.begin(), placement.end());
    args.push_back("./a.idx");
    args.push_back("a.mul");
    const Snapshot before = snapshot(dir.path());
    const ProcessResult strict = run_process(kExe, args, dir.path());
    EXPECT_EQ(strict.exit_code, 1) << context;
    EXPECT_EQ(strict.err,
              "idxmerge: IDX './a.idx' ends in 5 bytes that are not a whole record; they were "
              "left out\n"
              "idxmerge: --strict: the findings above are errors; nothing was written\n")
        << context;
    EXPECT_EQ(snapshot(dir.path()), before) << context;

    args.erase(args.begin() + 1);
    const ProcessResult r = run_process(kExe, args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << context << "\n" << r.err;
    EXPECT_EQ(r.err,
              "idxmerge: warning: IDX './a.idx' ends in 5 bytes that are not a whole record; they "
              "were left out\n")
        << context;
    EXPECT_NE(snapshot(dir.path()), before) << context;
  }
}

TEST(AppendToolTest, RepackRefusesDataBeyondTheEnd) {
  TempDir dir;
  write_file(dir.file("a.idx"), index_bytes({{0, 2, 0}, {3, 4, 0}}));
  write_file(dir.file("a.mul"), "abcd");
  const ProcessResult r = run_process(kExe, {"--repack", "a.idx", "a.mul"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "idxmerge: record 1: data at offset 3, length 4 (bytes 3 to 6) lies beyond the end "
            "of MUL 'a.mul' (4 bytes)\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.idx", "a.mul"}));
}

}  // namespace
