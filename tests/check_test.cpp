// The check of a pair, driven in-process: small pairs with known reports,
// the listing, pieces of any size, and random pairs against a plain model.

#include "check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Each test sets the checker's counts and exact text against an answer reached another way:
// reports written out by hand, a slow model that looks at every byte and every pair, or a count of
// covers per byte. Records are turned into index bytes, which go in whole through check_index or
// piece by piece through PairChecker, and Finish then yields the report. Fault lines are gathered
// in a string as they come and the formatted summary is put after them, so wording and order are
// tested along with the numbers. The random tests use fixed seeds, so a failing round comes up
// again on the next run.
const std::uint32_t kNone = kNoDataOffset;

// Builds the expected summary without format_summary, so that a change of its wording fails the
// tests. The bytes used by none are an unsigned difference, so used must not be larger than size.
std::string summary(std::uint64_t records, std::uint64_t without, std::uint64_t with,
                    std::uint64_t size, std::uint64_t used, std::uint64_t overlapping,
                    std::uint64_t faults) {
  return "records: " + std::to_string(records) + " (" + std::to_string(without) +
         " without data, " + std::to_string(with) + " with data)\n" + "data file: " +
         std::to_string(size) + " bytes, " + std::to_string(used) + " used by records, " +
         std::to_string(size - used) + " used by none\n" + "overlaps: " +
         std::to_string(overlapping) + " records share data with another\n" +
         "faults: " + std::to_string(faults) + "\n";
}

// What idxcheck prints of a report: the fault lines, as they came, then
// the summary.
std::string report_text(const std::string& fault_lines, const CheckReport& report) {
  return fault_lines + format_summary(report);
}

struct PairCase {
  const char* name;
  std::vector<IndexRecord> records;
  std::string tail;  // bytes after the whole records
  // The size is all that check_index is given of the data file, so no case needs its bytes.
  std::uint64_t data_size;
  std::string expected;  // fault lines and summary
};

