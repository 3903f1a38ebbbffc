// The undo of a run, in process: over random pairs and id maps, the undo made
// from the replaced records alone is byte for byte the patch that idxdiff
// makes of the result and the earlier destination, and it takes the result
// back; the refusals of its directory; the spellings of its paths; and that
// nothing of the destination but the replaced records is read.

#include "undo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commit.h"
#include "merge_runs.h"
#include "random_pairs.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const char kWriter[] = "idxmerge 9.8.7";

struct PairPaths {
  std::string idx, mul;
};

struct OpenInputs {
  InputFile srcidx, srcmul, dstidx, dstmul;

  bool Open(const PairPaths& src, const PairPaths& dst, std::string* error) {
    return srcidx.Open(src.idx, error) && srcmul.Open(src.mul, error) &&
           dstidx.Open(dst.idx, error) && dstmul.Open(dst.mul, error);
  }
  MergeInputs inputs() { return MergeInputs{{{&srcidx, &srcmul}}, &dstidx, &dstmul}; }
};

// The merge of `src` into `dst` by `tilemap`, committed to `out`.
bool merge_pairs(const TileMap& tilemap, const PairPaths& src, const PairPaths& dst,
                 const PairPaths& out, std::string* error) {
  OpenInputs in;
  OutputFile idx, mul;
  MergeSummary summary;
  return in.Open(src, dst, error) && idx.Create(out.idx, error) && mul.Create(out.mul, error) &&
         copyart(one_pair_map(tilemap), in.inputs(), &idx, &mul, CopyMethod::kPortable, &summary, error) &&
         idx.Close(error) && mul.Close(error) && commit_outputs({&idx, &mul}, {}, error);
}

// Writes the undo of `plan` and commits its three files, as a run does.
bool commit_undo(const UndoPlan& plan, const UndoPaths& paths, InputFile* dstmul,
                 std::string* error) {
  const UndoFiles files = undo_files(paths.dir);
  OutputFile cfg, idx, mul;
  UndoData data;
  return cfg.Create(files.config, error) && idx.Create(files.index, error) &&
         mul.Create(files.data, error) && write_undo_data(plan, dstmul, &idx, &mul, &data, error) &&
         write_undo_config(plan, data, paths, kWriter, &cfg, error) && cfg.Close(error) &&
         idx.Close(error) && mul.Close(error) && commit_outputs({&cfg, &idx, &mul}, {}, error);
}

// The line of patch.cfg after its base lines: what made the patch.
std::string heading_line(const std::string& config_text) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = config_text.find('\n', start);
    const std::string line = config_text.substr(start, end - start);
    if (line.rfind("// idxmerge patch ", 0) != 0 && line.rfind("// base ", 0) != 0) return line;
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

// What idxdiff writes into `out_dir` for the old pair `result` and the new
// pair `before`, with `paths` as its path lines and `heading` in place of its
// own heading line.
bool write_diff_patch(const PairPaths& result, const PairPaths& before, const std::string& out_dir,
                      const PatchPaths& paths, const std::string& heading, PairDiff* diff,
                      std::string* error) {
  InputFile oldidx, oldmul, newidx, newmul;
  if (!oldidx.Open(result.idx, error) || !oldmul.Open(result.mul, error) ||
      !newidx.Open(before.idx, error) || !newmul.Open(before.mul, error)) {
    return false;
  }
  const DiffInputs pairs{&oldidx, &oldmul, &newidx, &newmul};
  Patch patch;
  if (!diff_pairs(pairs, CompareMethod::kPortable, diff, error) ||
      !build_patch(*diff, &newmul, CompareMethod::kPortable, &patch, error)) {
    return false;
  }
  PatchBase base;
  base.writer = kWriter;
  base.source_index = "patch.idx";
  base.source_data = "patch.mul";
  std::string base_lines, path_lines;
  if (!describe_base(patch_summary(*diff).runs, diff->records, pairs, &base, error) ||
      !format_base_lines(base, &base_lines, error) ||
      !format_patch_paths(paths, &path_lines, error)) {
    return false;
  }
  const std::string text = patch_config_text(base_lines + heading, path_lines, *diff);
  const UndoFiles files = undo_files(out_dir);
  OutputFile idx, mul, cfg;
  return idx.Create(files.index, error) && mul.Create(files.data, error) &&
         cfg.Create(files.config, error) &&
         write_patch(patch, &newmul, CompareMethod::kPortable, &idx, &mul, error) &&
         cfg.Write(text.data(), text.size(), error) && idx.Close(error) && mul.Close(error) &&
         cfg.Close(error) && commit_outputs({&idx, &mul, &cfg}, {}, error);
}

