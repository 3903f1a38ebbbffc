/*
 * Checks the index record format, the placing of single records and whole merges, against results
 * worked out by hand or against the portable copier. The fixture tests run once for each copy
 * method: they write four input files, do a dry run and then the real merge on the same open
 * inputs, and demand that the two agree. Where IDXMERGE_HAVE_MMAP is set, further tests compare
 * the other methods with the portable one on broken runs and uncached inputs, and cut an input
 * short after it was opened.
 */
#include "commit.h"
#include "merge.h"

#include <gtest/gtest.h>

#if IDXMERGE_HAVE_MMAP
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

}  // namespace

// Defined outside the unnamed namespace so that argument-dependent lookup finds it when
// std::vector compares its elements.
bool operator==(const ReplacedRun& a, const ReplacedRun& b) {
  return a.first_destination == b.first_destination && a.first_source == b.first_source &&
         a.count == b.count && a.bytes == b.bytes;
}
// GoogleTest prints a mismatch through this; {5, 2, 1, 0} reads as one record, destination 5 from
// source 2, bringing no data.
std::ostream& operator<<(std::ostream& os, const ReplacedRun& r) {
  return os << "{" << r.first_destination << ", " << r.first_source << ", " << r.count << ", "
            << r.bytes << "}";
}

namespace {

// Twelve different byte values make a swapped field or byte order show. Those of extra lie above
// 0x7F, so a sign extension while decoding would show too.
TEST(IndexRecordTest, EncodesLittleEndianFieldsInOrder) {
  IndexRecord r;
  r.offset = 0x04030201u;
  r.length = 0x08070605u;
  r.extra = 0xFCFDFEFFu;
  unsigned char bytes[kIndexRecordSize];
  encode_record(r, bytes);
  const unsigned char expected[kIndexRecordSize] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFE, 0xFD, 0xFC};
  EXPECT_EQ(std::string(bytes, bytes + 12), std::string(expected, expected + 12));
  EXPECT_EQ(decode_record(bytes), r);
}

// Offset 0 is a valid place for data, and 0xFFFFFFFE is the last offset below the one that marks a
// record without data.
TEST(IndexRecordTest, EitherFieldMakesARecordEmpty) {
  EXPECT_TRUE((IndexRecord{kNoDataOffset, 5, 0}.empty()));
  EXPECT_TRUE((IndexRecord{7, 0, 0}.empty()));
  EXPECT_FALSE((IndexRecord{0, 1, 0}.empty()));
  EXPECT_FALSE((IndexRecord{0xFFFFFFFEu, 1, 0}.empty()));
}

// One call of place_record: offset and length are the record's, data_size is the size of the file
// that holds its data, and mul_size is the size of the output so far, which becomes the record's
// new offset.
struct PlaceCase {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint64_t data_size;
  std::uint64_t mul_size;
  bool ok;
};

// The fifth case sums to 0x1FFFFFFFD; in 32 bits that would wrap to 0xFFFFFFFD, below the file
// size, and the record would pass. The limit on the output concerns where a record starts, not
// where it ends: one byte at 0xFFFFFFFE is accepted although the output then grows to 0xFFFFFFFF.
TEST(PlaceRecordTest, DataMustLieInsideItsFileAndTheOffsetFit32Bits) {
  const PlaceCase cases[] = {
      {0, 10, 10, 0, true},                       // ends exactly at the end of the file
      {1, 10, 10, 0, false},                      // one byte beyond
      {10, 1, 10, 0, false},                      // starts at the end
      {0xFFFFFFFEu, 1, 0xFFFFFFFFull, 0, true},   // the highest start there is
      {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFull, 0, false},  // sum past 32 bits, no wrap
      {0, 0xFFFFFFFFu, 0xFFFFFFFFull, 0, true},   // the longest record
      {0, 0xFFFFFFFFu, 0xFFFFFFFEull, 0, false},
      {0, 1, 1, 0xFFFFFFFEull, true},             // the last output offset a record can get
      {0, 1, 1, 0xFFFFFFFFull, false},            // would read as "no data"
      {0, 1, 1, 0x100000000ull, false},
  };
  for (const PlaceCase& c : cases) {
    IndexRecord r{c.offset, c.length, 42};
    std::uint64_t mul_size = c.mul_size;
    std::string reason;
    const bool ok = place_record(&r, "DSTMUL 'd.mul'", c.data_size, &mul_size, &reason);
    EXPECT_EQ(ok, c.ok) << "offset " << c.offset << " length " << c.length << " in "
                        << c.data_size << " bytes, output at " << c.mul_size;
    if (ok) {
      // Placing turns the input offset into the output offset and advances the running size by the
      // length, ready for the next record.
      EXPECT_EQ(r.offset, c.mul_size);
      EXPECT_EQ(mul_size, c.mul_size + c.length);
      EXPECT_EQ(r.extra, 42u);
    } else {
      EXPECT_FALSE(reason.empty());
      // A refused record takes no room in the output.
      EXPECT_EQ(mul_size, c.mul_size);
    }
  }
}

