// The base of a patch, in process: the digest's rule of what counts, the
// base lines written and read back, damaged lines, and the check against a
// destination.

#include "patch_base.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "merge_runs.h"
#include "test_util.h"

namespace {


// An index and its data file held in memory, so a test can spell both out as literals. An
// IndexRecord is written as offset, length, extra: {2, 1, 6} with the data "abc" is the one byte
// "c" with extra 6.
struct Pair {
  std::vector<IndexRecord> records;
  std::string data;
};

// The digest of all records of `pair`, written to files in `dir`.
RecordDigest digest_of(const TempDir& dir, const Pair& pair, const std::string& name) {
  // The files are named after `name`, so two pairs digested in one directory need different names,
  // or the second would overwrite the first.
  write_file(dir.file(name + ".idx"), index_bytes(pair.records));
  write_file(dir.file(name + ".mul"), pair.data);
  InputFile idx, mul;
  RecordDigest digest;
  std::string error;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // must return one. The && chain stops at the first step that fails, so `error` tells of that
  // step, and the test goes on with whatever the digest then holds.
  EXPECT_TRUE(idx.Open(dir.file(name + ".idx"), &error) &&
              mul.Open(dir.file(name + ".mul"), &error) &&
              digest_records(idx, mul, PairLabels{"IDX 'i'", "MUL 'm'"}, 0, pair.records.size(),
                             &digest, &error))
      << error;
  return digest;
}

// Two pairs and whether their digests must be equal. The name is printed when a case fails, since
// the loop over the cases does not stop at the first failure.
struct DigestCase {
  const char* name;
  Pair a, b;
  bool same;
};

// Records digest alike exactly when a merge makes the same of them: where
// data lies does not count; its bytes, length and extra do, and so do all
// 12 bytes of a record without data.
TEST(DigestTest, CountsWhatTheMergeCopiesAndNotWhereDataLies) {
  // In "data moved" record 0 is "ab" and record 1 is "c" on both sides, though the second file has
  // them swapped with a stray "x" between, which no record points to. In "where records divide the
  // bytes" both sides run to "abc", but as "ab" + "c" against "a" + "bc", so hashing the joined
  // bytes without the lengths would wrongly make them alike.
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
  // The comparison is itself compared with `same`, so a digest that ignores too much fails the
  // cases marked false and one that counts too much fails those marked true.
  for (const DigestCase& c : cases) {
    TempDir dir;
    EXPECT_EQ(digest_of(dir, c.a, "a") == digest_of(dir, c.b, "b"), c.same) << c.name;
  }
}

// Both ways a range can be unreadable: records past the end of the index, and a record whose data
// runs past the end of the data file. Each has its own message, and the labels passed in are
// quoted in it.
TEST(DigestTest, RecordsOrDataBeyondTheirFilesFail) {
  TempDir dir;
  write_file(dir.file("i"), index_bytes({{0, 2, 0}, {1, 4, 0}}));
  write_file(dir.file("m"), "abc");
  InputFile idx, mul;
  std::string error;
  ASSERT_TRUE(idx.Open(dir.file("i"), &error) && mul.Open(dir.file("m"), &error)) << error;
  const PairLabels labels{"DSTIDX 'i'", "DSTMUL 'm'"};
  RecordDigest digest;
  // The range is given as first record and count. Record 0 alone is bytes 0 to 1 of "abc", so it
  // passes even though record 1 of the same index is bad: records outside the range are not
  // judged.
  EXPECT_TRUE(digest_records(idx, mul, labels, 0, 1, &digest, &error)) << error;
  // Records 1 and 2 are asked for, but the index holds just 0 and 1. The message is about the
  // index, although record 1 has bad data too, so the range is checked against the index before
  // the data is looked at.
  EXPECT_FALSE(digest_records(idx, mul, labels, 1, 2, &digest, &error));
  EXPECT_EQ(error, "DSTIDX 'i' holds 2 records; records 1-2 lie beyond its end");
  // Now the range fits the index, and record 1 fails on its data: offset 1 and length 4 need bytes
  // 1 to 4, while the file ends after byte 2.
  EXPECT_FALSE(digest_records(idx, mul, labels, 0, 2, &digest, &error));
  EXPECT_EQ(error, "record 1 of DSTIDX 'i': data at offset 1, length 4 (bytes 1 to 4) lies "
                   "beyond the end of DSTMUL 'm' (3 bytes)");
}

// A base that reaches the edges of the format: one run of a single id and one that ends at the
// last 16-bit id, since 10 + 65526 - 1 = 65535. The record count of 70000 is larger than the ids
// can reach. The digests have leading zeros, all bits set and a zero word, so that padding or word
// order gone wrong would show.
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

// Compares field by field, so that a failure names the field. The two sides are not alike: `a` is
// the base expected and `b` the one read, and `b` must also carry no damage.
void expect_same_base(const PatchBase& a, const PatchBase& b, const std::string& context) {
  EXPECT_EQ(a.present, b.present) << context;
  EXPECT_EQ(a.writer, b.writer) << context;
  EXPECT_EQ(a.source_index, b.source_index) << context;
  EXPECT_EQ(a.source_data, b.source_data) << context;
  EXPECT_EQ(a.records, b.records) << context;
  // Stops here when the counts differ, as the loop below indexes both lists by the length of the
  // first. A fatal assertion leaves this helper only; the calling test carries on.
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
    const std::string text = lines + "// a comment\nSRCIDX=x\n\n0 = 3\n// base of the archive\n";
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

// Comments that only look like base lines, as a configuration written by
// hand may have, make no base: each kind of line needs its number.
TEST(BaseLinesTest, AConfigurationWithoutBaseLinesHasNoBase) {
  for (const char* text : {"", "SRCIDX=a\n0 = 1\n", "// idxdiff 1.0.0: 2 of 4 records differ\n",
                           "// idxmerge patches\n", "// idxmerge patch notes: 1 and 2\n",
                           "// base of 2025\n", "// based on the 2024 archive\n",
                           "// base records: none\n", "// base ids and records\n",
                           "/ base records 4\n", "SRCIDX=a // base records 4\n",
                           "0 = 1 // idxmerge patch 1 from x: 1:a 1:b\n",
                           "x// base records 4\n"}) {
    PatchBase base;
    parse_base_text("c.cfg", text, &base);
    EXPECT_FALSE(base.present) << text;
    EXPECT_TRUE(base.damage.empty()) << text;
  }
}

struct SpellingCase {
  const char* name;
  std::function<std::string(const std::string&)> edit;  // of each base line
};

// Format and base lines count however the "//" and the blanks around it
// are spelt, in any case, wherever they stand: an edit of the lines never
// leaves the base unread in silence.
TEST(BaseLinesTest, EverySpellingOfTheLinesIsRead) {
  std::string lines, error;
  const PatchBase base = sample_base("patch.idx", "patch.mul");
  ASSERT_TRUE(format_base_lines(base, &lines, &error)) << error;
  auto after_slashes = [](const std::string& text) { return text.substr(3); };
  const SpellingCase cases[] = {
      {"as written", [](const std::string& t) { return t; }},
      {"two blanks", [&](const std::string& t) { return "//  " + after_slashes(t); }},
      {"a tab", [&](const std::string& t) { return "//\t" + after_slashes(t); }},
      {"a no-break space", [&](const std::string& t) { return "//\xC2\xA0" + after_slashes(t); }},
      {"a lone A0", [&](const std::string& t) { return "//\xA0" + after_slashes(t); }},
      {"a third /", [&](const std::string& t) { return "/// " + after_slashes(t); }},
      {"no blank", [&](const std::string& t) { return "//" + after_slashes(t); }},
      {"blanks before", [](const std::string& t) { return " \t\v\f" + t; }},
      {"a no-break space before", [](const std::string& t) { return "\xC2\xA0" + t; }},
      {"a byte order mark before", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
      {"capitals",
       [](const std::string& t) {
         std::string out = t;
         for (const char* word : {"idxmerge", "patch", "from", "base", "records", "ids", "old",
                                  "new"}) {
           std::string upper = word;
           for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
           const std::string::size_type at = out.find(std::string(" ") + word + " ");
           if (at != std::string::npos) out.replace(at + 1, upper.size(), upper);
         }
         return out;
       }},
  };
  for (const SpellingCase& c : cases) {
    std::string edited;
    for (std::string::size_type at = 0; at < lines.size();) {
      const std::string::size_type end = lines.find('\n', at);
      edited += c.edit(lines.substr(at, end - at)) + "\n";
      at = end + 1;
    }
    PatchBase read;
    parse_base_text("c.cfg", edited + "0 = 3\n", &read);
    expect_same_base(base, read, c.name);
    // Below an id line and a path line, one line in between.
    const std::string::size_type second = edited.find('\n') + 1;
    parse_base_text("c.cfg", "SRCIDX=a\n0 = 3\n" + edited.substr(second) + "DSTIDX=b\n" +
                                 edited.substr(0, second),
                    &read);
    expect_same_base(base, read, std::string(c.name) + ", below other lines");
  }
}

// A text whose format line is reached, with the complaints it must give, in order. An empty list
// means the text is sound.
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
  const std::string no_format =
      ": a base line, but no line names the patch format (\"// idxmerge patch 1 ...\")" + tail;
  std::string many_damaged = head + records;
  for (int i = 0; i < 25; ++i) many_damaged += "// base ids 1 old x new y\n";
  std::vector<std::string> ten_damaged;
  for (int line = 3; line < 13; ++line) {
    ten_damaged.push_back("c.cfg:" + std::to_string(line) + ": the base line is damaged" + tail);
  }
  ten_damaged.push_back("c.cfg: 15 more base lines cannot be read" + tail);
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
      {head + records + "// base ids 1 older" + digests.substr(4),
       {"c.cfg:3: the base line is damaged" + tail}},
      {head + "// base records 8x\n// base ids 1" + digests,
       {"c.cfg:2: the record count is damaged" + tail}},
      {head + records + records + "// base ids 1" + digests,
       {"c.cfg:3: a second record count" + tail}},
      {head + head + records + "// base ids 1" + digests,
       {"c.cfg:2: a second line names the patch format" + tail}},
      {head + records, {"c.cfg: the base lines name no replaced ids" + tail}},
      {head, {"c.cfg: the base lines give no record count" + tail}},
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
      {"// idxmerge patch 12 in a new form\n// base records many\n// base ids 1 x\n",
       {"c.cfg:1: patch format 12 is not known here (this idxmerge reads format 1)" + tail}},
      // A base line made into something else is a comment: the base is then
      // incomplete.
      {head + "/ base records 8\n// base ids 1" + digests,
       {"c.cfg: the base lines give no record count" + tail}},
      // Base lines without the format line, wherever they stand, are refused
      // for that alone.
      {records + "// base ids 1" + digests, {"c.cfg:1" + no_format}},
      {"0 = 3\n\n// base ids 1 old x\n" + records, {"c.cfg:3" + no_format}},
      {"// idxmerge patch one from idxdiff: 9:patch.idx 9:patch.mul\n" + records +
           "// base ids 1" + digests,
       {"c.cfg:2" + no_format}},
      // A flood of damaged lines is told in a few.
      {many_damaged, ten_damaged},
  };
  for (const DamagedCase& c : cases) {
    PatchBase base;
    parse_base_text("c.cfg", c.text, &base);
    EXPECT_TRUE(base.present) << c.text;
    EXPECT_EQ(base.damage, c.damage) << c.text;
  }
}

// The base is read from the file as the configuration reader decodes it,
// in the same pass.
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
  for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text, "\xEF\xBB\xBF " + text, utf16}) {
    TempDir dir;
    write_file(dir.file("c.cfg"), bytes);
    PatchBase read;
    Config config;
    ConfigNotes notes;
    ASSERT_TRUE(parse_file_and_base(dir.file("c.cfg"), &config, &read, &notes, &error)) << error;
    expect_same_base(base, read, bytes.substr(0, 3));
    EXPECT_EQ(config.bidxfile, "patch.idx");
    EXPECT_EQ(config.tilemap, (TileMap{{3, 0}}));
    EXPECT_TRUE(notes.dropped.empty() && notes.rejected.empty());
  }
  TempDir dir;
  PatchBase read;
  Config config;
  EXPECT_FALSE(parse_file_and_base(dir.file("none.cfg"), &config, &read, nullptr, &error));
  EXPECT_EQ(error.rfind("cannot read configuration '" + dir.file("none.cfg") + "': ", 0), 0u)
      << error;
}