// Checks the patch `config_path` against the pair `dst` as idxmerge does when
// the pair is named on its command line, from any directory.
BaseCheck check_against(const std::string& config_path, const PairPaths& dst, Config* config,
                        std::string* error) {
  PatchBase base;
  OpenInputs in;
  if (!parse_file_and_base(config_path, config, &base, nullptr, error)) return BaseCheck();
  config->didxfile = dst.idx;
  config->dmulfile = dst.mul;
  choose_patch_source(config_path, base, config->tilemap, config);
  if (!in.Open({config->bidxfile, config->bmulfile}, dst, error)) return BaseCheck();
  return check_one_patch(config_path, base, config->tilemap, in.inputs(), *config);
}

// The ids whose records idxdiff finds differing between two pairs.
std::vector<std::uint16_t> differing_ids(const PairPaths& a, const PairPaths& b) {
  InputFile ai, am, bi, bm;
  PairDiff diff;
  std::string error;
  EXPECT_TRUE(ai.Open(a.idx, &error) && am.Open(a.mul, &error) && bi.Open(b.idx, &error) &&
              bm.Open(b.mul, &error) &&
              diff_pairs(DiffInputs{&ai, &am, &bi, &bm}, CompareMethod::kPortable, &diff, &error))
      << error;
  std::vector<std::uint16_t> ids;
  for (const ChangedRecord& changed : diff.changed) ids.push_back(changed.id);
  return ids;
}

std::string pair_bytes(const PairPaths& pair) {
  return read_file(pair.idx) + "|" + read_file(pair.mul);
}

// The undo in `undo_dir` of the run that turned `before` into `result`:
//   - its files are those idxdiff writes for the two pairs;
//   - the base check finds `result` to be its base, and `before` to hold it
//     already;
//   - merged into `result` it writes what a merge of `before` alone writes.
void expect_undo_takes_back(const TempDir& dir, const std::string& undo_dir,
                            const PairPaths& result, const PairPaths& before,
                            const std::string& context) {
  const UndoFiles undo = undo_files(undo_dir);
  const std::string expected_dir = dir.file("expected");
  ASSERT_TRUE(make_directory(expected_dir)) << context;
  const UndoFiles expected = undo_files(expected_dir);
  PairDiff diff;
  std::string error;
  ASSERT_TRUE(write_diff_patch(result, before, expected_dir,
                               PatchPaths{undo.index, undo.data, result.idx, result.mul},
                               heading_line(read_file(undo.config)), &diff, &error))
      << context << ": " << error;
  EXPECT_FALSE(diff.changed.empty()) << context;
  EXPECT_EQ(read_file(undo.config), read_file(expected.config)) << context;
  EXPECT_EQ(read_file(undo.index), read_file(expected.index)) << context;
  EXPECT_EQ(read_file(undo.data), read_file(expected.data)) << context;

  Config config;
  BaseCheck check = check_against(undo.config, result, &config, &error);
  EXPECT_EQ(check.outcome, BaseOutcome::kMatches) << context << ": " << error;
  for (const std::string& fault : check.faults) ADD_FAILURE() << context << ": " << fault;
  const PairPaths back{dir.file("back.idx"), dir.file("back.mul")};
  const PairPaths plain{dir.file("plain.idx"), dir.file("plain.mul")};
  ASSERT_TRUE(merge_pairs(config.tilemap, {config.bidxfile, config.bmulfile}, result, back,
                          &error))
      << context << ": " << error;
  ASSERT_TRUE(merge_pairs({}, before, before, plain, &error)) << context << ": " << error;
  EXPECT_EQ(pair_bytes(back), pair_bytes(plain)) << context;

  Config again;
  check = check_against(undo.config, before, &again, &error);
  EXPECT_EQ(check.outcome, BaseOutcome::kAlreadyApplied) << context << ": " << error;
}

// Gives some mapped source records the content of the destination record
// they replace, so that the run changes those records in nothing.
void equalise_some(PairCase* c, std::mt19937* rng) {
  for (const auto& entry : c->tilemap) {
    if (entry.first >= c->dst.size() || (*rng)() % 2 == 0) continue;
    const IndexRecord& d = c->dst[entry.first];
    IndexRecord copy = d;
    if (!d.empty()) {
      copy.offset = static_cast<std::uint32_t>(c->srcmul.size());
      c->srcmul += c->dstmul.substr(d.offset, d.length);
    }
    c->src[entry.second] = copy;
  }
}

void write_case(const TempDir& dir, const PairCase& c, const std::string& trailing = "") {
  write_file(dir.file("s.idx"), index_bytes(c.src));
  write_file(dir.file("s.mul"), c.srcmul);
  write_file(dir.file("d.idx"), index_bytes(c.dst) + trailing);
  write_file(dir.file("d.mul"), c.dstmul);
}