// The last byte in the message is inclusive: 100 + 200 - 1 = 299, while a file of 150 bytes ends
// at byte 149.
TEST(PlaceRecordTest, ReasonNamesTheFileAndTheBounds) {
  IndexRecord r{100, 200, 0};
  std::uint64_t mul_size = 0;
  std::string reason;
  ASSERT_FALSE(place_record(&r, "SRCMUL 's.mul'", 150, &mul_size, &reason));
  EXPECT_EQ(reason,
            "data at offset 100, length 200 (bytes 100 to 299) lies beyond the end of "
            "SRCMUL 's.mul' (150 bytes)");
}

// Builds input pairs in a temporary directory and merges them with either
// copy method.
class MergeFixture : public ::testing::TestWithParam<CopyMethod> {
 protected:
  void SetInputs(const std::vector<IndexRecord>& src, const std::string& src_data,
                 const std::vector<IndexRecord>& dst, const std::string& dst_data) {
    SetRaw(index_bytes(src), src_data, index_bytes(dst), dst_data);
  }
  // Takes the index bytes as they are, so that a test can give an index whose size is not a whole
  // number of records.
  void SetRaw(const std::string& srcidx, const std::string& srcmul, const std::string& dstidx,
              const std::string& dstmul) {
    write_file(dir_.file("s.idx"), srcidx);
    write_file(dir_.file("s.mul"), srcmul);
    write_file(dir_.file("d.idx"), dstidx);
    write_file(dir_.file("d.mul"), dstmul);
  }

  // Runs the merge; on success *idx and *mul hold the outputs and summary_
  // what it did. The dry run of the same merge must agree in every case.
  bool Merge(const TileMap& tilemap, std::vector<IndexRecord>* idx, std::string* mul,
             std::string* error) {
    InputFile srcidx, srcmul, dstidx, dstmul;
    EXPECT_TRUE(srcidx.Open(dir_.file("s.idx"), error) && srcmul.Open(dir_.file("s.mul"), error) &&
                dstidx.Open(dir_.file("d.idx"), error) && dstmul.Open(dir_.file("d.mul"), error))
        << *error;
    const MergeInputs inputs{{{&srcidx, &srcmul}}, &dstidx, &dstmul};
    MergeSummary dry;
    std::string dry_error;
    // The dry run comes before any output is created, and has its own summary and error so that
    // the real merge can be compared with it afterwards.
    const bool dry_ok = check_merge(one_pair_map(tilemap), inputs, &dry, &dry_error);

    OutputFile out_idx, out_mul;
    EXPECT_TRUE(out_idx.Create(dir_.file("idx.wfg"), error));
    EXPECT_TRUE(out_mul.Create(dir_.file("mul.wfg"), error));
    // The outputs reach their final paths with the commit, so they are closed, then committed, and
    // read back only after that.
    const bool ok = copyart(one_pair_map(tilemap), inputs, &out_idx, &out_mul, GetParam(), &summary_, error) &&
                    out_idx.Close(error) && out_mul.Close(error) &&
                    commit_outputs({&out_idx, &out_mul}, CommitOptions(), error);
    EXPECT_EQ(dry_ok, ok);
    if (ok) {
      *idx = parse_index(read_file(dir_.file("idx.wfg")));
      *mul = read_file(dir_.file("mul.wfg"));
      EXPECT_EQ(summary_.records, idx->size());
      EXPECT_EQ(summary_.data_bytes, mul->size());
      EXPECT_EQ(dry.records, summary_.records);
      EXPECT_EQ(dry.replaced, summary_.replaced);
      EXPECT_EQ(dry.data_bytes, summary_.data_bytes);
      EXPECT_EQ(dry.runs, summary_.runs);
    } else {
      // A refused merge must give word for word the reason that the dry run gave.
      EXPECT_EQ(dry_error, *error);
    }
    return ok;
  }

  TempDir dir_;
  // Holds what the latest Merge reported, for a test to check after the call.
  MergeSummary summary_;
};

