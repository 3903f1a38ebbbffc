// The patch of two pairs, in process: which records differ, the patch's
// records and data, and that merging it into the old pair gives what the
// merge writes of the new pair.

#include "diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commit.h"
#include "config.h"
#include "merge.h"
#include "merge_oracle.h"
#include "plan.h"
#include "test_util.h"

namespace {

// One record as the model sees it: with data, its bytes, length and extra;
// without, its 12 bytes as they stand.
struct ModelRecord {
  bool has_data = false;
  std::string data;
  IndexRecord raw;  // without data: exactly these fields; with data: length and extra
};

bool model_differs(const ModelRecord& a, const ModelRecord& b) {
  if (a.has_data != b.has_data) return true;
  if (!a.has_data) return !(a.raw == b.raw);
  return a.data != b.data || a.raw.extra != b.raw.extra;
}

struct PairBytes {
  std::string idx, mul;
};

// Lays the records out in a data file of their own: in shuffled order, with
// gaps, identical data sometimes stored once and pointed at twice.
PairBytes lay_out(const std::vector<ModelRecord>& records, std::mt19937* rng) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), *rng);
  std::vector<IndexRecord> index(records.size());
  std::map<std::string, std::uint32_t> stored;
  PairBytes pair;
  for (const std::size_t i : order) {
    const ModelRecord& r = records[i];
    index[i] = r.raw;
    if (!r.has_data) continue;
    const auto it = stored.find(r.data);
    if (it != stored.end() && (*rng)() % 2 == 0) {
      index[i].offset = it->second;
      continue;
    }
    pair.mul += std::string((*rng)() % 3, '#');
    index[i].offset = static_cast<std::uint32_t>(pair.mul.size());
    stored[r.data] = index[i].offset;
    pair.mul += r.data;
  }
  pair.mul += std::string((*rng)() % 3, '#');
  pair.idx = index_bytes(index);
  return pair;
}

// Data from a small alphabet, so that equal data turns up by itself too.
std::string random_data(std::mt19937* rng, std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (*rng)() % 3);
  return s;
}

ModelRecord random_record(std::mt19937* rng, std::uint32_t extra) {
  ModelRecord r;
  switch ((*rng)() % 6) {
    case 0:  // no data: offset 0xFFFFFFFF, any length
      r.raw = IndexRecord{kNoDataOffset, static_cast<std::uint32_t>((*rng)() % 3), extra};
      break;
    case 1:  // no data: length 0, any offset
      r.raw = IndexRecord{static_cast<std::uint32_t>((*rng)() % 4), 0, extra};
      break;
    default:
      r.has_data = true;
      r.data = random_data(rng, 1 + (*rng)() % 4);
      r.raw = IndexRecord{0, static_cast<std::uint32_t>(r.data.size()), extra};
  }
  return r;
}

// Changes one record as an editor might: its extra, its length, a single
// byte, its data taken away or given, its empty fields, or a shared image.
void mutate(ModelRecord* r, std::mt19937* rng, const std::string& image) {
  switch ((*rng)() % 7) {
    case 0:
      ++r->raw.extra;
      return;
    case 1:
      if (r->has_data) {
        if (r->data.size() > 1 && (*rng)() % 2) r->data.pop_back(); else r->data += 'a';
        r->raw.length = static_cast<std::uint32_t>(r->data.size());
        return;
      }
      break;
    case 2:
      if (r->has_data) {
        r->data[(*rng)() % r->data.size()] ^= 1;
        return;
      }
      break;
    case 3:
      if (r->has_data) {
        r->has_data = false;
        r->data.clear();
        r->raw = (*rng)() % 2 ? IndexRecord{kNoDataOffset, r->raw.length, r->raw.extra}
                              : IndexRecord{7, 0, r->raw.extra};
        return;
      }
      break;
    case 4:
      if (!r->has_data) {  // the other field of an empty record
        if (r->raw.offset == kNoDataOffset) ++r->raw.length; else ++r->raw.offset;
        return;
      }
      break;
    case 5:
      break;
    default:
      break;
  }
  // Given data, or blanked to the shared image.
  r->has_data = true;
  r->data = image;
  r->raw = IndexRecord{0, static_cast<std::uint32_t>(image.size()), r->raw.extra};
}

