// The base of a patch, in process: the digest's rule of what counts, the
// base lines written and read back, damaged lines, and the check against a
// destination.

#include "patch_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

struct Pair {
  std::vector<IndexRecord> records;
  std::string data;
};

// The digest of all records of `pair`, written to files in `dir`.
RecordDigest digest_of(const TempDir& dir, const Pair& pair, const std::string& name) {
  write_file(dir.file(name + ".idx"), index_bytes(pair.records));
  write_file(dir.file(name + ".mul"), pair.data);
  InputFile idx, mul;
  RecordDigest digest;
  std::string error;
  EXPECT_TRUE(idx.Open(dir.file(name + ".idx"), &error) &&
              mul.Open(dir.file(name + ".mul"), &error) &&
              digest_records(idx, mul, PairLabels{"IDX 'i'", "MUL 'm'"}, 0, pair.records.size(),
                             &digest, &error))
      << error;
  return digest;
}

struct DigestCase {
  const char* name;
  Pair a, b;
  bool same;
};

// Records digest alike exactly when a merge makes the same of them: where
// data lies does not count; its bytes, length and extra do, and so do all
// 12 bytes of a record without data.
TEST(DigestTest, CountsWhatTheMergeCopiesAndNotWhereDataLies) {
  const DigestCase cases[] = {
      {"data moved", {{{0, 2, 5}, {2, 1, 6}}, "abc"}, {{{2, 2, 5}, {0, 1, 6}}, "cxab"}, true},
      {"data shared or copied", {{{0, 2, 5}, {0, 2, 5}}, "ab"}, {{{0, 2, 5}, {2, 2, 5}}, "abab"},
       true},
      {"one byte", {{{0, 2, 5}}, "ab"}, {{{0, 2, 5}}, "aB"}, false},
      {"length", {{{0, 2, 5}}, "abc"}, {{{0, 3, 5}}, "abc"}, false},
      {"extra", {{{0, 2, 5}}, "ab"}, {{{0, 2, 6}}, "ab"}, false},
      {"where records divide the bytes", {{{0, 2, 0}, {2, 1, 0}}, "abc"},
       {{{0, 1, 0}, {1, 2, 0}}, "abc"}, false},
      {"the length of a record without data", {{{kNoDataOffset, 3, 0}}, ""},
       {{{kNoDataOffset, 4, 0}}, ""}, false},
      {"the offset of a record of length 0", {{{5, 0, 0}}, ""}, {{{6, 0, 0}}, ""}, false},
      {"the same record without data", {{{kNoDataOffset, 0, 9}}, "x"}, {{{kNoDataOffset, 0, 9}}, ""},
       true},
      {"data given or taken", {{{0, 1, 0}}, "a"}, {{{kNoDataOffset, 1, 0}}, "a"}, false},
      {"the order of records", {{{0, 1, 0}, {1, 1, 0}}, "ab"}, {{{1, 1, 0}, {0, 1, 0}}, "ab"},
       false},
  };
  for (const DigestCase& c : cases) {
    TempDir dir;
    EXPECT_EQ(digest_of(dir, c.a, "a") == digest_of(dir, c.b, "b"), c.same) << c.name;
  }
}

TEST(DigestTest, RecordsOrDataBeyondTheirFilesFail) {
  TempDir dir;
  write_file(dir.file("i"), index_bytes({{0, 2, 0}, {1, 4, 0}}));
  write_file(dir.file("m"), "abc");
  InputFile idx, mul;
  std::string error;
  ASSERT_TRUE(idx.Open(dir.file("i"), &error) && mul.Open(dir.file("m"), &error)) << error;
  const PairLabels labels{"DSTIDX 'i'", "DSTMUL 'm'"};
  RecordDigest digest;
  EXPECT_TRUE(digest_records(idx, mul, labels, 0, 1, &digest, &error)) << error;
  EXPECT_FALSE(digest_records(idx, mul, labels, 1, 2, &digest, &error));
  EXPECT_EQ(error, "DSTIDX 'i' holds 2 records; records 1-2 lie beyond its end");
  EXPECT_FALSE(digest_records(idx, mul, labels, 0, 2, &digest, &error));
  EXPECT_EQ(error, "record 1 of DSTIDX 'i': data at offset 1, length 4 (bytes 1 to 4) lies "
                   "beyond the end of DSTMUL 'm' (3 bytes)");
}

PatchBase sample_base(const std::string& index_name, const std::string& data_name) {
  PatchBase base;
  base.present = true;
  base.writer = "idxdiff 9.8.7";
  base.source_index = index_name;
  base.source_data = data_name;
  base.records = 70000;
  base.runs = {BaseRun{3, 1, {1, 2}, {3, 4}},
               BaseRun{10, 65526, {0xFEDCBA9876543210u, 0x0123456789ABCDEFu}, {~0ull, 0}}};
  return base;
}