TEST_P(MergeFixture, ReplacesMappedRecordsAndPacksAllData) {
  // Destination: "AAAA" "BB" (stored in reverse order), an empty record of
  // each kind, and two records sharing the same bytes.
  SetInputs({{0, 3, 900}, {3, 0, 901}, {kNoDataOffset, 3, 902}},
            "xyz",
            {{4, 4, 1}, {2, 2, 2}, {kNoDataOffset, 9, 3}, {77, 0, 4}, {0, 2, 5}, {0, 2, 6}},
            "CCBBAAAA");
  std::vector<IndexRecord> idx;
  std::string mul, error;
  // Each entry gives the destination id and then the source id, so record 1 takes source record 0
  // and record 5 takes source record 2.
  ASSERT_TRUE(Merge({{1, 0}, {5, 2}}, &idx, &mul, &error)) << error;
  const std::vector<IndexRecord> expected = {
      {0, 4, 1},               // unmapped: packed at 0
      {4, 3, 900},             // source record 0 with its extra
      {kNoDataOffset, 9, 3},   // empty records unchanged
      {77, 0, 4},
      {7, 2, 5},               // shared bytes copied twice
      {kNoDataOffset, 3, 902}, // a mapped empty source record, exactly as read
  };
  EXPECT_EQ(idx, expected);
  // BB is gone because record 1 was replaced. CC appears once, from record 4, because record 5 now
  // has no data: 4 + 3 + 2 = 9 bytes.
  EXPECT_EQ(mul, "AAAAxyzCC");
  // The empty source record brings no data, whatever its length says.
  EXPECT_EQ(summary_.runs, (std::vector<ReplacedRun>{{1, 0, 1, 3}, {5, 2, 1, 0}}));
  // The count is of records, so the replaced record that brings no data counts too.
  EXPECT_EQ(summary_.replaced, 2u);
}

TEST_P(MergeFixture, TrailingPartialRecordAndIdsBeyondTheEndAreIgnored) {
  SetRaw(index_bytes({{0, 1, 7}}), "S", index_bytes({{0, 2, 1}, {2, 1, 2}}) + "12345", "ddD");
  std::vector<IndexRecord> idx;
  std::string mul, error;
  // The destination has two whole records, so of the mapped ids only 1 finds one; 2 and 65535
  // change nothing. The five extra index bytes are too few for a record of twelve.
  ASSERT_TRUE(Merge({{1, 0}, {2, 0}, {65535, 0}}, &idx, &mul, &error)) << error;
  EXPECT_EQ(idx, (std::vector<IndexRecord>{{0, 2, 1}, {2, 1, 7}}));
  EXPECT_EQ(mul, "ddS");
}

TEST_P(MergeFixture, EmptyDestinationGivesEmptyOutputs) {
  SetInputs({{0, 1, 0}}, "S", {}, "");
  std::vector<IndexRecord> idx;
  std::string mul, error;
  // Id 0 is mapped, but a destination without records has nothing to replace, so the merge
  // succeeds with two empty files.
  ASSERT_TRUE(Merge({{0, 0}}, &idx, &mul, &error)) << error;
  EXPECT_TRUE(idx.empty());
  EXPECT_TRUE(mul.empty());
}

TEST_P(MergeFixture, RecordsLargerThanTheStagingBufferAndManyRecords) {
  // Records well past one staging buffer, and more records than one chunk of
  // the index, in shuffled order in the data file.
  std::string data;
  std::vector<IndexRecord> dst;
  const std::uint32_t big = 3u << 20;
  for (std::uint32_t i = 0; i < big; ++i) data += static_cast<char>('a' + i % 23);
  dst.push_back({0, big, 0});
  for (std::uint32_t i = 0; i < 70000; ++i) {
    // The start is at most big - 6 and the length at most 5, so a record ends inside the data. The
    // product stays below 2^32 for 70000 records.
    const std::uint32_t at = (i * 7919u) % (big - 5);
    dst.push_back({at, 1 + i % 5, i});
  }
  SetInputs({{1, big - 2, 5}}, data, dst, data);
  std::vector<IndexRecord> idx;
  std::string mul, error;
  ASSERT_TRUE(Merge({{3, 0}, {65535, 0}}, &idx, &mul, &error)) << error;
  ASSERT_EQ(idx.size(), dst.size());
  std::uint64_t expected_offset = 0;
  for (std::size_t n = 0; n < idx.size(); ++n) {
    const bool mapped = n == 3 || n == 65535;
    // The conditional yields a temporary, which the const reference keeps alive for the rest of
    // the loop body.
    const IndexRecord& in = mapped ? IndexRecord{1, big - 2, 5} : dst[n];
    ASSERT_EQ(idx[n].offset, expected_offset) << n;
    ASSERT_EQ(idx[n].length, in.length) << n;
    ASSERT_EQ(idx[n].extra, in.extra) << n;
    ASSERT_EQ(mul.compare(expected_offset, in.length, data, in.offset, in.length), 0) << n;
    // Data must follow in index order without gaps, so the sum of the lengths so far is the offset
    // expected of the next record and, after the loop, the size of the file.
    expected_offset += in.length;
  }
  EXPECT_EQ(mul.size(), expected_offset);
}