// A run over the files that write_case wrote in `dir`, step by step, so that
// a test can come between the steps: the inputs opened, the undo planned, the
// full merge into idx.wfg and mul.wfg, the undo of `result` committed into
// DIR/u.
struct UndoRun {
  // With `into_itself` the destination pair is its own source.
  explicit UndoRun(const TempDir& dir, bool into_itself = false)
      : dst{dir.file("d.idx"), dir.file("d.mul")},
        src(into_itself ? dst : PairPaths{dir.file("s.idx"), dir.file("s.mul")}),
        result{dir.file("idx.wfg"), dir.file("mul.wfg")},
        undo_dir(dir.file("u")) {}

  bool Open(std::string* error) { return in.Open(src, dst, error); }
  bool Plan(const TileMap& tilemap, std::string* error,
            ResultDigests digests = ResultDigests::kReadNow) {
    return plan_undo(one_pair_map(tilemap), in.inputs(), digests, &plan, error);
  }
  bool Merge(const TileMap& tilemap, std::string* error) {
    return merge_pairs(tilemap, src, dst, result, error);
  }
  bool Commit(std::string* error) {
    if (!make_directory(undo_dir)) {
      *error = "cannot make '" + undo_dir + "'";
      return false;
    }
    return commit_undo(plan, UndoPaths{undo_dir, result.idx, result.mul}, &in.dstmul, error);
  }

  PairPaths dst, src, result;
  std::string undo_dir;
  OpenInputs in;
  UndoPlan plan;
};

// Over random pairs and id maps (records equal to the source's, empty
// records, shared data, ids beyond the end, a pair merged into itself, a
// partial record at the end): the undo of the full merge, planned before it
// and written after it, takes its result back; a run that changes nothing
// has none.
TEST(UndoTest, TakesTheMergesResultBack) {
  std::mt19937 rng(20270311);
  for (int round = 0; round < 240; ++round) {
    PairCase c = random_pair_case(&rng);
    const bool into_itself = round % 5 == 3;
    if (into_itself) {
      c.src = c.dst;
      c.srcmul = c.dstmul;
      TileMap within;
      for (const auto& entry : c.tilemap) {
        within.emplace(entry.first, static_cast<std::uint16_t>(entry.second % c.dst.size()));
      }
      c.tilemap = within;
    }
    if (round % 4 == 1) equalise_some(&c, &rng);
    if (round % 4 == 2) {
      c.tilemap.clear();
      for (std::uint16_t id = 0; id < c.dst.size() && id < c.src.size(); ++id) {
        if (rng() % 2 == 0) c.tilemap.emplace(id, id);
      }
      c.src = c.dst;
      c.srcmul = c.dstmul + "tail";
    }
    TempDir dir;
    write_case(dir, c, round % 6 == 0 ? std::string(1 + rng() % 11, 'x') : std::string());
    const std::string context = "round " + std::to_string(round);
    UndoRun run(dir, into_itself);
    std::string error;
    ASSERT_TRUE(run.Open(&error) && run.Plan(c.tilemap, &error) && run.Merge(c.tilemap, &error))
        << context << ": " << error;
    if (run.plan.changes_nothing()) {
      EXPECT_EQ(differing_ids(run.result, run.dst), std::vector<std::uint16_t>()) << context;
      continue;
    }
    ASSERT_TRUE(run.Commit(&error)) << context << ": " << error;
    expect_undo_takes_back(dir, run.undo_dir, run.result, run.dst, context);
  }
}

// The append grows the destination's data file before the undo is written
// from it: the undo still holds the earlier records, and takes back the
// pair grown in place. Its result digests are those of the bytes the append
// moved, as the tool makes them.
TEST(UndoTest, TakesTheAppendsResultBack) {
  std::mt19937 rng(20270312);
  for (int round = 0; round < 80; ++round) {
    PairCase c = random_pair_case(&rng);
    if (round % 3 == 1) equalise_some(&c, &rng);
    TempDir dir;
    write_case(dir, c);
    write_file(dir.file("before.idx"), index_bytes(c.dst));
    write_file(dir.file("before.mul"), c.dstmul);
    const std::string context = "round " + std::to_string(round);
    UndoRun run(dir);
    AppendRun append(dir);
    std::string error;
    ASSERT_TRUE(run.Open(&error) &&
                run.Plan(c.tilemap, &error, ResultDigests::kFromTheAppend))
        << context << ": " << error;
    // Only the data file stays open through the append, as it is grown, not
    // replaced.
    run.in.dstidx.Close();
    ASSERT_TRUE(append.Run(c.tilemap, &error, &run.plan)) << context << ": " << error;
    if (run.plan.changes_nothing()) continue;
    run.result = run.dst;
    ASSERT_TRUE(run.Commit(&error)) << context << ": " << error;
    expect_undo_takes_back(dir, run.undo_dir, run.dst,
                           {dir.file("before.idx"), dir.file("before.mul")}, context);
  }
}