TEST(CheckTest, SmallPairs) {
  // Two cases traced: {2,4}, {2,4} and {0,1} cover bytes 2 to 5 and byte 0, so 5 bytes are used
  // and 2 records share. {5,2}, {0,9}, {1,2} and {9,1} cover bytes 0 to 9, so 10 of 12 are used;
  // the first three overlap, while the last only touches the long range and is not counted.
  const PairCase cases[] = {
      {"empty index", {}, "", 10, summary(0, 0, 0, 10, 0, 0, 0)},
      {"empty index and data file", {}, "", 0, summary(0, 0, 0, 0, 0, 0, 0)},
      {"no-data offset, any length", {{kNone, 5, 1}}, "", 10, summary(1, 1, 0, 10, 0, 0, 0)},
      {"length 0, offset far beyond the file", {{1000, 0, 1}}, "", 10,
       summary(1, 1, 0, 10, 0, 0, 0)},
      {"both no-data fields", {{kNone, 0, 0}}, "", 10, summary(1, 1, 0, 10, 0, 0, 0)},
      {"data up to the last byte", {{4, 6, 0}}, "", 10, summary(1, 0, 1, 10, 6, 0, 0)},
      {"one byte beyond the end", {{4, 7, 0}}, "", 10,
       "fault: record 0: data at offset 4, length 7 (bytes 4 to 10) lies beyond the end of "
       "the data file (10 bytes)\n" + summary(1, 0, 1, 10, 0, 0, 1)},
      {"beginning beyond the end", {{0, 2, 0}, {20, 3, 0}}, "", 10,
       "fault: record 1: data at offset 20, length 3 (bytes 20 to 22) lies beyond the end of "
       "the data file (10 bytes)\n" + summary(2, 0, 2, 10, 2, 0, 1)},
      {"any data of an empty data file", {{0, 1, 0}}, "", 0,
       "fault: record 0: data at offset 0, length 1 (bytes 0 to 0) lies beyond the end of "
       "the data file (0 bytes)\n" + summary(1, 0, 1, 0, 0, 0, 1)},
      {"an end past 32 bits", {{0xFFFFFFFEu, 0xFFFFFFFFu, 0}}, "", 10,
       "fault: record 0: data at offset 4294967294, length 4294967295 (bytes 4294967294 to "
       "8589934588) lies beyond the end of the data file (10 bytes)\n" +
           summary(1, 0, 1, 10, 0, 0, 1)},
      {"partial record of 5 bytes", {{0, 2, 0}}, "abcde", 10,
       "fault: the index ends in 5 bytes that are not a whole record\n" +
           summary(1, 0, 1, 10, 2, 0, 1)},
      {"partial record of 11 bytes only", {}, std::string(11, '\xFF'), 10,
       "fault: the index ends in 11 bytes that are not a whole record\n" +
           summary(0, 0, 0, 10, 0, 0, 1)},
      {"a record beyond, then a partial record", {{8, 3, 0}}, "x", 10,
       "fault: record 0: data at offset 8, length 3 (bytes 8 to 10) lies beyond the end of "
       "the data file (10 bytes)\nfault: the index ends in 1 bytes that are not a whole "
       "record\n" + summary(1, 0, 1, 10, 0, 0, 2)},
      {"shared data counted once", {{2, 4, 0}, {2, 4, 1}, {0, 1, 2}}, "", 10,
       summary(3, 0, 3, 10, 5, 2, 0)},
      {"partly overlapping data", {{0, 5, 0}, {3, 5, 0}}, "", 10, summary(2, 0, 2, 10, 8, 2, 0)},
      {"adjacent data does not overlap", {{0, 5, 0}, {5, 5, 0}}, "", 10,
       summary(2, 0, 2, 10, 10, 0, 0)},
      {"data inside another's", {{0, 10, 0}, {4, 1, 0}, {9, 1, 0}}, "", 10,
       summary(3, 0, 3, 10, 10, 3, 0)},
      {"a long range overlapping two that do not touch", {{5, 2, 0}, {0, 9, 0}, {1, 2, 0}, {9, 1, 0}},
       "", 12, summary(4, 0, 4, 12, 10, 3, 0)},
      {"no data of one overlaps nothing", {{0, 4, 0}, {2, 0, 0}, {kNone, 4, 0}}, "", 10,
       summary(3, 2, 1, 10, 4, 0, 0)},
      {"a record beyond neither uses nor overlaps", {{6, 2, 0}, {4, 8, 0}}, "", 10,
       "fault: record 1: data at offset 4, length 8 (bytes 4 to 11) lies beyond the end of "
       "the data file (10 bytes)\n" + summary(2, 0, 2, 10, 2, 0, 1)},
  };
  for (const PairCase& c : cases) {
    std::string lines;
    const CheckReport report =
        check_index(index_bytes(c.records) + c.tail, c.data_size, &lines);
    EXPECT_EQ(report_text(lines, report), c.expected) << c.name;
    // The count has to be above zero exactly when the text holds a fault line. Searching with the
    // colon matters: the summary's own "faults: 0" does not contain "fault:".
    EXPECT_EQ(report.faults() > 0, c.expected.find("fault:") != std::string::npos) << c.name;
  }
}

// Ids past 65535 are checked like any other and named as they are.
TEST(CheckTest, RecordsAtAndBeyond65536) {
  // Ids 0 to 65535, of which the last is then given data; the records pushed after it are the
  // first whose ids need more than 16 bits. An id cut to 16 bits would name record 65536 as 0.
  std::vector<IndexRecord> records(65536, IndexRecord{kNone, 0, 0});
  records[65535] = {0, 4, 0};
  records.push_back({2, 9, 0});   // 65536: beyond
  records.push_back({1, 2, 0});   // 65537: sound, overlaps 65535
  records.push_back({10, 1, 0});  // 65538: beyond
  std::string lines;
  const CheckReport report = check_index(index_bytes(records), 10, &lines);
  // Of the four records with data two are sound: {0,4} covers bytes 0 to 3 and {1,2} lies inside
  // it, which makes 4 bytes used and 2 records overlapping. The other two are the 2 faults.
  EXPECT_EQ(report_text(lines, report),
            "fault: record 65536: data at offset 2, length 9 (bytes 2 to 10) lies beyond the end "
            "of the data file (10 bytes)\n"
            "fault: record 65538: data at offset 10, length 1 (bytes 10 to 10) lies beyond the "
            "end of the data file (10 bytes)\n" +
                summary(65539, 65535, 4, 10, 4, 2, 2));
}