struct Files {
  InputFile oldidx, oldmul, newidx, newmul;
  bool Open(const TempDir& dir, std::string* error) {
    return oldidx.Open(dir.file("old.idx"), error) && oldmul.Open(dir.file("old.mul"), error) &&
           newidx.Open(dir.file("new.idx"), error) && newmul.Open(dir.file("new.mul"), error);
  }
  DiffInputs Inputs() { return DiffInputs{&oldidx, &oldmul, &newidx, &newmul}; }
};

void write_pairs(const TempDir& dir, const PairBytes& old_pair, const PairBytes& new_pair) {
  write_file(dir.file("old.idx"), old_pair.idx);
  write_file(dir.file("old.mul"), old_pair.mul);
  write_file(dir.file("new.idx"), new_pair.idx);
  write_file(dir.file("new.mul"), new_pair.mul);
}

// Merges into `out_idx`/`out_mul` of `dir` and returns their bytes.
bool merge_into(const TempDir& dir, const TileMap& tilemap, const std::string& srcidx,
                const std::string& srcmul, const std::string& dstidx, const std::string& dstmul,
                std::string* out, std::string* error) {
  InputFile si, sm, di, dm;
  OutputFile oi, om;
  MergeSummary summary;
  if (!si.Open(srcidx, error) || !sm.Open(srcmul, error) || !di.Open(dstidx, error) ||
      !dm.Open(dstmul, error) || !oi.Create(dir.file("out.idx"), error) ||
      !om.Create(dir.file("out.mul"), error) ||
      !copyart(one_pair_map(tilemap), MergeInputs{{{&si, &sm}}, &di, &dm}, &oi, &om, CopyMethod::kFastest,
               &summary, error) ||
      !oi.Close(error) || !om.Close(error) ||
      !commit_outputs({&oi, &om}, CommitOptions(), error)) {
    return false;
  }
  *out = read_file(dir.file("out.idx")) + "|" + read_file(dir.file("out.mul"));
  return true;
}

// Writes the patch of old.* and new.* in `dir` as the program does.
bool make_patch(const TempDir& dir, CompareMethod method, PairDiff* diff, Patch* patch,
                std::string* error) {
  Files files;
  if (!files.Open(dir, error) || !diff_pairs(files.Inputs(), method, diff, error) ||
      !build_patch(*diff, &files.newmul, method, patch, error)) {
    return false;
  }
  std::string paths;
  if (!format_patch_paths(PatchPaths{dir.file("patch.idx"), dir.file("patch.mul"),
                                     dir.file("old.idx"), dir.file("old.mul")},
                          &paths, error)) {
    return false;
  }
  const std::string config = patch_config_text("// test", paths, *diff);
  OutputFile idx, mul, cfg;
  return idx.Create(dir.file("patch.idx"), error) && mul.Create(dir.file("patch.mul"), error) &&
         cfg.Create(dir.file("patch.cfg"), error) &&
         write_patch(*patch, &files.newmul, method, &idx, &mul, error) &&
         cfg.Write(config.data(), config.size(), error) && idx.Close(error) &&
         mul.Close(error) && cfg.Close(error) &&
         commit_outputs({&idx, &mul, &cfg}, CommitOptions(), error);
}

class DiffPropertyTest : public ::testing::TestWithParam<CompareMethod> {};