struct PatchSourceCase {
  const char* name;
  std::string config;        // the configuration as named, under the directory
  std::string beside_data;   // "my patch.mul" beside the configuration; "-": none
  std::string target_data;   // the same beside the file a link leads to
  bool fits = true;          // the id lines map what the base covers
  bool names_files = true;   // the format line names the patch's files
  bool lines_lead = true;    // SRCIDX and SRCMUL lead to a pair
  // The SRCIDX taken ("author/patch.idx": the line's; "@": the directory's
  // full path, as a link is resolved).
  std::string source;
};

// The source pair is the patch's own files where they lie beside the
// configuration (or beside the file a link to it leads to) and hold the
// records the patch brings; otherwise the configuration's SRCIDX and
// SRCMUL stand, unless they lead nowhere while the patch's files are
// there: those are then taken, for the base check to find them damaged.
TEST(PatchSourceTest, ThePatchsOwnFilesAreTakenWhereTheyHoldItsRecords) {
  const Pair patch = {{{0, 2, 5}}, "ab"};
  const std::string lines = "author/patch.idx";
  std::vector<PatchSourceCase> cases = {
      {"beside it", "down/p1/patch.cfg", "ab", "-", true, true, true, "down/p1/my patch.idx"},
      {"beside it, lines that lead nowhere", "down/p1/patch.cfg", "ab", "-", true, true, false,
       "down/p1/my patch.idx"},
      {"beside it, other records", "down/p1/patch.cfg", "aX", "-", true, true, true, lines},
      {"beside it, the data file cut short", "down/p1/patch.cfg", "a", "-", true, true, true,
       lines},
      {"other records, lines that lead nowhere", "down/p1/patch.cfg", "aX", "-", true, true,
       false, "down/p1/my patch.idx"},
      {"not there", "down/p1/patch.cfg", "-", "-", true, true, false, lines},
      {"no files named", "down/p1/patch.cfg", "ab", "-", true, false, false, lines},
      {"a base that does not fit the id lines", "down/p1/patch.cfg", "aX", "-", false, true, true,
       "down/p1/my patch.idx"},
#if !defined(_WIN32)
      {"beside the file a link leads to", "link/patch.cfg", "-", "ab", true, true, true,
       "@down/p1/my patch.idx"},
      {"other records beside the link", "link/patch.cfg", "aX", "ab", true, true, true,
       "@down/p1/my patch.idx"},
      {"beside the link first", "link/patch.cfg", "ab", "ab", true, true, true,
       "link/my patch.idx"},
      {"other records in both places, lines that lead nowhere", "link/patch.cfg", "aX", "aY",
       true, true, false, "link/my patch.idx"},
#endif
  };
  for (const PatchSourceCase& c : cases) {
    TempDir dir;
    InWorkingDirectory in_dir(dir.path());
    ASSERT_TRUE(make_directory("down") && make_directory("down/p1") && make_directory("link") &&
                make_directory("author"));
    if (c.lines_lead) {
      write_file("author/patch.idx", "");
      write_file("author/patch.mul", "");
    }
    write_file("down/p1/patch.cfg", "0 = 3\n");
    const bool linked = c.config.rfind("link/", 0) == 0;
#if !defined(_WIN32)
    if (linked) std::filesystem::create_symlink("../down/p1/patch.cfg", "link/patch.cfg");
#endif
    const std::string beside = linked ? "link/" : "down/p1/";
    for (const auto& place : {std::make_pair(beside, c.beside_data),
                              std::make_pair(std::string("down/p1/"), c.target_data)}) {
      if (place.second == "-") continue;
      write_file(place.first + "my patch.idx", index_bytes(patch.records));
      write_file(place.first + "my patch.mul", place.second);
    }
    PatchBase base;
    base.present = true;
    if (c.names_files) {
      base.source_index = "my patch.idx";
      base.source_data = "my patch.mul";
    }
    base.records = 8;
    base.runs = {BaseRun{3, 1, {}, digest_of(dir, patch, "digested")}};
    Config config;
    config.bidxfile = "author/patch.idx";
    config.bmulfile = "author/patch.mul";
    config.tilemap = {{c.fits ? std::uint16_t{3} : std::uint16_t{4}, 0}};
    const bool own_files = choose_patch_source(c.config, base, config.tilemap, &config);
    std::string expected = c.source;
    if (expected[0] == '@') {
      expected = std::filesystem::canonical(dir.path()).string() + "/" + expected.substr(1);
    }
    EXPECT_EQ(config.bidxfile, expected) << c.name;
    EXPECT_EQ(config.bmulfile.substr(0, config.bmulfile.size() - 3),
              expected.substr(0, expected.size() - 3))
        << c.name;
    EXPECT_EQ(own_files, c.source != lines) << c.name;
  }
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
  // Record i has its two bytes at offset 2 * i and i as its extra, so no two records are alike and
  // a mix-up of ids shows in the digest. The fixed length of 2 holds for ids of one digit.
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
    // The offset is the size of the data before the bytes are added, so the record goes in first.
    // Ids 0 and 3 are not replaced, which puts id 4 at record 2 with offset 4 and extra 104.
    patch.records.push_back(IndexRecord{static_cast<std::uint32_t>(patch.data.size()), 2, 100 + id});
    patch.data += "n" + std::to_string(id);
  }
  return patch;
}