// The append moves its data through a buffer of a few hundred KiB, and the
// undo's result digests are taken from those bytes: records that cross the
// buffer's end, data shared with a record appended before the buffer was
// written out (read again), the same source record twice, records the run
// leaves as they were (their bytes go by undigested), and records without
// data inside a run. The digests are those of the source's own data, the
// grown data file is the one the kernel's copy gives, and the undo takes
// the pair back.
TEST(UndoTest, TheAppendsResultDigestsAreThoseOfTheBytesItMoves) {
  const auto block = [](std::size_t length, char fill) {
    std::string bytes(length, fill);
    for (std::size_t i = 0; i < length; i += 997) bytes[i] = static_cast<char>('0' + i % 10);
    return bytes;
  };
  const std::uint32_t kb = 1024;
  PairCase c;
  // Sources: 0 shares its content with 4, which lies elsewhere; 1 and 2 are
  // long enough to pass the buffer's end; 3 is the destination's record 6
  // as it stands; 5 has no data; 6 follows 3.
  c.srcmul = block(90 * kb, 'a') + block(300 * kb, 'b') + block(200 * kb, 'c') + block(7, 'e') +
             block(90 * kb, 'a') + block(50 * kb, 'f');
  c.src = {{0, 90 * kb, 1},          {90 * kb, 300 * kb, 2},     {390 * kb, 200 * kb, 3},
           {590 * kb, 7, 4},          {590 * kb + 7, 90 * kb, 5}, {kNoDataOffset, 0, 6},
           {680 * kb + 7, 50 * kb, 7}};
  c.dstmul = block(5, 'x') + block(7, 'e');
  for (std::uint32_t id = 0; id < 12; ++id) c.dst.push_back({0, 5, 100 + id});
  c.dst[6] = {5, 7, 4};
  // 1 to 5 in one run, with no data at 4 and the first source again at 5;
  // 6 is left as it was; 7 to 11 another run, with no data at 8, the first
  // source's content from elsewhere at 10 (after the buffer went out), and
  // at 11 data that follows 6's in the append.
  c.tilemap = {{1, 0}, {2, 1}, {3, 2}, {4, 5}, {5, 0}, {6, 3},
               {7, 2}, {8, 5}, {9, 0}, {10, 4}, {11, 6}};
  struct Way {
    const char* name;
    bool through_the_digester;
  };
  std::vector<std::string> grown;
  for (const Way way : {Way{"the kernel's copy", false}, Way{"through the digester", true}}) {
    TempDir dir;
    write_case(dir, c);
    write_file(dir.file("before.idx"), index_bytes(c.dst));
    write_file(dir.file("before.mul"), c.dstmul);
    UndoRun read_now(dir), from_append(dir);
    AppendRun append(dir);
    std::string error;
    ASSERT_TRUE(read_now.Open(&error) && read_now.Plan(c.tilemap, &error) &&
                from_append.Open(&error) &&
                from_append.Plan(c.tilemap, &error, ResultDigests::kFromTheAppend))
        << way.name << ": " << error;
    ASSERT_EQ(read_now.plan.runs.size(), 2u) << way.name;
    read_now.in.dstidx.Close();
    from_append.in.dstidx.Close();
    ASSERT_TRUE(append.Run(c.tilemap, &error,
                           way.through_the_digester ? &from_append.plan : nullptr))
        << way.name << ": " << error;
    grown.push_back(read_file(dir.file("d.mul")));
    if (!way.through_the_digester) continue;
    for (std::size_t k = 0; k < read_now.plan.runs.size(); ++k) {
      EXPECT_EQ(from_append.plan.runs[k].old_records, read_now.plan.runs[k].old_records)
          << "run " << k;
    }
    from_append.result = from_append.dst;
    ASSERT_TRUE(from_append.Commit(&error)) << error;
    expect_undo_takes_back(dir, from_append.undo_dir, from_append.dst,
                           {dir.file("before.idx"), dir.file("before.mul")}, way.name);
  }
  EXPECT_EQ(grown[0], grown[1]);
}