void expect_same_base(const PatchBase& a, const PatchBase& b, const std::string& context) {
  EXPECT_EQ(a.present, b.present) << context;
  EXPECT_EQ(a.writer, b.writer) << context;
  EXPECT_EQ(a.source_index, b.source_index) << context;
  EXPECT_EQ(a.source_data, b.source_data) << context;
  EXPECT_EQ(a.records, b.records) << context;
  ASSERT_EQ(a.runs.size(), b.runs.size()) << context;
  for (std::size_t i = 0; i < a.runs.size(); ++i) {
    EXPECT_EQ(a.runs[i].first, b.runs[i].first) << context;
    EXPECT_EQ(a.runs[i].count, b.runs[i].count) << context;
    EXPECT_TRUE(a.runs[i].old_records == b.runs[i].old_records) << context;
    EXPECT_TRUE(a.runs[i].new_records == b.runs[i].new_records) << context;
  }
  EXPECT_EQ(b.damage, std::vector<std::string>()) << context;
}

// The lines read back as they were written, whatever the patch's files are
// called, with the configuration's other lines around them and in CR LF
// text.
TEST(BaseLinesTest, ReadBackAsWritten) {
  const std::pair<const char*, const char*> names[] = {
      {"patch.idx", "patch.mul"},
      {"my patch 1.idx", "my patch 1.mul"},
      {"a:9:b.idx", "12:x y"},
      {"\xC3\xA9t\xC3\xA9.idx", " lead"},
  };
  for (const auto& n : names) {
    const PatchBase base = sample_base(n.first, n.second);
    std::string lines, error;
    ASSERT_TRUE(format_base_lines(base, &lines, &error)) << error;
    const std::string text = lines + "// a comment\nSRCIDX=x\n\n0 = 3\n// base records 5\n";
    PatchBase read;
    parse_base_text("c.cfg", text, &read);
    expect_same_base(base, read, n.first);
    std::string crlf;
    for (const char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    parse_base_text("c.cfg", crlf, &read);
    expect_same_base(base, read, std::string(n.first) + " CR LF");
  }
  EXPECT_EQ(sample_base("a", "b").runs.size(), 2u);
  std::string lines, error;
  PatchBase base = sample_base("a", "b");
  ASSERT_TRUE(format_base_lines(base, &lines, &error));
  EXPECT_EQ(lines,
            "// idxmerge patch 1 from idxdiff 9.8.7: 1:a 1:b\n"
            "// base records 70000\n"
            "// base ids 3 old 00000000000000010000000000000002 new "
            "00000000000000030000000000000004\n"
            "// base ids 10-65535 old fedcba98765432100123456789abcdef new "
            "ffffffffffffffff0000000000000000\n");
  base.source_data = "two\nlines";
  EXPECT_FALSE(format_base_lines(base, &lines, &error));
  EXPECT_EQ(error, "the patch file name 'two\nlines' cannot be written on a configuration line");
}

TEST(BaseLinesTest, AConfigurationWithoutBaseLinesHasNoBase) {
  for (const char* text : {"", "SRCIDX=a\n0 = 1\n", "// idxdiff 1.0.0: 2 of 4 records differ\n",
                           "SRCIDX=a\n// base records 4\n// idxmerge patch 1 from x: 1:a 1:b\n",
                           "// idxmerge patches\n", "//base records 4\n",
                           // Comments of a configuration written by hand.
                           "// base records 4\n// base ids 1 old x new y\n// base of 2025\n"}) {
    PatchBase base;
    parse_base_text("c.cfg", text, &base);
    EXPECT_FALSE(base.present) << text;
    EXPECT_TRUE(base.damage.empty()) << text;
  }
}

struct DamagedCase {
  std::string text;
  std::vector<std::string> damage;
};

TEST(BaseLinesTest, DamagedLinesAreNamed) {
  const std::string head = "// idxmerge patch 1 from idxdiff 1.0.0: 9:patch.idx 9:patch.mul\n";
  const std::string records = "// base records 8\n";
  const std::string digests = " old 0123456789abcdef0123456789abcdef new "
                              "0123456789ABCDEF0123456789ABCDEF\n";
  const std::string tail = "; the patch's base cannot be read";
  const DamagedCase cases[] = {
      {head + records + "// base ids 1" + digests, {}},
      {head + records + "// base ids 5-3" + digests, {"c.cfg:3: the base line is damaged" + tail}},
      {head + records + "// base ids 65536" + digests,
       {"c.cfg:3: the base line is damaged" + tail}},
      {head + records + "// base ids 1 old 0123 new 4567\n",
       {"c.cfg:3: the base line is damaged" + tail}},
      {head + records + "// base ids 1" + digests.substr(0, digests.size() - 2) + "g\n",
       {"c.cfg:3: the base line is damaged" + tail}},
      {head + records + "// base ids 1  old" + digests.substr(4),
       {"c.cfg:3: the base line is damaged" + tail}},
      {head + records + "// base what\n// base ids 1" + digests,
       {"c.cfg:3: the base line is damaged" + tail}},
      {head + "// base records 8x\n// base ids 1" + digests,
       {"c.cfg:2: the record count is damaged" + tail}},
      {head + records + records + "// base ids 1" + digests,
       {"c.cfg:3: a second record count" + tail}},
      {head + head + records + "// base ids 1" + digests,
       {"c.cfg:2: a second line names the patch format" + tail}},
      {head + records, {"c.cfg: the base lines name no replaced ids" + tail}},
      {"// idxmerge patch 1 from idxdiff: 9:patch.idx 8:patch.mul\n" + records + "// base ids 1" +
           digests,
       {"c.cfg:1: the line naming the patch format is damaged" + tail}},
      {"// idxmerge patch 1 from idxdiff: 9:patch.idx 9:patch.mul \n" + records +
           "// base ids 1" + digests,
       {"c.cfg:1: the line naming the patch format is damaged" + tail}},
      {"// idxmerge patch 1 by idxdiff: 9:patch.idx 9:patch.mul\n" + records + "// base ids 1" +
           digests,
       {"c.cfg:1: the line naming the patch format is damaged" + tail}},
      // Of a later format nothing more is read.
      {"// idxmerge patch 12 in a new form\n// base anything\n",
       {"c.cfg:1: patch format 12 is not known here (this idxmerge reads format 1)" + tail}},
      // A base line made into something else ends the comment lines: the
      // base is then incomplete.
      {head + "/ base records 8\n// base ids 1" + digests,
       {"c.cfg: the base lines give no record count" + tail}},
  };
  for (const DamagedCase& c : cases) {
    PatchBase base;
    parse_base_text("c.cfg", c.text, &base);
    EXPECT_TRUE(base.present) << c.text;
    EXPECT_EQ(base.damage, c.damage) << c.text;
  }
}

// The base is read from the file as the configuration reader decodes it.
TEST(BaseLinesTest, ReadFromAFileInAnyEncodingTheReaderTakes) {
  std::string lines, error;
  const PatchBase base = sample_base("patch.idx", "patch.mul");
  ASSERT_TRUE(format_base_lines(base, &lines, &error));
  const std::string text = lines + "SRCIDX=patch.idx\n0 = 3\n";
  std::string utf16 = "\xFF\xFE";
  for (const char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text, utf16}) {
    TempDir dir;
    write_file(dir.file("c.cfg"), bytes);
    PatchBase read;
    ASSERT_TRUE(read_base(dir.file("c.cfg"), &read, &error)) << error;
    expect_same_base(base, read, bytes.substr(0, 3));
  }
  TempDir dir;
  PatchBase read;
  EXPECT_FALSE(read_base(dir.file("none.cfg"), &read, &error));
  EXPECT_EQ(error.rfind("cannot read configuration '" + dir.file("none.cfg") + "': ", 0), 0u)
      << error;
}