// The old pair with, per id, '.' its old record, 'n' the patch's new one
// (its data elsewhere in the file) or 'x' another.
Pair destination_of(const std::string& layout) {
  Pair d = eight_old();
  // Shifts all the data by two bytes and the offsets with it. Records that count as old are thus
  // at other places than in the old pair, and have to be recognised by content.
  d.data = "##" + d.data;
  for (IndexRecord& r : d.records) r.offset += 2;
  // A layout has at most eight characters, one per record, as `id` indexes the records; ids past
  // its end keep their old record.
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
  // The pieces of text that the expected messages share. Runs with the same trouble are joined
  // into one message, which is why these pieces end where the list of runs begins.
  const std::string partly =
      "c.cfg: the patch is partly applied to DSTIDX 'd.idx' and DSTMUL 'd.mul': ";
  const std::string not_the_pair =
      "c.cfg: DSTIDX 'd.idx' and DSTMUL 'd.mul' are not the pair the patch was made for: for ";
  const std::string neither = " they hold neither the records it replaces nor its new ones";
  // Ids 0 and 3 have no run, so the 'x' at id 3 in ".nnxn.nx" is not mentioned, nor is the run
  // 1-2, which is wholly new. In ".nn....." each run is whole but they disagree with each other,
  // which is told as half applied and not as partly applied. Where runs fail in different ways, as
  // in ".nx.xxxx", the wrong pair is told before the partly applied run.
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
  // Turns "n1" into "nX", the data for id 1, so the run 1-2 fails its digest and 4-7 still fits.
  // The destination ".n......" was told as partly applied above; with this patch, id 1 can no
  // longer be recognised and the run holds neither.
  damaged.data[1] = 'X';
  EXPECT_EQ(check_against(eight_old(), its_patch(), {{1, 2}, {4, 4}}, destination_of(".n......"),
                          &damaged)
                .faults,
            (std::vector<std::string>{
                not_the_pair + "ids 1-2" + neither,
                "c.cfg: SRCIDX 'p.idx' and SRCMUL 'p.mul' do not hold the records the patch was "
                "made with, for ids 1-2: the patch is damaged"}));
}