TEST_P(MergeFixture, DestinationIdsAbove65535AreCopiedUnmapped) {
  // Ids run from 0 to 65536. Cut to 16 bits, 65536 would become 0 and match the one mapped id; the
  // extra of 99 tells the two apart.
  std::vector<IndexRecord> dst(65537, IndexRecord{0, 1, 0});
  dst[65536].extra = 99;
  SetInputs({{0, 1, 7}}, "S", dst, "d");
  std::vector<IndexRecord> idx;
  std::string mul, error;
  ASSERT_TRUE(Merge({{0, 0}}, &idx, &mul, &error)) << error;
  ASSERT_EQ(idx.size(), 65537u);
  EXPECT_EQ(idx[0].extra, 7u);          // id 0 mapped
  EXPECT_EQ(idx[65536].extra, 99u);     // record 65536 is not id 0 again
  EXPECT_EQ(mul.substr(0, 2), "Sd");
}

// Inputs of a merge that must fail; message_part need only occur somewhere in the reason.
struct BadInputCase {
  const char* name;
  std::vector<IndexRecord> src;
  std::string src_data;
  std::vector<IndexRecord> dst;
  std::string dst_data;
  TileMap tilemap;
  const char* message_part;
};

TEST_P(MergeFixture, OutOfBoundsRecordsFailWithAReason) {
  // The first case fails in the index itself: source record 1 needs bytes 12 to 23 of an index of
  // 12 bytes. In the last two the map names id 5, which the destination lacks, so record 0 keeps
  // its own data and it is that data which fails the bounds check.
  const BadInputCase cases[] = {
      {"source id beyond the source index", {{0, 1, 0}}, "S", {{0, 1, 0}}, "D", {{0, 1}},
       "destination id 0 (source id 1): the source record (bytes 12 to 23) lies beyond the end "
       "of SRCIDX"},
      {"source data beyond its file", {{0, 2, 0}}, "S", {{0, 1, 0}}, "D", {{0, 0}},
       "destination id 0 (source id 0): data at offset 0, length 2"},
      {"destination data beyond its file", {{0, 1, 0}}, "S", {{0, 1, 0}, {1, 1, 0}}, "D",
       {{0, 0}}, "destination id 1: data at offset 1, length 1 (bytes 1 to 1) lies beyond the end "
       "of DSTMUL"},
      {"length 0xFFFFFFFF", {{0, 1, 0}}, "S", {{0, 0xFFFFFFFFu, 0}}, "D", {{5, 0}},
       "destination id 0: data at offset 0, length 4294967295"},
      {"offset + length past 32 bits", {{0, 1, 0}}, "S", {{0xFFFFFFF0u, 0x20, 0}}, "D", {{5, 0}},
       "lies beyond the end of DSTMUL"},
  };
  for (const BadInputCase& c : cases) {
    SetInputs(c.src, c.src_data, c.dst, c.dst_data);
    // Plays the output of an earlier merge, which a failed merge must leave as it was; mul.wfg has
    // no such file and must not appear.
    write_file(dir_.file("idx.wfg"), "old index");
    std::vector<IndexRecord> idx;
    std::string mul, error;
    EXPECT_FALSE(Merge(c.tilemap, &idx, &mul, &error)) << c.name;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(read_file(dir_.file("idx.wfg")), "old index") << c.name;
    EXPECT_FALSE(file_exists(dir_.file("mul.wfg"))) << c.name;
  }
  // Nothing but the inputs and the untouched old output is left.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"d.idx", "d.mul", "idx.wfg", "s.idx", "s.mul"}));
}

// GoogleTest appends this to the test name, so a name must hold no spaces or dashes.
std::string method_name(const ::testing::TestParamInfo<CopyMethod>& info) {
  switch (info.param) {
    case CopyMethod::kFastest: return "Fastest";
    case CopyMethod::kPortable: return "Portable";
    case CopyMethod::kKernelCopyForTest: return "KernelCopy";
    case CopyMethod::kKernelCopyRefusedForTest: return "KernelCopyRefused";
  }
  // The switch has no default, so a compiler can warn when a new method lacks a name; this return
  // serves values outside the enumeration.
  return "Unknown";
}