// Records longer than a read, and long records equal but for their last
// byte, are compared and held whole; equal long data is held once.
TEST(UndoTest, LongRecordsAreComparedAndHeldWhole) {
  const std::uint32_t long_length = 3 << 19;  // 1.5 MiB
  std::string image(long_length, 'a');
  for (std::size_t i = 0; i < image.size(); i += 4093) image[i] = 'b';
  std::string almost = image;
  almost.back() = 'z';
  PairCase c;
  c.dstmul = image + almost;
  c.dst = {{0, long_length, 1}, {0, long_length, 1}, {0, long_length, 2}, {long_length, long_length, 3}};
  c.srcmul = almost + image;
  c.src = {{0, long_length, 1}, {long_length, long_length, 2}};
  // 0 and 1 take data that differs from theirs in the last byte (their
  // earlier data held once), 2 the same record (unchanged), 3 a record of
  // another extra.
  c.tilemap = {{0, 0}, {1, 0}, {2, 1}, {3, 1}};
  TempDir dir;
  write_case(dir, c);
  UndoRun run(dir);
  std::string error;
  ASSERT_TRUE(run.Open(&error) && run.Plan(c.tilemap, &error)) << error;
  std::vector<std::uint16_t> ids;
  for (const ChangedRecord& changed : run.plan.diff.changed) ids.push_back(changed.id);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0, 1, 3}));
  ASSERT_TRUE(run.Merge(c.tilemap, &error) && run.Commit(&error)) << error;
  EXPECT_EQ(read_file(dir.file("u/patch.mul")), image + almost);
  expect_undo_takes_back(dir, run.undo_dir, run.result, run.dst, "long records");
}

// The whole of a small undo: its base lines, its heading, the path lines
// and the id lines.
TEST(UndoTest, WritesTheBaseTheHeadingAndTheIdLines) {
  PairCase c;
  c.dstmul = "aaabbbcc";
  c.dst = {{0, 3, 0}, {0, 3, 1}, {3, 3, 2}, {6, 2, 3}, {kNoDataOffset, 0, 4}, {0, 3, 1}};
  c.srcmul = "xyzcc";
  c.src = {{0, 3, 1}, {kNoDataOffset, 0, 9}, {3, 2, 3}};
  // 1 and 2 change, 3 takes the same record, 5 changes (its earlier data is
  // 1's), 9 lies beyond the end.
  c.tilemap = {{1, 0}, {2, 1}, {3, 2}, {5, 0}, {9, 0}};
  TempDir dir;
  write_case(dir, c);
  UndoRun run(dir);
  std::string error;
  ASSERT_TRUE(run.Open(&error) && run.Plan(c.tilemap, &error) && run.Merge(c.tilemap, &error) &&
              run.Commit(&error))
      << error;

  InputFile ri, rm, di, dm;
  ASSERT_TRUE(ri.Open(run.result.idx, &error) && rm.Open(run.result.mul, &error) &&
              di.Open(run.dst.idx, &error) && dm.Open(run.dst.mul, &error));
  auto digest = [&](const InputFile& idx, const InputFile& mul, std::uint64_t first,
                    std::uint64_t count) {
    RecordDigest d;
    EXPECT_TRUE(digest_records(idx, mul, PairLabels{"I", "M"}, first, count, &d, &error)) << error;
    return digest_hex(d);
  };
  EXPECT_EQ(read_file(dir.file("u/patch.cfg")),
            "// idxmerge patch 1 from idxmerge 9.8.7: 9:patch.idx 9:patch.mul\n"
            "// base records 6\n"
            "// base ids 1-2 old " + digest(ri, rm, 1, 2) + " new " + digest(di, dm, 1, 2) + "\n"
            "// base ids 5 old " + digest(ri, rm, 5, 1) + " new " + digest(di, dm, 5, 1) + "\n"
            "// idxmerge 9.8.7 --undo: takes back 3 records of 6, in 2 id lines; patch.mul "
            "holds 6 bytes\n"
            "SRCIDX=" + dir.file("u/patch.idx") + "\n"
            "SRCMUL=" + dir.file("u/patch.mul") + "\n"
            "DSTIDX=" + run.result.idx + "\n"
            "DSTMUL=" + run.result.mul + "\n"
            "\n"
            "0-1 = 1\n"
            "2 = 5\n");
  EXPECT_EQ(parse_index(read_file(dir.file("u/patch.idx"))),
            (std::vector<IndexRecord>{{0, 3, 1}, {3, 3, 2}, {0, 3, 1}}));
  EXPECT_EQ(read_file(dir.file("u/patch.mul")), "aaabbb");
}

struct RefusedPlanCase {
  const char* name;
  std::vector<IndexRecord> dst;
  std::vector<IndexRecord> src;
  TileMap tilemap;
  std::string message;  // after the directory's path
};