// Over random pairs: exactly the differing ids are patched, each distinct
// changed data is stored once, and merging the patch into the old pair
// gives the bytes that the merge writes of the new pair.
TEST_P(DiffPropertyTest, MergingThePatchIntoOldGivesTheMergeOfNew) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    const std::size_t count = rng() % 24;
    std::vector<ModelRecord> old_records;
    for (std::size_t i = 0; i < count; ++i) {
      old_records.push_back(random_record(&rng, static_cast<std::uint32_t>(rng() % 3)));
    }
    std::vector<ModelRecord> new_records = old_records;
    const std::string image = random_data(&rng, 1 + rng() % 4);
    const int mode = round % 4;  // nothing, one record, all records, some
    for (std::size_t i = 0; i < count; ++i) {
      const bool change = mode == 2 || (mode == 1 && i == count / 2) ||
                          (mode == 3 && rng() % 3 == 0);
      if (change) mutate(&new_records[i], &rng, image);
    }
    TempDir dir;
    PairBytes old_pair = lay_out(old_records, &rng);
    PairBytes new_pair = lay_out(new_records, &rng);
    // A trailing partial record is ignored, as the merge ignores it.
    if (round % 5 == 0) old_pair.idx += std::string(1 + rng() % 11, 'x');
    if (round % 7 == 0) new_pair.idx += std::string(1 + rng() % 11, 'y');
    write_pairs(dir, old_pair, new_pair);
    const std::string context = "round " + std::to_string(round);

    PairDiff diff;
    Patch patch;
    std::string error;
    ASSERT_TRUE(make_patch(dir, GetParam(), &diff, &patch, &error)) << context << ": " << error;

    std::vector<std::uint16_t> expected_ids, ids;
    std::set<std::string> distinct;
    std::uint64_t distinct_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!model_differs(old_records[i], new_records[i])) continue;
      expected_ids.push_back(static_cast<std::uint16_t>(i));
      if (new_records[i].has_data && distinct.insert(new_records[i].data).second) {
        distinct_bytes += new_records[i].data.size();
      }
    }
    for (const ChangedRecord& c : diff.changed) ids.push_back(c.id);
    EXPECT_EQ(ids, expected_ids) << context;
    EXPECT_LE(read_file(dir.file("patch.mul")).size(), distinct_bytes) << context;

    Config config;
    ConfigNotes notes;
    parse_config_text(read_file(dir.file("patch.cfg")), &config, &notes);
    EXPECT_TRUE(notes.rejected.empty()) << context;
    EXPECT_TRUE(notes.dropped.empty()) << context;
    EXPECT_EQ(config.tilemap, patch_tilemap(diff)) << context;
    ASSERT_EQ(config.bidxfile, dir.file("patch.idx")) << context;
    ASSERT_EQ(config.didxfile, dir.file("old.idx")) << context;

    // The merge of the new pair, checked against the statement of a merge.
    std::string merged_new, merged_patch;
    ASSERT_TRUE(merge_into(dir, {}, dir.file("new.idx"), dir.file("new.mul"),
                           dir.file("new.idx"), dir.file("new.mul"), &merged_new, &error))
        << context << ": " << error;
    const std::size_t bar = merged_new.find('|');
    MergeCase of_new;
    of_new.dstidx = new_pair.idx;
    of_new.dstmul = new_pair.mul;
    EXPECT_EQ(check_merge_outputs(of_new, merged_new.substr(0, bar), merged_new.substr(bar + 1)),
              "")
        << context;
    if (!diff.changed.empty()) {
      ASSERT_TRUE(merge_into(dir, config.tilemap, config.bidxfile, config.bmulfile,
                             config.didxfile, config.dmulfile, &merged_patch, &error))
          << context << ": " << error;
      EXPECT_EQ(merged_patch, merged_new) << context;
    } else {
      // Nothing differs: the old pair merges to the same bytes as it stands.
      std::string merged_old;
      ASSERT_TRUE(merge_into(dir, {}, dir.file("old.idx"), dir.file("old.mul"),
                             dir.file("old.idx"), dir.file("old.mul"), &merged_old, &error))
          << context << ": " << error;
      EXPECT_EQ(merged_old, merged_new) << context;
      continue;
    }

    // The plan of the patch is what the merge's dry run says of patch.cfg.
    Files files;
    InputFile patch_idx, patch_mul;
    ASSERT_TRUE(files.Open(dir, &error) && patch_idx.Open(dir.file("patch.idx"), &error) &&
                patch_mul.Open(dir.file("patch.mul"), &error));
    MergeSummary checked;
    ASSERT_TRUE(check_merge(one_pair_map(config.tilemap),
                            MergeInputs{{{&patch_idx, &patch_mul}}, &files.oldidx, &files.oldmul},
                            &checked, &error))
        << error;
    EXPECT_EQ(format_plan(patch_summary(diff)), format_plan(checked)) << context;
    EXPECT_EQ(patch_summary(diff).trailing_bytes, checked.trailing_bytes) << context;
  }
}

INSTANTIATE_TEST_SUITE_P(CompareMethods, DiffPropertyTest,
                         ::testing::Values(CompareMethod::kFastest, CompareMethod::kPortable),
                         [](const ::testing::TestParamInfo<CompareMethod>& info) {
                           return info.param == CompareMethod::kFastest ? "Fastest" : "Portable";
                         });

