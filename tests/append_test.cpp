// The append and the repack, driven in process: random pairs and
// configurations against the full merge, the bounds refused before a byte is
// appended, the figure behind the unused-bytes warning, a failing append cut
// back, and the repack against a model.

#include "append.h"
#include "commit.h"
#include "file_io.h"
#include "merge.h"
#include "repack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "merge_runs.h"
#include "random_pairs.h"
#include "test_util.h"

namespace {

// An empty record can hold offset 0xFFFFFFFF, and substr throws when its start lies past the end
// of the string, so emptiness is tested before the offset is used.
std::string data_of(const IndexRecord& r, const std::string& mul) {
  return r.empty() ? std::string() : mul.substr(r.offset, r.length);
}

// Bytes that the records of a pair name, counted exactly.
std::uint64_t named_bytes(const std::vector<IndexRecord>& records) {
  // Half-open ranges [begin, end), sorted and then swept once, so a byte shared by several records
  // counts once. Records {0, 4}, {2, 4} and {10, 2} give 4 + 2 + 2 = 8.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const IndexRecord& r : records) {
    // The sum is widened first: an offset near the 32-bit limit plus its length would wrap and put
    // the end before the beginning.
    if (!r.empty()) ranges.emplace_back(r.offset, std::uint64_t{r.offset} + r.length);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t named = 0, reached = 0;
  for (const auto& range : ranges) {
    // reached is the highest end swept so far. For [0, 10) followed by [2, 5), begin becomes 10,
    // past the range's own end of 5; the test below keeps that unsigned difference from wrapping.
    const std::uint64_t begin = std::max(range.first, reached);
    if (range.second > begin) named += range.second - begin;
    reached = std::max(reached, range.second);
  }
  return named;
}

TEST(AppendTest, RandomPairsReadBackAsTheFullMerge) {
  // The seed is fixed, so the round number in a failure message is enough to find the same case
  // again.
  std::mt19937 rng(2026);
  for (int round = 0; round < 300; ++round) {
    const PairCase c = random_pair_case(&rng);
    TempDir dir;
    AppendRun run(dir);
    run.Write(c);
    std::vector<IndexRecord> merged;
    std::string merged_mul, error;
    // The full merge goes first, while the pair in the directory is still as written; run.Run then
    // patches d.idx and d.mul themselves.
    const bool merge_ok = full_merge(dir, c.tilemap, &merged, &merged_mul, &error);
    // Run reports through the same string, so the merge's message is copied before it can be
    // overwritten.
    const std::string merge_error = error;
    const bool append_ok = run.Run(c.tilemap, &error);
    ASSERT_EQ(append_ok, merge_ok) << "round " << round << ": " << error << " / " << merge_error;
    // A configuration that the merge refuses must be refused by the append with the same words,
    // and with both destination files untouched.
    if (!merge_ok) {
      EXPECT_EQ(error, merge_error) << "round " << round;
      EXPECT_EQ(read_file(dir.file("d.mul")), c.dstmul) << "round " << round;
      EXPECT_EQ(read_file(dir.file("d.idx")), index_bytes(c.dst)) << "round " << round;
      continue;
    }
    const std::vector<IndexRecord> appended = parse_index(read_file(dir.file("d.idx")));
    const std::string grown = read_file(dir.file("d.mul"));
    ASSERT_EQ(appended.size(), merged.size()) << "round " << round;
    ASSERT_EQ(grown.compare(0, c.dstmul.size(), c.dstmul), 0)
        << "round " << round << ": the earlier bytes of DSTMUL changed";
    // Each distinct content of a replaced record once, in destination order.
    std::string expected_tail;
    // Contents already expected in the tail. If two replaced ids take "SSS" from different places
    // of SRCMUL, only the lower id adds it to expected_tail, and the other must point at that
    // copy.
    std::set<std::string> seen;
    for (std::size_t id = 0; id < appended.size(); ++id) {
      const IndexRecord& a = appended[id];
      const IndexRecord& m = merged[id];
      const std::string context = "round " + std::to_string(round) + ", record " +
                                  std::to_string(id);
      // Offsets are left out of the comparison with the merge, since the two lay out their data
      // differently; what an offset leads to is compared instead.
      EXPECT_EQ(a.length, m.length) << context;
      EXPECT_EQ(a.extra, m.extra) << context;
      EXPECT_EQ(a.empty(), m.empty()) << context;
      EXPECT_EQ(data_of(a, grown), data_of(m, merged_mul)) << context;
      const bool mapped = c.tilemap.count(static_cast<std::uint16_t>(id)) > 0;
      // A replaced record without data takes the source's record whole, offset included, and adds
      // nothing to the tail, so the checks below do not apply to it.
      if (!mapped || a.empty()) {
        // Unreplaced records, and replaced ones without data, byte for byte.
        EXPECT_EQ(a, mapped ? c.src[c.tilemap.at(static_cast<std::uint16_t>(id))] : c.dst[id])
            << context;
        continue;
      }
      // Replaced data must lie past the earlier end, even where DSTMUL already held the same
      // bytes.
      EXPECT_GE(a.offset, c.dstmul.size()) << context << ": not appended";
      const std::string data = data_of(a, grown);
      if (seen.insert(data).second) expected_tail += data;
    }
    // Equality of the whole tail also rules out padding, a second copy of the same content and any
    // order other than that of the destination ids.
    EXPECT_EQ(grown.substr(c.dstmul.size()), expected_tail) << "round " << round;
    // data_bytes is the length of the whole grown file, not just of what was appended.
    EXPECT_EQ(run.plan().summary.data_bytes, grown.size()) << "round " << round;
    // The warning's figure is never below the truth: it never warns wrongly.
    EXPECT_GE(run.used(), named_bytes(appended)) << "round " << round;
  }
}

// The unused-bytes figure is exact for a pair written by a merge and
// patched now and then, and for records stored in any order whose shared
// bytes are named by neighbours: the appended data, shared by records far
// apart, is all named.
TEST(AppendTest, NamedBytesAreExactWhereSharedRecordsLieCloseTogether) {
  struct Layout {
    const char* name;
    bool shuffled;
  };
  const Layout layouts[] = {{"packed", false}, {"shuffled", true}};
  for (const Layout& layout : layouts) {
    PairCase c;
    for (std::uint32_t i = 0; i < 50; ++i) {
      // 17 and 50 have no common factor, so i * 17 % 50 visits each slot exactly once: ids 0, 1,
      // 2, 3 get slots 0, 17, 34, 1.
      const std::uint32_t slot = layout.shuffled ? (i * 17) % 50 : i;
      c.dst.push_back({slot * 4, 4, i});
      c.dstmul += "dddd";
    }
    // Two unreplaced records that share their bytes, one after the other.
    c.dst[11] = c.dst[10];
    c.src = {{0, 4, 100}, {4, 4, 101}, {8, 4, 102}};
    c.srcmul = "s0s0s1s1s2s2";
    // Destination ids 3 and 40 take one appended copy, far apart.
    c.tilemap = {{3, 0}, {4, 1}, {20, 1}, {21, 1}, {40, 0}};
    TempDir dir;
    AppendRun run(dir);
    run.Write(c);
    std::string error;
    ASSERT_TRUE(run.Run(c.tilemap, &error)) << error;
    EXPECT_EQ(run.used(), named_bytes(parse_index(read_file(dir.file("d.idx"))))) << layout.name;
  }
}

// One refusal: a pair of indexes, the mapping and the whole message. The data files are the same
// for each row, 6 bytes for SRCMUL and 8 for DSTMUL.
struct BoundsCase {
  const char* name;
  std::vector<IndexRecord> src, dst;
  TileMap tilemap;
  std::string expected;  // the reason, with DIR for the directory
};

TEST(AppendTest, BoundsAreRefusedBeforeAByteIsAppended) {
  // The messages give inclusive byte ranges. In the first row id 1 is not replaced, yet its record
  // {6, 3} needs byte 8 of a file that ends at byte 7. In the last, SRCIDX holds one record of 12
  // bytes, so source id 3 would begin at 3 * 12 = 36.
  const BoundsCase cases[] = {
      {"an unreplaced destination record beyond DSTMUL",
       {{0, 2, 0}},
       {{0, 4, 0}, {6, 3, 0}},
       {{0, 0}},
       "destination id 1: data at offset 6, length 3 (bytes 6 to 8) lies beyond the end of "
       "DSTMUL 'DIR/d.mul' (8 bytes)"},
      {"a source record beyond SRCMUL",
       {{0, 2, 0}, {5, 4, 0}},
       {{0, 4, 0}},
       {{0, 1}},
       "destination id 0 (source id 1): data at offset 5, length 4 (bytes 5 to 8) lies beyond "
       "the end of SRCMUL 'DIR/s.mul' (6 bytes)"},
      {"a source id beyond SRCIDX",
       {{0, 2, 0}},
       {{0, 4, 0}},
       {{0, 3}},
       "destination id 0 (source id 3): the source record (bytes 36 to 47) lies beyond the end "
       "of SRCIDX 'DIR/s.idx' (12 bytes)"},
  };
  for (const BoundsCase& row : cases) {
    TempDir dir;
    write_file(dir.file("s.idx"), index_bytes(row.src));
    write_file(dir.file("s.mul"), "S0S1S2");
    write_file(dir.file("d.idx"), index_bytes(row.dst));
    write_file(dir.file("d.mul"), "d0d1d2d3");
    AppendRun run(dir);
    std::string error;
    EXPECT_FALSE(run.Run(row.tilemap, &error)) << row.name;
    std::string expected = row.expected;
    // The path of the directory is known only at run time. Each message holds DIR once, so
    // replacing the first occurrence is enough.
    expected.replace(expected.find("DIR"), 3, dir.path());
    EXPECT_EQ(error, expected) << row.name;
    EXPECT_EQ(read_file(dir.file("d.mul")), "d0d1d2d3") << row.name;
    EXPECT_EQ(read_file(dir.file("d.idx")), index_bytes(row.dst)) << row.name;
  }
}

TEST(AppendTest, AnOffsetBeyond32BitsIsRefused) {
  // A sparse DSTMUL whose end is the last offset a record can have: the first
  // appended record would need 0xFFFFFFFF, which means "no data".
  TempDir dir;
  write_file(dir.file("s.idx"), index_bytes({{0, 2, 0}}));
  write_file(dir.file("s.mul"), "S0");
  write_file(dir.file("d.idx"), index_bytes({{0, 2, 0}}));
  write_file(dir.file("d.mul"), "d0");
  std::string error;
  // Here truncate_file lengthens the file from 2 bytes to 4294967295. Record 0 still lies inside
  // it, so the bounds are met and only the offset of the new data can be refused.
  ASSERT_TRUE(truncate_file(dir.file("d.mul"), 0xFFFFFFFFull, &error)) << error;
  AppendRun run(dir);
  EXPECT_FALSE(run.Run({{0, 0}}, &error));
  EXPECT_EQ(error, "destination id 0 (source id 0): its data would begin at byte 4294967295 of "
                   "DSTMUL '" + dir.file("d.mul") + "', beyond what a 32-bit offset can address");
  // The length is taken from an open handle because read_file would load almost 4 GiB into memory.
  InputFile dstmul;
  ASSERT_TRUE(dstmul.Open(dir.file("d.mul"), &error));
  EXPECT_EQ(dstmul.size(), 0xFFFFFFFFull);
}

TEST(AppendTest, ASourceThatShrinksLeavesDstmulAtItsEarlierLength) {
  TempDir dir;
  PairCase c;
  c.dst = {{0, 4, 0}, {4, 4, 0}};
  c.dstmul = "d0d0d1d1";
  c.src = {{0, 3000, 0}, {3000, 5000, 0}};
  c.srcmul = std::string(8000, 's');
  c.tilemap = {{0, 0}, {1, 1}};
  AppendRun run(dir);
  run.Write(c);
  std::string error;
  ASSERT_TRUE(run.Open(&error)) << error;
  AppendPlan plan;
  std::vector<AppendedPiece> pieces;
  ASSERT_TRUE(plan_append(one_pair_map(c.tilemap), run.inputs(), &plan, &error) &&
              digest_appended_pieces(plan, run.inputs(), &pieces, &error))
      << error;
  ASSERT_TRUE(truncate_file(dir.file("s.mul"), 4000, &error)) << error;
  AppendFile mul;
  ASSERT_TRUE(mul.Open(dir.file("d.mul"), &error)) << error;
  {
    PendingAppend pending;
    ASSERT_TRUE(pending.Begin(dir.file("d.idx"), {{&mul, pieces}}, false, &error));
    EXPECT_FALSE(append_data(plan, run.inputs(), &mul, nullptr, &error));
    EXPECT_NE(error.find("'" + dir.file("s.mul") + "' ended at byte"), std::string::npos) << error;
    // Destroyed without a commit: the append is undone.
  }
  EXPECT_EQ(read_file(dir.file("d.mul")), c.dstmul);
}

// An append file counts the run's own bytes, a piece per write, with the
// digest by which they are later told from another program's.
TEST(AppendFileTest, AppendsCountsItsPiecesAndTruncatesBack) {
  TempDir dir;
  write_file(dir.file("d.mul"), "earlier");
  std::string error;
  AppendFile file;
  ASSERT_TRUE(file.Open(dir.file("d.mul"), &error)) << error;
  EXPECT_EQ(file.size(), 7u);
  ASSERT_TRUE(file.Write("+", 1, &error) && file.Write("23456", 5, &error) && file.Sync(&error))
      << error;
  EXPECT_EQ(file.size(), 13u);
  EXPECT_EQ(read_file(dir.file("d.mul")), "earlier+23456");
  ASSERT_EQ(file.written().size(), 2u);
  EXPECT_EQ(file.written()[1].length, 5u);
  EXPECT_EQ(file.written()[1].digest, piece_digest("23456", 5));
  EXPECT_TRUE(file_holds_pieces(dir.file("d.mul"), 7, 13, file.written()));
  EXPECT_TRUE(file_holds_pieces(dir.file("d.mul"), 7, 8, file.written())) << "a first piece";
  EXPECT_FALSE(file_holds_pieces(dir.file("d.mul"), 7, 10, file.written())) << "inside a piece";
  EXPECT_FALSE(file_holds_pieces(dir.file("d.mul"), 6, 12, file.written())) << "other bytes";
  ASSERT_TRUE(file.Close(&error)) << error;
  ASSERT_TRUE(truncate_file(dir.file("d.mul"), 3, &error)) << error;
  EXPECT_EQ(read_file(dir.file("d.mul")), "ear");
  EXPECT_FALSE(truncate_file(dir.file("missing.mul"), 0, &error));
  EXPECT_NE(error.find("missing.mul"), std::string::npos) << error;
  EXPECT_FALSE(file.Open(dir.file("missing.mul"), &error));
  EXPECT_NE(error.find("missing.mul"), std::string::npos) << error;
}

// Bytes another program appends between two of the run's writes are never
// written over: the system puts the run's write after them, and the write
// fails, naming the file and where it ended; the run's length stays what
// it gave the file, and it appends nothing more.
TEST(AppendFileTest, AWriteAfterAnotherProgramsBytesFails) {
  TempDir dir;
  write_file(dir.file("d.mul"), "earlier");
  std::string error;
  AppendFile file, other;
  ASSERT_TRUE(file.Open(dir.file("d.mul"), &error) && file.Write("abc", 3, &error)) << error;
  ASSERT_TRUE(other.Open(dir.file("d.mul"), &error) && other.Write("XYZ", 3, &error) &&
              other.Close(&error))
      << error;
  EXPECT_FALSE(file.Write("def", 3, &error));
  EXPECT_EQ(error, "cannot append to '" + dir.file("d.mul") +
                       "': another program wrote to it while this run appended (it ended at "
                       "byte 16 after this run's write, not at byte 13)");
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(file.written().size(), 1u);
  EXPECT_FALSE(file.Write("g", 1, &error));
  EXPECT_NE(error.find("another program wrote to it"), std::string::npos) << error;
  EXPECT_TRUE(file.Close(&error)) << error;
  EXPECT_EQ(read_file(dir.file("d.mul")), "earlierabcXYZdef");
}

TEST(AppendFileTest, CloneOrCopyGivesAFileOfItsOwn) {
  TempDir dir;
  // The distinct last three bytes show up a copy that loses or repeats its tail, which a run of
  // equal letters would show only by length.
  write_file(dir.file("d.mul"), std::string(300000, 'q') + "end");
  std::string error;
  InputFile in;
  OutputFile out;
  ASSERT_TRUE(in.Open(dir.file("d.mul"), &error) && out.Create(dir.file("d.mul.bak"), &error) &&
              clone_or_copy(in, &out, &error) && out.Close(&error) &&
              commit_outputs({&out}, CommitOptions(), &error))
      << error;
  EXPECT_EQ(read_file(dir.file("d.mul.bak")), read_file(dir.file("d.mul")));
  // Growing the one leaves the other as it was.
  AppendFile grown;
  ASSERT_TRUE(grown.Open(dir.file("d.mul"), &error) && grown.Write("+", 1, &error) &&
              grown.Close(&error))
      << error;
  // Were the backup a second name of the same file, it would now hold 300004 bytes.
  EXPECT_EQ(read_file(dir.file("d.mul.bak")).size(), 300003u);
}

TEST(AppendTest, TheWarningSaysWhenUnusedBytesExceedHalf) {
  struct Row {
    std::uint64_t size, used;
    bool warns;
  };
  // Exactly half does not warn: 100 with 50 used stays silent, 49 warns. The odd size checks the
  // rounding: of 101 bytes, 51 unused exceed 50.5 and 50 do not. An empty file has nothing unused.
  const Row rows[] = {{100, 50, false}, {100, 49, true}, {101, 50, true}, {101, 51, false},
                      {0, 0, false},    {10, 0, true},   {10, 10, false}};
  for (const Row& row : rows) {
    const std::string warning = unused_bytes_warning("d.mul", row.size, row.used);
    EXPECT_EQ(!warning.empty(), row.warns) << row.size << " " << row.used;
  }
  EXPECT_EQ(unused_bytes_warning("d.mul", 100, 20),
            "DSTMUL 'd.mul' holds 80 of its 100 bytes that no record names; idxmerge "
            "--repack writes the pair without them");
}

// --- The repack --------------------------------------------------------------

// What a repack must give: every record's data, length and extra kept,
// empty records as they were, and data no larger than the bytes named.
std::string check_repack(const std::vector<IndexRecord>& before, const std::string& before_mul,
                         const std::vector<IndexRecord>& after, const std::string& after_mul) {
  // The counts are compared first because the loops below index both vectors with the same i. The
  // result is the first fault found, or an empty string when there is none.
  if (after.size() != before.size()) return "record count differs";
  std::map<std::uint64_t, std::uint64_t> moved;  // earlier offset -> new offset, all shared
  for (std::size_t i = 0; i < before.size(); ++i) {
    const IndexRecord& b = before[i];
    const IndexRecord& a = after[i];
    const std::string at = "record " + std::to_string(i);
    if (b.empty()) {
      // The whole record is compared, so even the offset of an empty record must be kept.
      if (!(a == b)) return at + ": an empty record changed";
      continue;
    }
    if (a.length != b.length || a.extra != b.extra) return at + ": length or extra changed";
    if (data_of(a, after_mul) != data_of(b, before_mul)) return at + ": data differs";
  }
  // Records that shared bytes before still share them: the same earlier
  // byte is at one new place, whichever record names it.
  for (std::size_t i = 0; i < before.size(); ++i) {
    const IndexRecord& b = before[i];
    if (b.empty()) continue;
    for (std::uint32_t k = 0; k < b.length; ++k) {
      // emplace keeps an entry that is already there, so the first record to name a byte fixes its
      // new place. If {0, 4} moved to 0 and {2, 4} to 4, byte 2 would be at 2 for the first and at
      // 4 for the second: copied apart.
      const auto placed = moved.emplace(std::uint64_t{b.offset} + k, after[i].offset + k);
      if (placed.first->second != after[i].offset + std::uint64_t{k}) {
        return "record " + std::to_string(i) + ": shared data was copied apart";
      }
    }
  }
  // Overlapping bytes count once in named_bytes, so this equality demands that each named byte is
  // written once and nothing else is.
  if (after_mul.size() != named_bytes(before)) return "the data file holds bytes no record names";
  return std::string();
}

TEST(RepackTest, RandomPairsAgainstAModelWithSharedDataStayingShared) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string mul;
    std::vector<IndexRecord> records = random_records(&rng, 1 + rng() % 40, &mul);
    // Unnamed bytes in between, and records out of file order.
    mul = "--" + mul + "----";
    for (IndexRecord& r : records) {
      // Only records with data move with the two bytes put in front. An empty record's offset is a
      // mark, not a place, and 0xFFFFFFFF + 2 would wrap to 1.
      if (!r.empty()) r.offset += 2;
    }
    std::shuffle(records.begin(), records.end(), rng);
    TempDir dir;
    // Two bytes are less than a record of 12, so they must be reported as trailing bytes and not
    // read as a record.
    write_file(dir.file("a.idx"), index_bytes(records) + "xy");
    write_file(dir.file("a.mul"), mul);
    // Both ways of copying must meet the same model, each from freshly opened inputs.
    for (CopyMethod method : {CopyMethod::kPortable, CopyMethod::kFastest}) {
      InputFile idx, data;
      OutputFile out_idx, out_mul;
      RepackSummary summary;
      std::string error;
      // Both outputs are closed before they are committed together, and the results are read under
      // their final names only after that.
      ASSERT_TRUE(idx.Open(dir.file("a.idx"), &error) && data.Open(dir.file("a.mul"), &error) &&
                  out_idx.Create(dir.file("idx.wfg"), &error) &&
                  out_mul.Create(dir.file("mul.wfg"), &error) &&
                  repack_pair(&idx, &data, &out_idx, &out_mul, method, &summary, &error) &&
                  out_idx.Close(&error) && out_mul.Close(&error) &&
                  commit_outputs({&out_idx, &out_mul}, CommitOptions(), &error))
          << error;
      const std::string fault =
          check_repack(records, mul, parse_index(read_file(dir.file("idx.wfg"))),
                       read_file(dir.file("mul.wfg")));
      EXPECT_EQ(fault, "") << "round " << round;
      EXPECT_EQ(summary.trailing_bytes, 2u);
      // Each byte of the input data file is either kept or dropped; one shared by several records
      // is kept once and counted once.
      EXPECT_EQ(summary.data_bytes + summary.dropped_bytes, mul.size());
    }
  }
}

TEST(RepackTest, DataBeyondTheEndIsRefused) {
  TempDir dir;
  // Record 0 is in bounds and record 1 needs bytes 1 to 9 of a 4-byte file, so the message must
  // name the second record.
  write_file(dir.file("a.idx"), index_bytes({{0, 2, 0}, {1, 9, 0}}));
  write_file(dir.file("a.mul"), "abcd");
  InputFile idx, data;
  OutputFile out_idx, out_mul;
  RepackSummary summary;
  std::string error;
  ASSERT_TRUE(idx.Open(dir.file("a.idx"), &error) && data.Open(dir.file("a.mul"), &error) &&
              out_idx.Create(dir.file("idx.wfg"), &error) &&
              out_mul.Create(dir.file("mul.wfg"), &error));
  EXPECT_FALSE(repack_pair(&idx, &data, &out_idx, &out_mul, CopyMethod::kFastest, &summary,
                           &error));
  EXPECT_EQ(error, "record 1: data at offset 1, length 9 (bytes 1 to 9) lies beyond the end of "
                   "MUL '" + dir.file("a.mul") + "' (4 bytes)");
}

}  // namespace
