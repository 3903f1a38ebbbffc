// The base of a patch, in process: the digest's rule of what counts, the
// base lines written and read back, damaged lines, and the check against a
// destination.

#include "patch_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge_runs.h"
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

// An editor's indent or byte order mark before the lines leaves them a
// base: the text of a line begins after its blanks and marks.
TEST(BaseLinesTest, LinesAfterBlanksAndByteOrderMarksAreRead) {
  std::string lines, error;
  const PatchBase base = sample_base("patch.idx", "patch.mul");
  ASSERT_TRUE(format_base_lines(base, &lines, &error)) << error;
  for (const char* lead : {" ", "\t", " \v\f\t", "\xEF\xBB\xBF", " \xEF\xBB\xBF\t"}) {
    std::string indented;
    for (std::string::size_type at = 0; at < lines.size();) {
      const std::string::size_type end = lines.find('\n', at) + 1;
      indented += lead + lines.substr(at, end - at);
      at = end;
    }
    PatchBase read;
    parse_base_text("c.cfg", indented + "0 = 3\n", &read);
    expect_same_base(base, read, indented);
    EXPECT_EQ(read.unread, "") << indented;
    // Only the format line indented, as one stray blank leaves it.
    parse_base_text("c.cfg", lead + lines + "0 = 3\n", &read);
    expect_same_base(base, read, lead + lines);
  }
  // From a file that begins with a byte order mark, then a blank.
  TempDir dir;
  write_file(dir.file("c.cfg"), "\xEF\xBB\xBF " + lines + "0 = 3\n");
  PatchBase read;
  ASSERT_TRUE(read_base(dir.file("c.cfg"), &read, &error)) << error;
  expect_same_base(base, read, "from a file");
}

struct UnreadCase {
  const char* name;
  std::string text;
  bool present;
  std::string unread;
};