// What the undo cannot hold, or the merge cannot read, fails the plan with
// one line naming the record and the file.
TEST(UndoTest, PlanFailsOnRecordsItCannotRead) {
  const RefusedPlanCase cases[] = {
      {"replaced data beyond the end", {{0, 2, 0}, {6, 3, 0}}, {{0, 1, 0}}, {{1, 0}},
       "destination id 1: the undo cannot hold the record the run replaces: data at offset 6, "
       "length 3 (bytes 6 to 8) lies beyond the end of DSTMUL '@d.mul' (8 bytes)"},
      {"source record beyond the end", {{0, 2, 0}}, {{0, 1, 0}}, {{0, 4}},
       "destination id 0 (source id 4): the source record (bytes 48 to 59) lies beyond the end "
       "of SRCIDX '@s.idx' (12 bytes)"},
      {"source data beyond the end", {{0, 2, 0}}, {{2, 3, 0}}, {{0, 0}},
       "destination id 0 (source id 0): data at offset 2, length 3 (bytes 2 to 4) lies beyond "
       "the end of SRCMUL '@s.mul' (4 bytes)"},
  };
  for (const RefusedPlanCase& c : cases) {
    TempDir dir;
    write_case(dir, PairCase{c.src, c.dst, "wxyz", "abcdefgh", {}});
    UndoRun run(dir);
    std::string error;
    ASSERT_TRUE(run.Open(&error)) << error;
    EXPECT_FALSE(run.Plan(c.tilemap, &error)) << c.name;
    std::string expected = c.message;
    expected.replace(expected.find('@'), 1, dir.path() + "/");
    EXPECT_EQ(error, expected) << c.name;
  }
}

// While it lives, the test runs in `dir`, so that paths relative to the
// working directory name its files.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : earlier_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(earlier_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path earlier_;
};

struct SpellingCase {
  std::string dir;             // --undo DIR as the user spells it
  std::string result_index;    // the result pair as the user names it
  std::string result_data;
  std::string srcidx, dstidx;  // read back from patch.cfg ('@': the test directory)
};

// However DIR and the result are spelt, patch.cfg names them in a form its
// reader reads back, naming the same files: as given where a line can hold
// them, else with runs of '/' made one. The undo applies from the working
// directory with its own paths, and from elsewhere with the pair named.
TEST(UndoPathTest, PathsAreWrittenInAFormTheReaderReadsBack) {
  const SpellingCase cases[] = {
      {"u", "r.idx", "r.mul", "u/patch.idx", "r.idx"},
      {".//u", "r.idx", ".//r.mul", "./u/patch.idx", "r.idx"},
      {"./u/", "./r.idx", "r.mul", "./u/patch.idx", "./r.idx"},
      {"./u//", "r.idx", "r.mul", "./u/patch.idx", "r.idx"},
      {"@u", "@r.idx", "@r.mul", "@u/patch.idx", "@r.idx"},
      {"@/u", "@//r.idx", "@r.mul", "@u/patch.idx", "@r.idx"},
  };
  for (const SpellingCase& c : cases) {
    TempDir dir;
    auto at = [&](std::string path) {
      if (!path.empty() && path[0] == '@') path.replace(0, 1, dir.path() + "/");
      return path;
    };
    const std::string context = c.dir + " " + c.result_data;
    PairCase pair;
    pair.dstmul = "abcd";
    pair.dst = {{0, 2, 0}, {2, 2, 0}};
    pair.srcmul = "xy";
    pair.src = {{0, 2, 0}};
    pair.tilemap = {{1, 0}};
    write_case(dir, pair);
    ASSERT_TRUE(make_directory(dir.file("u")));
    InDirectory in_dir(dir.path());
    const PairPaths result{at(c.result_index), at(c.result_data)};
    const UndoPaths paths{at(c.dir), result.idx, result.mul};
    std::string error;
    EXPECT_TRUE(check_undo_target(paths, {}, &error)) << context << ": " << error;
    OpenInputs in;
    UndoPlan plan;
    ASSERT_TRUE(in.Open({"s.idx", "s.mul"}, {"d.idx", "d.mul"}, &error) &&
                plan_undo(one_pair_map(pair.tilemap), in.inputs(), ResultDigests::kReadNow, &plan, &error) &&
                merge_pairs(pair.tilemap, {"s.idx", "s.mul"}, {"d.idx", "d.mul"}, result, &error) &&
                commit_undo(plan, paths, &in.dstmul, &error))
        << context << ": " << error;

    Config config;
    ConfigNotes notes;
    PatchBase base;
    ASSERT_TRUE(parse_file_and_base("u/patch.cfg", &config, &base, &notes, &error)) << error;
    EXPECT_TRUE(notes.rejected.empty() && notes.dropped.empty()) << context;
    EXPECT_EQ(config.bidxfile, at(c.srcidx)) << context;
    EXPECT_EQ(config.didxfile, at(c.dstidx)) << context;
    EXPECT_TRUE(same_file_name(config.bmulfile, "u/patch.mul")) << context;
    EXPECT_TRUE(same_file_name(config.dmulfile, result.mul)) << context;

    OpenInputs own;
    ASSERT_TRUE(own.Open({config.bidxfile, config.bmulfile}, {config.didxfile, config.dmulfile},
                         &error))
        << context << ": " << error;
    EXPECT_EQ(check_one_patch("u/patch.cfg", base, config.tilemap, own.inputs(), config).outcome,
              BaseOutcome::kMatches)
        << context;
    Config elsewhere;
    InDirectory in_u(dir.file("u"));
    EXPECT_EQ(check_against("patch.cfg", {dir.file("r.idx"), dir.file("r.mul")}, &elsewhere,
                            &error)
                  .outcome,
              BaseOutcome::kMatches)
        << context << ": " << error;
  }
}