// The two kernel copy methods are tried only where IDXMERGE_HAVE_MMAP is set; elsewhere the
// fixture runs with the first two.
const CopyMethod kAllMethods[] = {
    CopyMethod::kFastest, CopyMethod::kPortable,
#if IDXMERGE_HAVE_MMAP
    CopyMethod::kKernelCopyForTest, CopyMethod::kKernelCopyRefusedForTest,
#endif
};

INSTANTIATE_TEST_SUITE_P(CopyMethods, MergeFixture, ::testing::ValuesIn(kAllMethods), method_name);

#if IDXMERGE_HAVE_MMAP
// Merges in `dir` (s.idx, s.mul, d.idx, d.mul there) with `method`; the
// output index and data joined by "|", or "failed: " and the reason.
std::string merge_outputs(const TempDir& dir, const TileMap& tilemap, CopyMethod method) {
  InputFile si, sm, di, dm;
  std::string error;
  // Failures come back as text rather than as test failures, so that a caller can compare a failed
  // merge like any other result.
  if (!si.Open(dir.file("s.idx"), &error) || !sm.Open(dir.file("s.mul"), &error) ||
      !di.Open(dir.file("d.idx"), &error) || !dm.Open(dir.file("d.mul"), &error)) {
    return "failed: " + error;
  }
  OutputFile oi, om;
  MergeSummary summary;
  if (!oi.Create(dir.file("idx.wfg"), &error) || !om.Create(dir.file("mul.wfg"), &error) ||
      !copyart(one_pair_map(tilemap), MergeInputs{{{&si, &sm}}, &di, &dm}, &oi, &om, method, &summary, &error) ||
      !oi.Close(&error) || !om.Close(&error)) {
    return "failed: " + error;
  }
  if (om.size() != summary.data_bytes) return "failed: size() disagrees with the data written";
  if (!commit_outputs({&oi, &om}, CommitOptions(), &error)) return "failed: " + error;
  return read_file(dir.file("idx.wfg")) + "|" + read_file(dir.file("mul.wfg"));
}

// Bytes that differ from place to place, so that a slice copied from the
// wrong offset shows.
std::string patterned(std::size_t n, unsigned seed) {
  // Without i / 251 the bytes would repeat after 256 places; with it, bytes 256 apart differ by 1
  // or 2. Seeds 1 and 2 shift the values by 7, so source and destination data differ at every
  // place.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) % 256);
  return s;
}

// `count` records of `length` bytes each, back to back from `first_offset`.
std::vector<IndexRecord> back_to_back(std::uint32_t count, std::uint32_t length,
                                      std::uint32_t first_offset = 0) {
  std::vector<IndexRecord> records;
  // The extra field holds the record's number, so a record that lands in the wrong place shows.
  // With 8, 1500 and 100 the records start at 100, 1600 and so on, and the last ends at 12100.
  for (std::uint32_t i = 0; i < count; ++i) records.push_back({first_offset + i * length, length, i});
  return records;
}

// The destination index and map of one case; the source index and both data files are the same in
// all cases. The map {{100, 0}} replaces nothing, since no case has that many records.
struct RunBoundaryCase {
  const char* name;
  std::vector<IndexRecord> dst;
  TileMap tilemap;
};