TEST(BaseLinesTest, OperandsNameTheDestinationAndThePatchFilesBesideTheConfiguration) {
  PatchBase base = sample_base("my patch.idx", "my patch.mul");
  Config config;
  config.bidxfile = "author/patch.idx";
  config.bmulfile = "author/patch.mul";
  use_destination_operands("down/p1/patch.cfg", base, "art.idx", "art.mul", &config);
  EXPECT_EQ(config.bidxfile, "down/p1/my patch.idx");
  EXPECT_EQ(config.bmulfile, "down/p1/my patch.mul");
  EXPECT_EQ(config.didxfile, "art.idx");
  EXPECT_EQ(config.dmulfile, "art.mul");
  use_destination_operands("patch.cfg", base, "a", "b", &config);
  EXPECT_EQ(config.bidxfile, "./my patch.idx");
  // Without names the configuration's source paths stand.
  base.source_index.clear();
  base.source_data.clear();
  config.bidxfile = "s.idx";
  config.bmulfile = "s.mul";
  use_destination_operands("down/patch.cfg", base, "a", "b", &config);
  EXPECT_EQ(config.bidxfile, "s.idx");
  EXPECT_EQ(config.bmulfile, "s.mul");
}

// The check reads the replaced records of the destination only: the
// others may point anywhere, and an index of any length costs no more.
TEST(BaseCheckTest, ReadsOnlyTheReplacedRecords) {
  TempDir dir;
  // Destination: record 2 (data "ab") is replaced; every other record's data
  // lies far beyond the end of the data file.
  std::vector<IndexRecord> records(5000, IndexRecord{1u << 30, 100, 0});
  records[2] = IndexRecord{0, 2, 7};
  write_file(dir.file("d.idx"), index_bytes(records));
  write_file(dir.file("d.mul"), "ab");
  // The patch brings "xyz".
  write_file(dir.file("p.idx"), index_bytes({{0, 3, 7}}));
  write_file(dir.file("p.mul"), "xyz");
  PatchBase base;
  base.present = true;
  base.records = records.size();
  BaseRun run{2, 1, {}, {}};
  run.old_records = digest_of(dir, Pair{{{0, 2, 7}}, "ab"}, "old");
  run.new_records = digest_of(dir, Pair{{{1, 3, 7}}, "-xyz"}, "new");
  base.runs = {run};
  Config config;
  config.didxfile = "d.idx";
  config.dmulfile = "d.mul";
  config.bidxfile = "p.idx";
  config.bmulfile = "p.mul";
  InputFile si, sm, di, dm;
  std::string error;
  ASSERT_TRUE(si.Open(dir.file("p.idx"), &error) && sm.Open(dir.file("p.mul"), &error) &&
              di.Open(dir.file("d.idx"), &error) && dm.Open(dir.file("d.mul"), &error));
  const MergeInputs in{&si, &sm, &di, &dm};
  const TileMap tilemap = {{2, 0}};
  BaseCheck check = check_patch_base("c.cfg", base, tilemap, in, config);
  EXPECT_EQ(check.outcome, BaseOutcome::kMatches);
  EXPECT_EQ(check.faults, std::vector<std::string>());
  EXPECT_EQ(format_base_outcome(check, false),
            "base: the destination is the pair the patch was made for (5000 records, 1 id lines "
            "checked)\n");

  // The destination already holding the new records; then holding neither.
  base.runs[0].old_records = RecordDigest{1, 1};
  base.runs[0].new_records = digest_of(dir, Pair{{{0, 2, 7}}, "ab"}, "as_new");
  ASSERT_TRUE(check_base_lines("c.cfg", base, tilemap).faults.empty());
  check = check_patch_base("c.cfg", base, tilemap, in, config);
  EXPECT_EQ(check.outcome, BaseOutcome::kRefused);
  // ...refused all the same, since the patch's own records are not those.
  EXPECT_EQ(check.faults,
            std::vector<std::string>{"c.cfg: SRCIDX 'p.idx' and SRCMUL 'p.mul' do not hold the "
                                     "records the patch was made with, for id 2: the patch is "
                                     "damaged"});
  EXPECT_EQ(format_base_outcome(check, true), "base: refused, and applied anyway (--force)\n");
}