struct TargetCase {
  const char* name;
  std::string dir;
  std::vector<RunFile> run_files;
  std::string result_index;
  // Empty: accepted. Ending in a blank: how the line begins, the system's or
  // the reader's words following.
  std::string message;
};

// DIR is refused, before anything is written, when it is no directory and
// cannot be made (one that the run would make is accepted), when
// it holds any file of an undo (of any kind, under any spelling), when a file
// of the undo would be one of the run's, and when a path cannot be written
// in patch.cfg.
TEST(UndoTargetTest, RefusesWhatWouldLoseAFileOrCannotBeWritten) {
  const std::string kept = "' is there already, and an earlier undo is never replaced; move it "
                           "away or name another directory for the undo";
  const std::string input = "; name another directory for the undo";
  std::vector<TargetCase> cases = {
      {"an empty directory", "u", {{"SRCIDX", "s.idx"}}, "r.idx", ""},
      {"a spelling with a double slash", ".//u", {}, "r.idx", ""},
      {"a directory the run would make", "missing", {}, "r.idx", ""},
      {"no parent to make it in", "missing/u", {}, "r.idx",
       "undo directory 'missing/u' cannot be made: 'missing': "},
      {"a file", "s.idx", {}, "r.idx", "undo directory 's.idx': "},
      {"an earlier patch.cfg", "old", {}, "r.idx",
       "cannot write the undo: 'old/patch.cfg" + kept},
      {"a directory named patch.mul", "dirs", {}, "r.idx",
       "cannot write the undo: 'dirs/patch.mul" + kept},
      {"patch.idx, the source index, spelt otherwise", "held",
       {{"SRCIDX", ".//held/./patch.idx"}}, "r.idx",
       "cannot write the undo: 'held/patch.idx' is the run's SRCIDX './/held/./patch.idx'" + input},
      {"a backup that the run would write there", "u", {{"backup of DSTMUL", "./u/patch.mul"}},
       "r.idx",
       "cannot write the undo: 'u/patch.mul' is the run's backup of DSTMUL './u/patch.mul'" +
           input},
      {"a run of blanks in DIR", "a  b", {}, "r.idx",
       "cannot write the undo: the path 'a  b/patch.idx' cannot be written as a configuration "
       "value (SRCIDX=): "},
      {"an = in the result", "u", {}, "r=1.idx",
       "cannot write the undo: the path 'r=1.idx' cannot be written as a configuration value "
       "(DSTIDX=): "},
  };
  TempDir dir;
  InDirectory in_dir(dir.path());
  write_file("s.idx", "");
  for (const char* made : {"u", "old", "dirs", "held", "a  b", "dirs/patch.mul"}) {
    ASSERT_TRUE(make_directory(made)) << made;
  }
  write_file("old/patch.cfg", "");
  write_file("held/patch.idx", "");
#if !defined(_WIN32)
  fs::create_directory_symlink("held", "link");
  cases.push_back({"patch.idx, the source index, through a link", "held",
                   {{"SRCIDX", "link/patch.idx"}}, "r.idx",
                   "cannot write the undo: 'held/patch.idx' is the run's SRCIDX 'link/patch.idx'" +
                       input});
#endif
  const std::vector<std::string> entries = dir.entries();
  for (const TargetCase& c : cases) {
    std::string error;
    const bool accepted =
        check_undo_target(UndoPaths{c.dir, c.result_index, "r.mul"}, c.run_files, &error);
    EXPECT_EQ(accepted, c.message.empty()) << c.name << ": " << error;
    if (!c.message.empty() && c.message.back() == ' ') {
      EXPECT_EQ(error.substr(0, c.message.size()), c.message) << c.name;
      EXPECT_GT(error.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(error, c.message) << c.name;
    }
  }
  EXPECT_EQ(dir.entries(), entries);
  EXPECT_TRUE(read_file("old/patch.cfg").empty());
}

#if !defined(_WIN32)
// A link that leads nowhere is an entry of DIR all the same: the commit
// would replace it.
TEST(UndoTargetTest, RefusesALinkThatLeadsNowhere) {
  TempDir dir;
  ASSERT_TRUE(make_directory(dir.file("u")));
  fs::create_symlink(dir.file("nowhere"), dir.file("u/patch.idx"));
  std::string error;
  EXPECT_FALSE(check_undo_target(UndoPaths{dir.file("u"), "r.idx", "r.mul"}, {}, &error));
  EXPECT_EQ(error, "cannot write the undo: '" + dir.file("u/patch.idx") +
                       "' is there already, and an earlier undo is never replaced; move it "
                       "away or name another directory for the undo");
}
#endif

// The undo reads of the destination only the replaced records and their
// data: here every byte of both destination files beyond those is gone
// once the inputs are open (the files shrank), so a read of any other byte,
// read ahead or mapped, fails the run.
TEST(UndoTest, ReadsOnlyTheReplacedRecordsOfTheDestination) {
  PairCase c;
  // Ids 0-4 are replaced; their data lies first in d.mul. 1 and 3 share
  // data, 4 is unchanged, 2 has none.
  c.dstmul = "aaaabbbbccccdd" + std::string(5000, 'r');
  c.dst = {{0, 4, 0}, {4, 4, 1}, {kNoDataOffset, 0, 2}, {4, 4, 3}, {12, 2, 4}};
  for (std::uint32_t at = 14; at + 100 <= c.dstmul.size(); at += 100) c.dst.push_back({at, 100, 5});
  c.srcmul = "eeeeffffdd";
  c.src = {{0, 4, 0}, {4, 4, 9}, {8, 2, 4}};
  // 70 lies beyond the end of the index.
  c.tilemap = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 2}, {70, 0}};
  TempDir dir;
  write_case(dir, c);
  write_file(dir.file("before.idx"), index_bytes(c.dst));
  write_file(dir.file("before.mul"), c.dstmul);
  UndoRun run(dir);
  std::string error;
  ASSERT_TRUE(run.Merge(c.tilemap, &error) && run.Open(&error)) << error;
  fs::resize_file(run.dst.idx, 5 * kIndexRecordSize);
  fs::resize_file(run.dst.mul, 14);
  ASSERT_TRUE(run.Plan(c.tilemap, &error) && run.Commit(&error)) << error;
  EXPECT_EQ(run.plan.diff.records, c.dst.size());
  expect_undo_takes_back(dir, run.undo_dir, run.result,
                         {dir.file("before.idx"), dir.file("before.mul")}, "shrunk destination");
}