// The copiers that join records into runs must give the portable copier's
// bytes wherever a run ends, or seems to end and does not.
TEST(MergeRunsTest, RunsBrokenAtEveryKindOfBoundaryGiveThePortableBytes) {
  // Source records have 1500 bytes against 1000 in the destination, so a replacement that brings
  // data also shifts the output offsets after it.
  const std::vector<IndexRecord> src = back_to_back(8, 1500, 100);
  // The list is taken by value, so the insertion works on a copy, in which the later ids move up
  // by one.
  auto with = [](std::vector<IndexRecord> records, std::size_t at, IndexRecord record) {
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), record);
    return records;
  };
  std::vector<IndexRecord> holed = back_to_back(10, 1000);
  // Record 5 now starts at 5333 although record 4 ends at 5000, so their data no longer touches.
  for (std::size_t i = 5; i < holed.size(); ++i) holed[i].offset += 333;  // a hole before 5
  std::vector<IndexRecord> out_of_order = back_to_back(10, 1000);
  // Record 4 now reads from 5000 and record 5 from 4000.
  std::swap(out_of_order[4].offset, out_of_order[5].offset);
  std::vector<IndexRecord> shared = back_to_back(10, 1000);
  shared[6].offset = shared[5].offset;  // 5 and 6 share bytes; 7 follows 6's
  std::vector<IndexRecord> overlapping = back_to_back(10, 1000);
  // Record 3 starts at 2990 while record 2 ends at 3000, so ten bytes are taken twice.
  overlapping[3].offset -= 10;
  // The record of length 0 at 4000 sits between neighbours whose data still touches, so the run
  // only seems to end there. Source records 1, 2 and 3 form one unbroken stretch from 1600 to
  // 6100. In the last case the data starts at 21000 and ends exactly at the file size of 31000.
  const RunBoundaryCase cases[] = {
      {"one run, longer than one kernel call", back_to_back(30, 1000), {{100, 0}}},
      {"a replaced record", back_to_back(10, 1000), {{3, 0}}},
      {"replaced records that follow each other in the source", back_to_back(10, 1000),
       {{2, 1}, {3, 2}, {4, 3}}},
      {"replaced records out of order in the source", back_to_back(10, 1000),
       {{2, 3}, {3, 2}, {4, 4}}},
      {"the first and the last record replaced", back_to_back(10, 1000), {{0, 0}, {9, 7}}},
      {"a hole in the input", holed, {{100, 0}}},
      {"a record of length 0", with(back_to_back(10, 1000), 4, {4000, 0, 77}), {{100, 0}}},
      {"a record with no data", with(back_to_back(10, 1000), 4, {kNoDataOffset, 9, 77}),
       {{100, 0}}},
      {"a replaced record without data", back_to_back(10, 1000), {{3, 0}, {4, 8}}},
      {"a record out of order", out_of_order, {{100, 0}}},
      {"two records sharing data", shared, {{100, 0}}},
      {"records overlapping", overlapping, {{100, 0}}},
      {"a run reaching the end of the data file",
       back_to_back(10, 1000, 31000 - 10000), {{0, 5}}},
  };
  std::vector<IndexRecord> src_with_empty = src;
  src_with_empty.push_back({0, 0, 5});  // source id 8: no data
  for (const RunBoundaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("s.idx"), index_bytes(src_with_empty));
    write_file(dir.file("s.mul"), patterned(100 + 8 * 1500, 1));
    write_file(dir.file("d.idx"), index_bytes(c.dst));
    write_file(dir.file("d.mul"), patterned(31000, 2));
    const std::string expected = merge_outputs(dir, c.tilemap, CopyMethod::kPortable);
    // Failures are returned as text, so without this check methods that fail alike would compare
    // equal.
    ASSERT_EQ(expected.find("failed"), std::string::npos) << expected;
    for (const CopyMethod method : {CopyMethod::kFastest, CopyMethod::kKernelCopyForTest,
                                    CopyMethod::kKernelCopyRefusedForTest}) {
      EXPECT_EQ(merge_outputs(dir, c.tilemap, method), expected)
          << "method " << static_cast<int>(method);
    }
  }
}

// Writes the file out and drops its pages from the page cache; false where
// the file system keeps them.
bool drop_from_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The advice does not drop pages that are still waiting to be written, so the fsync must come
  // first.
  const bool dropped = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  InputFile in;
  std::string error;
  // The advice is not binding, so the result is measured; it counts as dropped once part of the
  // file is out of memory.
  return dropped && in.Open(path, &error) && in.CachedBytes(0, in.size()) < in.size();
}

// 300 records of 1000 to 8000 bytes stored out of order, and the size of
// the data file they fill.
std::vector<IndexRecord> shuffled_records(std::size_t* data_bytes) {
  std::vector<IndexRecord> records;
  // A fixed seed gives the same records on every call, so a failure can be repeated.
  std::uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t length = 1000 + next() % 7000;
    records.push_back({at, length, i});
    at += length;
  }
  for (std::size_t i = records.size() - 1; i > 0; --i) {
    std::swap(records[i].offset, records[next() % (i + 1)].offset);
  }
  *data_bytes = at;
  return records;
}

// Like RunBoundaryCase, but with its own source index; dst_bytes and src_bytes are the sizes of
// the data files to write.
struct ColdCase {
  const char* name;
  std::vector<IndexRecord> dst;
  std::size_t dst_bytes;
  std::vector<IndexRecord> src;
  std::size_t src_bytes;
  TileMap tilemap;
};