// What is taken away from a sound setup: the bytes of either data file, or the end of the patch's
// index. The destination's index stays whole.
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
  // One run per id gives 150 runs, the layout in which a line per failed run would flood the
  // output. Even id i takes source record i / 2.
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
  // The counts add up to the 150 replaced records: record 0 told in full, nine more by number,
  // which makes ten, and 140 counted.
  const std::string dst_beyond =
      "record 0 of DSTIDX 'd.idx': data at offset 0, length 2 (bytes 0 to 1) lies beyond the "
      "end of DSTMUL 'd.mul' (0 bytes); the same for records 2, 4, 6, 8, 10, 12, 14, 16, 18 and "
      "140 more";
  // Source records are neighbours, so the rest is written as the range 1-149 and needs no count.
  // With the index cut to 100 records, 0-99 fail for want of data and 100-149 for want of an index
  // entry: two reasons, so two lines for the same pair.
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
    // The destination starts as the old pair itself, so nothing but what is cleared here can cause
    // the refusal.
    Pair destination = old;
    Pair cut = patch;
    if (c.destination_data_gone) destination.data.clear();
    if (c.patch_data_gone) cut.data.clear();
    cut.records.resize(c.patch_records_kept);
    // The digests come from the whole `patch` and the files on disk from `cut`; taking both from
    // `cut` would fail while the base is still being built.
    const BaseCheck check = check_against(old, patch, runs, destination, &cut);
    EXPECT_EQ(check.outcome, BaseOutcome::kRefused) << c.name;
    EXPECT_EQ(check.faults, c.faults) << c.name;
  }
}