TEST(CheckTest, ListRows) {
  const std::vector<IndexRecord> records = {
      {0, 3, 7}, {kNone, 5, 4294967295u}, {3, 0, 1}, {8, 3, 2}, {4294967294u, 1, 0}};
  // No receiver for fault lines is given here; the faults must be counted all the same.
  PairChecker checker(10);
  std::string rows = format_list_header();
  // Four bytes too few for a record: they get no row in the listing but do count as a fault.
  const std::string bytes = index_bytes(records) + "tail";
  checker.Add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
              [&rows](std::uint64_t id, const IndexRecord& record, RecordKind kind) {
                rows += format_list_row(id, record, kind);
              });
  // Compared before Finish is called, so Add alone has to deliver every row.
  EXPECT_EQ(rows,
            "id\toffset\tlength\textra\tkind\n"
            "0\t0\t3\t7\tdata\n"
            "1\t4294967295\t5\t4294967295\tnone\n"
            "2\t3\t0\t1\tnone\n"
            "3\t8\t3\t2\tfault\n"
            "4\t4294967294\t1\t0\tfault\n");
  // Rows 3 and 4 and the partial record at the end make three.
  EXPECT_EQ(checker.Finish().faults(), 3u);
}

struct SwapCase {
  const char* name;
  std::string data;         // the data file as given, read as an index
  std::uint64_t index_size;  // of the index as given
  bool failed_at_once;      // after the first record
  bool sound;
};

// A pair given the wrong way round reads as a sound pair with data the
// other way; anything else does not, and a real data file says so at its
// first record, so that the probe need not read it whole.
TEST(CheckTest, SwapProbeTellsAnIndexGivenAsTheDataFile) {
  // The fifth case separates the two answers: records without data never make the probe fail, yet
  // they do not make a sound pair either, because no record has data. In the fourth the first
  // record is sound by itself, and only the total of 15 bytes shows at once that this is no index.
  const SwapCase cases[] = {
      {"an index of the data file", index_bytes({{0, 4, 9}, {kNone, 0, 8}, {2, 4, 7}}), 10, false,
       true},
      {"one record reaches beyond", index_bytes({{0, 4, 9}, {8, 4, 7}}), 10, false, false},
      {"data bytes", "abcdefghijkl" + std::string(24, 'x'), 10, true, false},
      {"not a whole number of records", index_bytes({{0, 4, 9}}) + "xyz", 10, true, false},
      {"records without data alone", std::string(36, '\0'), 10, false, false},
      {"empty", "", 10, true, false},
  };
  for (const SwapCase& c : cases) {
    // The roles are reversed: the records read from the data file are held against the size of the
    // index. The probe is told the full length beforehand, so it can reject a partial record
    // before the end is reached.
    SwapProbe probe(c.index_size, c.data.size());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(c.data.data());
    // The minimum keeps the empty case from reading past its bytes; both pieces are then of length
    // 0.
    const std::size_t first = std::min<std::size_t>(c.data.size(), kIndexRecordSize);
    probe.Add(bytes, first);
    EXPECT_EQ(probe.Failed(), c.failed_at_once) << c.name;
    // The rest is added even when the probe has already failed, and the verdict below must still
    // be that the pair is not sound.
    probe.Add(bytes + first, c.data.size() - first);
    EXPECT_EQ(!probe.Failed() && probe.Sound(), c.sound) << c.name;
  }
}

// The simple statement of a check: every byte of the data file looked at,
// every pair of records compared.
struct ModelRecord {
  IndexRecord record;
  // One of "none", "fault" and "data", compared with what record_kind_name returns.
  std::string kind;
};