// Inputs that come from the disk take other paths than cached ones: a
// shuffled destination read whole before the first write, long runs copied
// by the kernel as they are read, source records read at once in large
// pages or read ahead without waiting. All must give the portable bytes.
TEST(MergeRunsTest, InputsReadFromTheDiskGiveThePortableBytes) {
  std::size_t shuffled_bytes = 0;
  const std::vector<IndexRecord> shuffled = shuffled_records(&shuffled_bytes);
  std::vector<IndexRecord> dense_source, sparse_source;
  // The dense source uses 9000 of every 16000 bytes. The sparse one has three records 6 MiB apart,
  // the last ending 1077 bytes past 12 MiB, inside its file of 13 MiB.
  for (std::uint32_t i = 0; i < 60; ++i) dense_source.push_back({i * 16000, 9000, i});
  for (std::uint32_t i = 0; i < 3; ++i) sparse_source.push_back({i * (6u << 20) + 77, 1000, i});
  TileMap every_fifth;  // takes every record of the dense source
  // Ids 0, 5 and so on up to 295 take source records 0 to 59.
  for (std::uint16_t id = 0; id < 300; id += 5) every_fifth.emplace(id, id / 5);
  const ColdCase cases[] = {
      {"a shuffled destination, no source", shuffled, shuffled_bytes, dense_source, 60 * 16000,
       {{1000, 0}}},
      {"a shuffled destination, records of a dense source", shuffled, shuffled_bytes,
       dense_source, 60 * 16000, every_fifth},
      {"long runs in order, records of a dense source", back_to_back(300, 8192), 300 * 8192,
       dense_source, 60 * 16000, every_fifth},
      {"long runs in order, a few records spread over a large source", back_to_back(300, 8192),
       300 * 8192, sparse_source, 13u << 20, {{5, 0}, {150, 1}, {151, 2}}},
  };
  for (const ColdCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("s.idx"), index_bytes(c.src));
    write_file(dir.file("s.mul"), patterned(c.src_bytes, 1));
    write_file(dir.file("d.idx"), index_bytes(c.dst));
    write_file(dir.file("d.mul"), patterned(c.dst_bytes, 2));
    // The reference merge reads the inputs and so brings them into the page cache; the files must
    // be dropped after it, just before the merge under test.
    const std::string expected = merge_outputs(dir, c.tilemap, CopyMethod::kPortable);
    ASSERT_EQ(expected.find("failed"), std::string::npos) << expected;
    if (!drop_from_cache(dir.file("d.mul")) || !drop_from_cache(dir.file("s.mul"))) {
      // The skip returns from the whole test, so the remaining cases are not run either.
      GTEST_SKIP() << "the file system keeps the pages of " << dir.path() << " in memory";
    }
    EXPECT_EQ(merge_outputs(dir, c.tilemap, CopyMethod::kFastest), expected);
  }
}