TEST(DiffTest, RecordsBlankedToOneImageShareItsData) {
  TempDir dir;
  const std::string image = "IMAGE";
  // Old: four records "r0".."r3"; new: three of them blanked to the image,
  // each a copy of its own in the new data file.
  write_pairs(dir, PairBytes{index_bytes({{0, 2, 0}, {2, 2, 1}, {4, 2, 2}, {6, 2, 3}}), "r0r1r2r3"},
              PairBytes{index_bytes({{0, 5, 0}, {5, 2, 1}, {7, 5, 2}, {12, 5, 3}}),
                        image + "r1" + image + image});
  PairDiff diff;
  Patch patch;
  std::string error;
  ASSERT_TRUE(make_patch(dir, CompareMethod::kFastest, &diff, &patch, &error)) << error;
  EXPECT_EQ(parse_index(read_file(dir.file("patch.idx"))),
            (std::vector<IndexRecord>{{0, 5, 0}, {0, 5, 2}, {0, 5, 3}}));
  EXPECT_EQ(read_file(dir.file("patch.mul")), image);
  EXPECT_EQ(read_file(dir.file("patch.cfg")).substr(read_file(dir.file("patch.cfg")).find("\n\n")),
            "\n\n0 = 0\n1-2 = 2\n");
}

TEST(DiffTest, LongRecordsCompareAndShareInPieces) {
  // Records longer than the window of the portable reads, equal but for
  // their last byte, and two identical ones.
  TempDir dir;
  const std::uint32_t big = (3u << 20) + 5;
  std::string a(big, 'q'), b = a;
  b.back() = 'r';
  write_pairs(dir, PairBytes{index_bytes({{0, big, 0}, {0, big, 1}, {0, big, 2}}), a},
              PairBytes{index_bytes({{0, big, 0}, {big, big, 1}, {2 * big, big, 2}}), a + b + b});
  for (const CompareMethod method : {CompareMethod::kFastest, CompareMethod::kPortable}) {
    PairDiff diff;
    Patch patch;
    std::string error;
    ASSERT_TRUE(make_patch(dir, method, &diff, &patch, &error)) << error;
    ASSERT_EQ(diff.changed.size(), 2u);
    EXPECT_EQ(diff.changed[0].id, 1);
    EXPECT_EQ(read_file(dir.file("patch.mul")), b);
    EXPECT_EQ(parse_index(read_file(dir.file("patch.idx"))),
              (std::vector<IndexRecord>{{0, big, 1}, {0, big, 2}}));
  }
}

TEST(DiffTest, RecordsBeyondId65535MayBeEqual) {
  TempDir dir;
  std::vector<IndexRecord> old_index(65540, IndexRecord{0, 1, 0});
  std::vector<IndexRecord> new_index = old_index;
  new_index[3].extra = 9;
  new_index[65535].extra = 9;
  write_pairs(dir, PairBytes{index_bytes(old_index), "a"}, PairBytes{index_bytes(new_index), "a"});
  PairDiff diff;
  Patch patch;
  std::string error;
  ASSERT_TRUE(make_patch(dir, CompareMethod::kFastest, &diff, &patch, &error)) << error;
  const std::string cfg = read_file(dir.file("patch.cfg"));
  EXPECT_EQ(cfg.substr(cfg.find("\n\n")), "\n\n0 = 3\n1 = 65535\n");
  EXPECT_EQ(read_file(dir.file("patch.mul")), "a");
}

struct RefusedCase {
  const char* name;
  std::string old_idx, old_mul, new_idx, new_mul;
  std::string error;  // with DIR for the directory
};