// Base runs and id lines must describe the same replacement.
TEST(BaseCheckTest, RunsMustBeTheMappedIds) {
  struct FitCase {
    const char* name;
    std::vector<BaseRun> runs;
    TileMap tilemap;
    std::string fault;  // empty: fits
  };
  const std::string tail = "; the patch's base cannot be read";
  const FitCase cases[] = {
      {"one run", {{4, 3, {}, {}}}, {{4, 0}, {5, 1}, {6, 2}}, ""},
      {"two runs", {{1, 1, {}, {}}, {4, 2, {}, {}}}, {{1, 0}, {4, 1}, {5, 2}}, ""},
      {"an id mapped without a run", {{4, 2, {}, {}}}, {{4, 0}, {5, 1}, {9, 2}},
       "c.cfg: destination id 9 is mapped but no base line covers it" + tail},
      {"a run beyond the mapped ids", {{4, 3, {}, {}}}, {{4, 0}, {5, 1}},
       "c.cfg: the base line of ids 4-6 does not match the id lines" + tail},
      {"source ids out of order", {{4, 2, {}, {}}}, {{4, 1}, {5, 0}},
       "c.cfg: the base line of ids 4-5 does not match the id lines" + tail},
      {"runs that overlap", {{4, 2, {}, {}}, {5, 1, {}, {}}}, {{4, 0}, {5, 1}},
       "c.cfg: the base line of id 5 does not match the id lines" + tail},
  };
  for (const FitCase& c : cases) {
    PatchBase base;
    base.present = true;
    base.runs = c.runs;
    const BaseCheck check = check_base_lines("c.cfg", base, c.tilemap);
    EXPECT_EQ(check.outcome, c.fault.empty() ? BaseOutcome::kMatches : BaseOutcome::kRefused)
        << c.name;
    EXPECT_EQ(check.faults,
              c.fault.empty() ? std::vector<std::string>() : std::vector<std::string>{c.fault})
        << c.name;
  }
  EXPECT_EQ(check_base_lines("c.cfg", PatchBase(), {{1, 1}}).outcome, BaseOutcome::kNoBase);
}

}  // namespace