// Returns the full expected text and appends one entry to listed for each whole record. The list
// must be empty on entry, since the number of faults is worked out from its size.
std::string model_check(const std::string& index, std::uint64_t data_size,
                        std::vector<ModelRecord>* listed) {
  const std::vector<IndexRecord> records = parse_index(index);
  std::vector<bool> used(data_size, false);
  std::string faults;
  std::uint64_t without = 0;
  std::vector<std::size_t> sound;
  for (std::size_t id = 0; id < records.size(); ++id) {
    const IndexRecord& r = records[id];
    std::string kind;
    // Tested before the range, so a record without data is never a fault, however far its offset
    // or length would reach.
    if (r.offset == 0xFFFFFFFFu || r.length == 0) {
      ++without;
      kind = "none";
    } else if (std::uint64_t{r.offset} + r.length > data_size) {
      // The last byte itself, not the one after it: offset 8 and length 3 give 10. The length is
      // not 0 in this branch, so taking 1 away cannot wrap. The sum is made in 64 bits, as two
      // 32-bit fields can add up to more than 32 bits hold.
      const std::uint64_t last = std::uint64_t{r.offset} + r.length - 1;
      faults += "fault: record " + std::to_string(id) + ": data at offset " +
                std::to_string(r.offset) + ", length " + std::to_string(r.length) + " (bytes " +
                std::to_string(r.offset) + " to " + std::to_string(last) +
                ") lies beyond the end of the data file (" + std::to_string(data_size) +
                " bytes)\n";
      kind = "fault";
    } else {
      // The branch above has ruled out ends beyond data_size, so b stays inside the vector.
      for (std::uint64_t b = r.offset; b < std::uint64_t{r.offset} + r.length; ++b) used[b] = true;
      sound.push_back(id);
      kind = "data";
    }
    listed->push_back({r, kind});
  }
  std::uint64_t overlapping = 0;
  for (std::size_t i : sound) {
    for (std::size_t j : sound) {
      const IndexRecord& a = records[i];
      const IndexRecord& b = records[j];
      // Both comparisons are strict because the end is the byte after the data: {0,5} and {5,5}
      // give 5 < 5 and do not overlap. Positions are compared rather than contents, so two equal
      // records do overlap each other, but none overlaps itself.
      if (i != j && std::uint64_t{a.offset} < std::uint64_t{b.offset} + b.length &&
          std::uint64_t{b.offset} < std::uint64_t{a.offset} + a.length) {
        ++overlapping;
        // A record counts once, however many others it shares bytes with.
        break;
      }
    }
  }
  std::uint64_t used_bytes = 0;
  for (bool u : used) used_bytes += u ? 1 : 0;
  const std::uint64_t tail = index.size() % kIndexRecordSize;
  // Added after the loop over the records because the checker, too, reports the partial record
  // last.
  if (tail > 0) {
    faults += "fault: the index ends in " + std::to_string(tail) +
              " bytes that are not a whole record\n";
  }
  // Listed records that are neither without data nor sound are the ones beyond the end; a partial
  // record adds one more.
  const std::uint64_t fault_count = (listed->size() - without - sound.size()) + (tail > 0);
  return faults + summary(records.size(), without, records.size() - without, data_size,
                          used_bytes, overlapping, fault_count);
}

// Three draws in ten pick an edge: 0, the largest value, or one of the four largest. The rest stay
// below small_bound, which must not be 0.
std::uint32_t random_field(std::mt19937& rng, std::uint32_t small_bound) {
  switch (rng() % 10) {
    case 0: return 0;
    case 1: return 0xFFFFFFFFu;
    case 2: return 0xFFFFFFFFu - rng() % 4;
    default: return rng() % small_bound;
  }
}

// Random pairs, fed in random pieces: the report and every listed row
// agree with the model.
TEST(CheckTest, RandomPairsAgreeWithTheModel) {
  std::mt19937 rng(20261201);
  for (int round = 0; round < 2000; ++round) {
    // From 0 to 79 bytes, while the small offsets go up to 89 and the small lengths up to 29, so
    // records fall inside, across and beyond the end.
    const std::uint64_t data_size = rng() % 80;
    std::vector<IndexRecord> records(rng() % 24);
    for (IndexRecord& r : records) {
      r.offset = random_field(rng, 90);
      r.length = random_field(rng, 30);
      r.extra = static_cast<std::uint32_t>(rng());
    }
    std::string index = index_bytes(records);
    // One to 11 bytes, never enough for another whole record.
    if (rng() % 4 == 0) index += std::string(1 + rng() % 11, '\x5A');

    // Made anew in each round, as the model counts its faults from the size of this list.
    std::vector<ModelRecord> expected_rows;
    const std::string expected = model_check(index, data_size, &expected_rows);

    std::string lines;
    PairChecker checker(data_size, [&lines](const std::string& line) { lines += line; });
    std::vector<ModelRecord> rows;
    const PairChecker::RecordVisit visit = [&rows](std::uint64_t id, const IndexRecord& record,
                                                   RecordKind kind) {
      // Ids must run from 0 without a gap, so the next one equals the number of rows so far.
      EXPECT_EQ(id, rows.size());
      rows.push_back({record, record_kind_name(kind)});
    };
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(index.data());
    for (std::size_t at = 0; at < index.size();) {
      // Pieces of 0 to 29 bytes: empty ones are allowed, and a record may be split over several
      // calls, so the checker has to keep its beginning until the rest comes.
      const std::size_t n = std::min<std::size_t>(index.size() - at, rng() % 30);
      checker.Add(bytes + at, n, visit);
      at += n;
    }
    const CheckReport report = checker.Finish();
    ASSERT_EQ(report_text(lines, report), expected) << "round " << round;
    // An ASSERT, since the loop below indexes both lists by the same i.
    ASSERT_EQ(rows.size(), expected_rows.size()) << "round " << round;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, expected_rows[i].record) << "round " << round << ", id " << i;
      EXPECT_EQ(rows[i].kind, expected_rows[i].kind) << "round " << round << ", id " << i;
    }
  }
}