// Base runs and id lines must describe the same replacement.
TEST(BaseCheckTest, RunsMustBeTheMappedIds) {
  // Runs and a map from destination to source id, with the one fault they must give. The digests
  // stay at their defaults, because check_base_lines is handed no files and judges the ids alone.
  struct FitCase {
    const char* name;
    std::vector<BaseRun> runs;
    TileMap tilemap;
    std::string fault;  // empty: fits
  };
  const std::string tail = "; the patch's base cannot be read";
  // A run must cover ids that are all mapped, with source ids that go up one by one, since its new
  // digest is taken over the patch's records in that order. Ids 4 and 5 mapped to 1 and 0 are
  // therefore refused, though both are covered. In the overlapping case id 5 already belongs to
  // the run 4-5, so the second run is the one named.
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
    // Here kMatches means just that runs and id lines agree; no record has been compared.
    EXPECT_EQ(check.outcome, c.fault.empty() ? BaseOutcome::kMatches : BaseOutcome::kRefused)
        << c.name;
    EXPECT_EQ(check.faults,
              c.fault.empty() ? std::vector<std::string>() : std::vector<std::string>{c.fault})
        << c.name;
  }
  // A base that is not present is an outcome of its own and not a fault, even though id 1 is
  // mapped and no run covers it.
  EXPECT_EQ(check_base_lines("c.cfg", PatchBase(), {{1, 1}}).outcome, BaseOutcome::kNoBase);
}

}  // namespace