// A shuffled destination is read whole before the first write, but only
// when the merge takes its data: not when every record is replaced, nor
// when the merge fails on a record beyond the end of the file.
TEST(MergeRunsTest, DestinationDataThatTheMergeDoesNotTakeIsNotRead) {
  std::size_t dst_bytes = 0;
  const std::vector<IndexRecord> dst = shuffled_records(&dst_bytes);
  std::vector<IndexRecord> beyond_the_end = dst;
  // Record 0 has at least 1000 bytes and now starts at the very end of the file, so it cannot fit.
  beyond_the_end[0].offset = static_cast<std::uint32_t>(dst_bytes);
  TileMap every_record;
  for (std::uint16_t id = 0; id < 300; ++id) every_record.emplace(id, id % 10);
  struct Case {
    const char* name;
    std::vector<IndexRecord> dst;
    TileMap tilemap;
    const char* outcome;
  } cases[] = {
      {"every record replaced", dst, every_record, ""},
      {"the first record beyond the end", beyond_the_end, {{1000, 0}},
       "failed: destination id 0: data at offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("s.idx"), index_bytes(back_to_back(10, 100)));
    write_file(dir.file("s.mul"), patterned(1000, 1));
    write_file(dir.file("d.idx"), index_bytes(c.dst));
    write_file(dir.file("d.mul"), patterned(dst_bytes, 2));
    // Writing the file has just filled the cache, and the measurement below means something only
    // if the merge starts without those pages.
    if (!drop_from_cache(dir.file("d.mul"))) {
      GTEST_SKIP() << "the file system keeps the pages of " << dir.path() << " in memory";
    }
    const std::string outputs = merge_outputs(dir, c.tilemap, CopyMethod::kFastest);
    // Compares just as many leading characters as the outcome has, which leaves the numbers in the
    // reason out of the check.
    EXPECT_EQ(outputs.substr(0, std::strlen(c.outcome)), c.outcome);
    InputFile d;
    std::string error;
    ASSERT_TRUE(d.Open(dir.file("d.mul"), &error)) << error;
    // Reading the file whole would bring its pages back into memory, so less than half of it
    // cached shows that this did not happen.
    EXPECT_LT(d.CachedBytes(0, d.size()), d.size() / 2);
  }
}

TEST(MergeRunsTest, AnInputThatShrinksDuringARunFailsTheMerge) {
  for (const CopyMethod method : {CopyMethod::kFastest, CopyMethod::kKernelCopyForTest,
                                  CopyMethod::kKernelCopyRefusedForTest, CopyMethod::kPortable}) {
    SCOPED_TRACE(static_cast<int>(method));
    TempDir dir;
    write_file(dir.file("s.idx"), index_bytes({{0, 10, 0}}));
    write_file(dir.file("s.mul"), patterned(10, 1));
    write_file(dir.file("d.idx"), index_bytes(back_to_back(64, 4096)));
    write_file(dir.file("d.mul"), patterned(64 * 4096, 2));
    InputFile si, sm, di, dm;
    std::string error;
    // Opened while d.mul still has its full 262144 bytes. The cut then leaves 163845, five bytes
    // into record 40, while the index still asks for all 64 records.
    ASSERT_TRUE(si.Open(dir.file("s.idx"), &error) && sm.Open(dir.file("s.mul"), &error) &&
                di.Open(dir.file("d.idx"), &error) && dm.Open(dir.file("d.mul"), &error))
        << error;
    // Cut in the middle of the one run of the destination's data.
    std::filesystem::resize_file(dir.file("d.mul"), 40 * 4096 + 5);
    OutputFile oi, om;
    ASSERT_TRUE(oi.Create(dir.file("idx.wfg"), &error) && om.Create(dir.file("mul.wfg"), &error));
    MergeSummary summary;
    // Id 100 does not exist here, so nothing is replaced and the destination's data stays one run.
    EXPECT_FALSE(copyart(one_pair_map({{100, 0}}), MergeInputs{{{&si, &sm}}, &di, &dm}, &oi, &om, method, &summary,
                         &error));
    // Either reason will do for any method; the test ties no method to one message.
    const bool named = error.find("changed during the merge") != std::string::npos ||
                       error.find("an input file shrank while it was read") != std::string::npos;
    EXPECT_TRUE(named) << error;
  }
}
#endif

// Both methods must give the same bytes on irregular inputs.
TEST(MergeMethodsTest, FastestAndPortableGiveIdenticalOutputs) {
  // Needs no mmap, unlike the tests above. Both data files get these same bytes, whose pattern
  // repeats after 251.
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 131 % 251);
  std::vector<IndexRecord> dst, src;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t len = next() % 300;
    // The start plus the length stays below the file size, and the source records below halve the
    // start, so both kinds lie inside their data.
    const std::uint32_t at = next() % (static_cast<std::uint32_t>(data.size()) - len);
    // Every 97th record has no data whatever its length, and a drawn length of 0 gives empty
    // records as well.
    dst.push_back({i % 97 == 0 ? kNoDataOffset : at, len, next()});
    if (i % 3 == 0) src.push_back({at / 2, len, next()});
  }
  TileMap tilemap;
  // Every seventh destination id is mapped. There are 1000 source records, so id 1001 takes source
  // record 1.
  for (int d = 0; d < 3000; d += 7) tilemap.emplace(d, static_cast<std::uint16_t>(d % src.size()));
  std::string outputs[2];
  const CopyMethod methods[2] = {CopyMethod::kFastest, CopyMethod::kPortable};
  for (int m = 0; m < 2; ++m) {
    // A new directory for each method, so that neither can find the other's outputs.
    TempDir dir;
    write_file(dir.file("s.idx"), index_bytes(src));
    write_file(dir.file("s.mul"), data);
    write_file(dir.file("d.idx"), index_bytes(dst));
    write_file(dir.file("d.mul"), data);
    InputFile si, sm, di, dm;
    std::string error;
    ASSERT_TRUE(si.Open(dir.file("s.idx"), &error) && sm.Open(dir.file("s.mul"), &error) &&
                di.Open(dir.file("d.idx"), &error) && dm.Open(dir.file("d.mul"), &error));
    OutputFile oi, om;
    ASSERT_TRUE(oi.Create(dir.file("idx.wfg"), &error) && om.Create(dir.file("mul.wfg"), &error));
    MergeSummary summary;
    ASSERT_TRUE(copyart(one_pair_map(tilemap), MergeInputs{{{&si, &sm}}, &di, &dm}, &oi, &om, methods[m], &summary,
                        &error) &&
                oi.Close(&error) && om.Close(&error) && commit_outputs({&oi, &om}, CommitOptions(), &error))
        << error;
    outputs[m] = read_file(dir.file("idx.wfg")) + "|" + read_file(dir.file("mul.wfg"));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