// More sound records than one block of ranges holds, in shuffled order:
// the blocks sorted apart and merged give the bytes in use and the
// overlaps that a count of the records over every byte gives.
TEST(CheckTest, ManyBlocksOfRangesAgreeWithAByteCount) {
  const std::uint64_t data_size = std::uint64_t{1} << 22;
  std::mt19937 rng(20261217);
  std::vector<IndexRecord> records(2500000);
  for (IndexRecord& r : records) {
    // The length is drawn first because the bound of the offset depends on it. Every record ends
    // within the data file, so no fault is expected.
    r.length = 1 + rng() % 3;
    r.offset = static_cast<std::uint32_t>(rng() % (data_size - r.length));
    r.extra = 0;
  }
  std::vector<std::uint8_t> cover(data_size + 1, 0);
  for (const IndexRecord& r : records) {
    for (std::uint32_t b = r.offset; b < r.offset + r.length; ++b) {
      // The count stops at 2: more says nothing further, and the 8-bit counter cannot wrap.
      if (cover[b] < 2) ++cover[b];
    }
  }
  std::uint64_t used = 0;
  std::vector<std::uint32_t> shared_before(data_size + 1, 0);  // bytes covered twice, prefix
  for (std::uint64_t b = 0; b < data_size; ++b) {
    used += cover[b] > 0;
    // Entry b + 1 holds how many of the bytes 0 to b are covered at least twice, so the difference
    // of two entries gives that number for a range without walking it.
    shared_before[b + 1] = shared_before[b] + (cover[b] > 1);
  }
  std::uint64_t overlapping = 0;
  for (const IndexRecord& r : records) {
    // A record covers each of its own bytes once, so a byte covered twice belongs to another
    // record as well. With {0,3} and {2,2} only byte 2 is shared and the prefix reads 0, 0, 0, 1,
    // 1: the first record compares 1 with 0, the second 1 with 0, and both count.
    overlapping += shared_before[r.offset + r.length] > shared_before[r.offset];
  }
  std::string lines;
  const CheckReport report = check_index(index_bytes(records), data_size, &lines);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(report.used_bytes, used);
  EXPECT_EQ(report.overlapping, overlapping);
  EXPECT_EQ(report.with_data, records.size());
}

// Zeros taken without their bytes (the holes of a sparse index) give the
// report and fault lines of the same bytes taken as they are, wherever the
// holes begin and end, inside records or between them.
TEST(CheckTest, ZerosTakenWholeAgreeWithTheirBytes) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 500; ++round) {
    const std::uint64_t data_size = rng() % 40;
    std::vector<IndexRecord> records(rng() % 30);
    for (IndexRecord& r : records) {
      if (rng() % 2 == 0) continue;  // zeros: no data
      r.offset = rng() % 50;
      r.length = 1 + rng() % 10;
      // Small values leave zero bytes inside the fields of records with data, so runs of zeros
      // also begin and end within a record.
      r.extra = rng() % 3;
    }
    // Up to 11 zeros at the end, so that a partial record may consist of zeros alone.
    std::string index = index_bytes(records) + std::string(rng() % 12, '\0');
    std::string expected_lines;
    const CheckReport expected = check_index(index, data_size, &expected_lines);

    std::string lines;
    PairChecker checker(data_size, [&lines](const std::string& line) { lines += line; });
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(index.data());
    for (std::size_t at = 0; at < index.size();) {
      std::size_t n = std::min<std::size_t>(index.size() - at, rng() % 40);
      // True for an empty piece as well, so AddZeros is also called with 0.
      const bool zeros = std::all_of(bytes + at, bytes + at + n, [](unsigned char b) { return b == 0; });
      // Only about half of the zero pieces go in by length; the others go in as bytes, so both
      // ways are mixed within one index and even within one record.
      if (zeros && rng() % 2 == 0) {
        checker.AddZeros(n);
      } else {
        checker.Add(bytes + at, n);
      }
      at += n;
    }
    const CheckReport report = checker.Finish();
    ASSERT_EQ(lines + format_summary(report), expected_lines + format_summary(expected))
        << "round " << round;
  }
}

}  // namespace