#if IDXMERGE_HAVE_MMAP
// Nor is the destination's data file mapped whole, which brings in pages of
// all of it: here the bytes that no record names, a hole of 64 MiB at its
// end, stay out of the page cache.
TEST(UndoTest, BringsNoOtherPageOfTheDestinationIn) {
  PairCase c;
  c.dstmul = "aaaabbbb";
  c.dst = {{0, 4, 0}, {4, 4, 1}};
  c.srcmul = "ccccdddd";
  c.src = {{0, 4, 0}, {4, 4, 1}};
  c.tilemap = {{0, 0}, {1, 1}};
  TempDir dir;
  write_case(dir, c);
  const std::uint64_t hole = std::uint64_t{64} << 20;
  fs::resize_file(dir.file("d.mul"), c.dstmul.size() + hole);
  UndoRun run(dir);
  std::string error;
  ASSERT_TRUE(run.Merge(c.tilemap, &error) && run.Open(&error)) << error;
  // From a page boundary beyond the records' page, whatever the page size.
  const std::uint64_t unnamed = std::uint64_t{64} << 10;
  if (run.in.dstmul.CachedBytes(unnamed, hole) != 0) {
    GTEST_SKIP() << "the file system keeps pages of a hole that nothing read";
  }
  ASSERT_TRUE(run.Plan(c.tilemap, &error) && run.Commit(&error)) << error;
  EXPECT_EQ(read_file(dir.file("u/patch.mul")), c.dstmul);
  EXPECT_EQ(run.in.dstmul.CachedBytes(unnamed, hole), 0u);
}
#endif

TEST(UndoTest, NamesItsPlanLineAndARunThatChangesNothing) {
  EXPECT_EQ(undo_plan_line("u/"), "undo: u/patch.cfg\n");
  EXPECT_EQ(undo_plan_line("back"), "undo: back/patch.cfg\n");
  EXPECT_EQ(no_undo_line(), "no undo written: the run changes no record\n");
}

}  // namespace