TEST(DiffTest, PairsThatCannotBeMadeIntoAPatchAreRefused) {
  std::vector<IndexRecord> many(65537, IndexRecord{0, 1, 0});
  std::vector<IndexRecord> many_changed = many;
  many_changed[65536].extra = 1;
  const RefusedCase cases[] = {
      {"record counts differ", index_bytes({{0, 1, 0}}), "a", index_bytes({{0, 1, 0}, {0, 1, 0}}),
       "a",
       "OLDIDX 'DIR/old.idx' holds 1 records and NEWIDX 'DIR/new.idx' 2: a patch cannot change "
       "the count (a merge keeps the destination's)"},
      {"an id beyond 65535 differs", index_bytes(many), "a", index_bytes(many_changed), "a",
       "id 65536 differs, and a patch reaches ids 0 to 65535 only"},
      {"old data beyond its file", index_bytes({{0, 1, 0}, {1, 2, 0}}), "ab",
       index_bytes({{0, 1, 0}, {0, 1, 0}}), "a",
       "old pair, id 1: data at offset 1, length 2 (bytes 1 to 2) lies beyond the end of OLDMUL "
       "'DIR/old.mul' (2 bytes)"},
      {"new data beyond its file, unchanged record", index_bytes({{0, 1, 0}}), "a",
       index_bytes({{5, 1, 0}}), "a",
       "new pair, id 0: data at offset 5, length 1 (bytes 5 to 5) lies beyond the end of NEWMUL "
       "'DIR/new.mul' (1 bytes)"},
  };
  for (const RefusedCase& c : cases) {
    TempDir dir;
    write_pairs(dir, PairBytes{c.old_idx, c.old_mul}, PairBytes{c.new_idx, c.new_mul});
    Files files;
    PairDiff diff;
    std::string error;
    ASSERT_TRUE(files.Open(dir, &error)) << error;
    EXPECT_FALSE(diff_pairs(files.Inputs(), CompareMethod::kFastest, &diff, &error)) << c.name;
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;) {
      expected.replace(at, 3, dir.path());
    }
    EXPECT_EQ(error, expected) << c.name;
  }
}

struct PathCase {
  std::string path;
  std::string line;  // empty: refused
};

TEST(PatchPathTest, PathsAreWrittenSoThatTheReaderReadsThemBack) {
  const PathCase cases[] = {
      {"a.idx", "DSTIDX=a.idx"},
      {"dir with blanks/a b.idx", "DSTIDX=dir with blanks/a b.idx"},
      {" lead", "DSTIDX= lead"},
      {"trail ", "DSTIDX=\"trail \""},
      {"\"quoted\"", "DSTIDX=\"\"quoted\"\""},
      {"\"half", "DSTIDX=\"half"},
      {"C:\\Data\\a.idx", "DSTIDX=C:\\Data\\a.idx"},
      {"ends in CR\r", "DSTIDX=\"ends in CR\r\""},
      {"tab\tinside", "DSTIDX=tab\tinside"},
      {"two  blanks", ""},
      {"blank and\t tab", ""},
      {"a//b", ""},
      {"//server/share/a.idx", ""},
      {"a=b", ""},
      {"line\nbreak", ""},
      {"", ""},
  };
  for (const PathCase& c : cases) {
    std::string line, error;
    const bool ok = format_path_line("DSTIDX", c.path, &line, &error);
    EXPECT_EQ(ok, !c.line.empty()) << c.path << ": " << error;
    if (ok) {
      EXPECT_EQ(line, c.line) << c.path;
    } else {
      EXPECT_NE(error.find("cannot be written as a configuration value"), std::string::npos);
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
}

// Over random paths of the characters that the reader treats specially: a
// path is written exactly when it holds none of a line break, "//", "=" or
// a run of blanks, and what is written reads back as the path.
TEST(PatchPathTest, EveryExpressiblePathIsWrittenAndReadsBack) {
  const char alphabet[] = {'a', ' ', '\t', '\v', '\f', '"', '/', '=', '\r', '\n', '-', '\\'};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    const std::size_t length = 1 + rng() % 6;
    for (std::size_t i = 0; i < length; ++i) path += alphabet[rng() % sizeof alphabet];
    bool blank_run = false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    for (std::size_t i = 1; i < path.size(); ++i) blank_run |= blank(path[i - 1]) && blank(path[i]);
    const bool expressible = path.find('\n') == std::string::npos &&
                             path.find("//") == std::string::npos &&
                             path.find('=') == std::string::npos && !blank_run;
    std::string line, error;
    ASSERT_EQ(format_path_line("SRCMUL", path, &line, &error), expressible) << "[" << path << "]";
    if (!expressible) continue;
    Config config;
    parse_config_text("// heading\n" + line + "\n0 = 0\n", &config);
    ASSERT_EQ(config.bmulfile, path) << "[" << line << "]";
    ASSERT_EQ(config.tilemap.size(), 1u) << "[" << line << "]";
  }
}

}  // namespace