// Base lines that are not read are told, naming the line in their way, or
// saying that no line names the patch format: the base is never off
// without a word.
TEST(BaseLinesTest, BaseLinesThatAreNotReadAreTold) {
  const std::string head = "// idxmerge patch 1 from idxdiff 1.0.0: 9:patch.idx 9:patch.mul\n";
  const std::string base_lines =
      "// base records 8\n// base ids 1 old 0123456789abcdef0123456789abcdef new "
      "0123456789abcdef0123456789abcdef\n";
  const std::string not_checked =
      ", so the base lines are not read and the destination is not checked against them";
  const std::string missing =
      ": a base line, but no line names the patch format (\"// idxmerge patch 1 ...\")" +
      not_checked;
  const std::string above = ": this line is neither a comment nor blank and stands above the "
                            "line naming the patch format (line ";
  const UnreadCase cases[] = {
      {"a base", head + base_lines + "0 = 3\n", true, ""},
      {"comments above the format line", "// notes\n\n  // more\n" + head + base_lines, true,
       ""},
      {"no base lines", "SRCIDX=a\n// based on it\n//base records 4\n0 = 3\n", false, ""},
      {"a format line below, without base lines", "SRCIDX=a\n" + head + "0 = 3\n", false, ""},
      {"the format line gone", base_lines + "0 = 3\n", false, "c.cfg:1" + missing},
      {"the format line gone, base lines below the id lines", "0 = 3\n\n" + base_lines, false,
       "c.cfg:3" + missing},
      {"a comment written by hand", "// base of 2025\n0 = 1\n", false, "c.cfg:1" + missing},
      {"an indented comment written by hand", "SRCIDX=a\n \t// base of 2025\n", false,
       "c.cfg:2" + missing},
      {"a path line above", "SRCIDX=a\n" + head + base_lines, false, "c.cfg:1" + above + "2)" +
       not_checked},
      {"a path line below comments above", "// notes\n\nDSTIDX=x\n" + head + base_lines, false,
       "c.cfg:3" + above + "4)" + not_checked},
      {"base lines above a path line, the format line below it",
       base_lines + "SRCIDX=a\n" + head, false, "c.cfg:3" + above + "4)" + not_checked},
      {"a line added inside the base lines", head + "// base records 8\nSRCIDX=a\n" +
       base_lines.substr(base_lines.find("// base ids")), true,
       "c.cfg:3: this line is neither a comment nor blank, so the base lines below it (from "
       "line 4) are not read"},
  };
  for (const UnreadCase& c : cases) {
    PatchBase base;
    parse_base_text("c.cfg", c.text, &base);
    EXPECT_EQ(base.present, c.present) << c.name;
    EXPECT_EQ(base.unread, c.unread) << c.name;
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
  const MergeInputs in{{{&si, &sm}}, &di, &dm};
  const TileMap tilemap = {{2, 0}};
  BaseCheck check = check_one_patch("c.cfg", base, tilemap, in, config);
  EXPECT_EQ(check.outcome, BaseOutcome::kMatches);
  EXPECT_EQ(check.faults, std::vector<std::string>());
  EXPECT_EQ(format_base_outcome(check, false),
            "base: the records the patch replaces are those it was made for (1 of 5000 records "
            "checked, in 1 id line; the other records are not compared)\n");

  // The destination already holding the new records; then holding neither.
  base.runs[0].old_records = RecordDigest{1, 1};
  base.runs[0].new_records = digest_of(dir, Pair{{{0, 2, 7}}, "ab"}, "as_new");
  ASSERT_TRUE(check_base_lines("c.cfg", base, tilemap).faults.empty());
  check = check_one_patch("c.cfg", base, tilemap, in, config);
  EXPECT_EQ(check.outcome, BaseOutcome::kRefused);
  // ...refused all the same, since the patch's own records are not those.
  EXPECT_EQ(check.faults,
            std::vector<std::string>{"c.cfg: SRCIDX 'p.idx' and SRCMUL 'p.mul' do not hold the "
                                     "records the patch was made with, for id 2: the patch is "
                                     "damaged"});
  EXPECT_EQ(format_base_outcome(check, true), "base: refused, and applied anyway (--force)\n");
}

// A patch of `old` whose runs (first destination id, count) take the
// patch's records in order, as idxdiff makes one, checked against
// `destination`; the patch's own files hold `on_disk` where given (a patch
// damaged after its base was written), otherwise `patch`.
BaseCheck check_against(const Pair& old, const Pair& patch,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs,
                        const Pair& destination, const Pair* on_disk = nullptr) {
  TempDir dir;
  const std::pair<const char*, const Pair*> files[] = {
      {"o", &old}, {"made", &patch}, {"p", on_disk ? on_disk : &patch}, {"d", &destination}};
  for (const auto& file : files) {
    write_file(dir.file(std::string(file.first) + ".idx"), index_bytes(file.second->records));
    write_file(dir.file(std::string(file.first) + ".mul"), file.second->data);
  }
  InputFile oi, om, mi, mm, si, sm, di, dm;
  std::string error;
  EXPECT_TRUE(oi.Open(dir.file("o.idx"), &error) && om.Open(dir.file("o.mul"), &error) &&
              mi.Open(dir.file("made.idx"), &error) && mm.Open(dir.file("made.mul"), &error) &&
              si.Open(dir.file("p.idx"), &error) && sm.Open(dir.file("p.mul"), &error) &&
              di.Open(dir.file("d.idx"), &error) && dm.Open(dir.file("d.mul"), &error))
      << error;
  PatchBase base;
  base.present = true;
  base.records = old.records.size();
  TileMap tilemap;
  const PairLabels labels{"IDX", "MUL"};
  std::uint16_t source = 0;
  for (const auto& r : runs) {
    BaseRun run{r.first, r.second, {}, {}};
    EXPECT_TRUE(digest_records(oi, om, labels, run.first, run.count, &run.old_records, &error) &&
                digest_records(mi, mm, labels, source, run.count, &run.new_records, &error))
        << error;
    for (std::uint32_t k = 0; k < run.count; ++k) {
      tilemap[static_cast<std::uint16_t>(run.first + k)] = source++;
    }
    base.runs.push_back(run);
  }
  Config config;
  config.bidxfile = "p.idx";
  config.bmulfile = "p.mul";
  config.didxfile = "d.idx";
  config.dmulfile = "d.mul";
  return check_one_patch("c.cfg", base, tilemap, MergeInputs{{{&si, &sm}}, &di, &dm}, config);
}

// Eight records "a0".."a7"; the patch brings "n1", "n2", "n4".."n7" for
// ids 1-2 and 4-7, each with its own extra.
Pair eight_old() {
  Pair old;
  for (std::uint32_t i = 0; i < 8; ++i) {
    old.records.push_back(IndexRecord{2 * i, 2, i});
    old.data += "a" + std::to_string(i);
  }
  return old;
}

Pair its_patch() {
  Pair patch;
  for (const std::uint32_t id : {1u, 2u, 4u, 5u, 6u, 7u}) {
    patch.records.push_back(IndexRecord{static_cast<std::uint32_t>(patch.data.size()), 2, 100 + id});
    patch.data += "n" + std::to_string(id);
  }
  return patch;
}

// The old pair with, per id, '.' its old record, 'n' the patch's new one
// (its data elsewhere in the file) or 'x' another.
Pair destination_of(const std::string& layout) {
  Pair d = eight_old();
  d.data = "##" + d.data;
  for (IndexRecord& r : d.records) r.offset += 2;
  for (std::uint32_t id = 0; id < layout.size(); ++id) {
    if (layout[id] == 'n') {
      d.records[id] = IndexRecord{static_cast<std::uint32_t>(d.data.size()), 2, 100 + id};
      d.data += "n" + std::to_string(id);
    } else if (layout[id] == 'x') {
      d.records[id].extra = 7;
    }
  }
  return d;
}

struct PartlyCase {
  const char* layout;  // the destination, as destination_of takes it
  BaseOutcome outcome;
  std::vector<std::string> faults;
};

// A run whose records are neither all old nor all new is compared record
// by record with the patch's own records, so that one applied in part is
// told as such, naming the ids that hold the patch's records.
TEST(BaseCheckTest, ARunAppliedInPartNamesTheIdsThatHoldThePatch) {
  const std::string partly =
      "c.cfg: the patch is partly applied to DSTIDX 'd.idx' and DSTMUL 'd.mul': ";
  const std::string not_the_pair =
      "c.cfg: DSTIDX 'd.idx' and DSTMUL 'd.mul' are not the pair the patch was made for: for ";
  const std::string neither = " they hold neither the records it replaces nor its new ones";
  const PartlyCase cases[] = {
      {"........", BaseOutcome::kMatches, {}},
      {".nn.nnnn", BaseOutcome::kAlreadyApplied, {}},
      {".n......", BaseOutcome::kRefused,
       {partly + "for ids 1-2, id 1 holds the patch's new record and id 2 does not"}},
      {".nnxn.nx", BaseOutcome::kRefused,
       {partly + "for ids 4-7, ids 4, 6 hold the patch's new records and ids 5, 7 do not"}},
      {".xn.n.n.", BaseOutcome::kRefused,
       {partly + "for ids 1-2, id 2 holds the patch's new record and id 1 does not; for ids "
                 "4-7, ids 4, 6 hold the patch's new records and ids 5, 7 do not"}},
      {".nx.xxxx", BaseOutcome::kRefused,
       {not_the_pair + "ids 4-7" + neither,
        partly + "for ids 1-2, id 1 holds the patch's new record and id 2 does not"}},
      {".xx.nnnn", BaseOutcome::kRefused, {not_the_pair + "ids 1-2" + neither}},
      {".nn.....", BaseOutcome::kRefused,
       {"c.cfg: the patch is half applied to DSTIDX 'd.idx': it holds the patch's new records "
        "for ids 1-2 and the records it replaces for ids 4-7"}},
  };
  for (const PartlyCase& c : cases) {
    const BaseCheck check =
        check_against(eight_old(), its_patch(), {{1, 2}, {4, 4}}, destination_of(c.layout));
    EXPECT_EQ(check.outcome, c.outcome) << c.layout;
    EXPECT_EQ(check.faults, c.faults) << c.layout;
  }
  // Of a damaged patch the records are not compared: they are not the
  // patch's.
  Pair damaged = its_patch();
  damaged.data[1] = 'X';
  EXPECT_EQ(check_against(eight_old(), its_patch(), {{1, 2}, {4, 4}}, destination_of(".n......"),
                          &damaged)
                .faults,
            (std::vector<std::string>{
                not_the_pair + "ids 1-2" + neither,
                "c.cfg: SRCIDX 'p.idx' and SRCMUL 'p.mul' do not hold the records the patch was "
                "made with, for ids 1-2: the patch is damaged"}));
}

struct FloodCase {
  const char* name;
  bool destination_data_gone, patch_data_gone;
  std::size_t patch_records_kept;
  std::vector<std::string> faults;
};

// Records that cannot be read give one line per reason and pair, naming
// the first record whole and at most ten in all, then a count: never a
// line per record.
TEST(BaseCheckTest, UnreadableRecordsAreToldOneLinePerReason) {
  // 300 records; the patch replaces every even id, one id line each.
  Pair old, patch;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t i = 0; i < 300; ++i) {
    old.records.push_back(IndexRecord{2 * i, 2, 0});
    old.data += "ab";
    if (i % 2 == 0) {
      patch.records.push_back(IndexRecord{static_cast<std::uint32_t>(patch.data.size()), 3, 1});
      patch.data += "xyz";
      runs.emplace_back(i, 1);
    }
  }
  const std::string own = "c.cfg: the patch's own records: ";
  const std::string dst_beyond =
      "record 0 of DSTIDX 'd.idx': data at offset 0, length 2 (bytes 0 to 1) lies beyond the "
      "end of DSTMUL 'd.mul' (0 bytes); the same for records 2, 4, 6, 8, 10, 12, 14, 16, 18 and "
      "140 more";
  const FloodCase cases[] = {
      {"the destination's data gone", true, false, 150, {dst_beyond}},
      {"the patch's data gone", false, true, 150,
       {own + "record 0 of SRCIDX 'p.idx': data at offset 0, length 3 (bytes 0 to 2) lies beyond "
              "the end of SRCMUL 'p.mul' (0 bytes); the same for records 1-149"}},
      {"both, and the patch's index cut short", true, true, 100,
       {dst_beyond,
        own + "record 0 of SRCIDX 'p.idx': data at offset 0, length 3 (bytes 0 to 2) lies beyond "
              "the end of SRCMUL 'p.mul' (0 bytes); the same for records 1-99",
        own + "SRCIDX 'p.idx' holds 100 records; records 100 lie beyond its end; the same for "
              "records 101-149"}},
  };
  for (const FloodCase& c : cases) {
    Pair destination = old;
    Pair cut = patch;
    if (c.destination_data_gone) destination.data.clear();
    if (c.patch_data_gone) cut.data.clear();
    cut.records.resize(c.patch_records_kept);
    const BaseCheck check = check_against(old, patch, runs, destination, &cut);
    EXPECT_EQ(check.outcome, BaseOutcome::kRefused) << c.name;
    EXPECT_EQ(check.faults, c.faults) << c.name;
  }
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
