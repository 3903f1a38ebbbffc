/*
 * Drives the library's append, full merge and patch base check over the files of one test
 * directory, so that tests can compare the results. An append goes through the plan, the digests,
 * the pending record, the data, the index and then the commit; a failure once the pending record
 * has begun leads to an abort. The full merge reads the same four inputs but writes to idx.wfg and
 * mul.wfg instead.
 */
#include "merge_runs.h"

#include <gtest/gtest.h>

#include "commit.h"
#include "fold.h"

void AppendRun::Write(const PairCase& c) {
  write_file(dir_.file("s.idx"), index_bytes(c.src));
  write_file(dir_.file("s.mul"), c.srcmul);
  write_file(dir_.file("d.idx"), index_bytes(c.dst));
  write_file(dir_.file("d.mul"), c.dstmul);
}

bool AppendRun::Open(std::string* error) {
  return srcidx_.Open(dir_.file("s.idx"), error) && srcmul_.Open(dir_.file("s.mul"), error) &&
         dstidx_.Open(dir_.file("d.idx"), error) && dstmul_.Open(dir_.file("d.mul"), error);
}

bool AppendRun::Run(const TileMap& tilemap, std::string* error, UndoPlan* undo) {
  const RecordMap map = one_pair_map(tilemap);
  const MergeInputs in = inputs();
  // Planning comes before d.idx or d.mul is opened for output, so a record that the plan refuses
  // fails the run before anything is written.
  if (!Open(error) || !plan_append(map, in, &plan_, error)) return false;
  OutputFile idx;
  AppendFile mul;
  PendingAppend pending;
  std::vector<AppendedPiece> pieces;
  if (!idx.Create(dir_.file("d.idx"), error) || !mul.Open(dir_.file("d.mul"), error) ||
      !digest_appended_pieces(plan_, in, &pieces, error) ||
      !pending.Begin(dir_.file("d.idx"), {{&mul, pieces}}, false, error)) {
    return false;
  }
  bool moved = false;
  // Finish runs only after append_data has succeeded, so a failed append keeps its own reason.
  if (undo != nullptr) {
    AppendedResultDigester digester(plan_, in, undo);
    moved = append_data(plan_, in, &mul, &digester, error) && digester.Finish(error);
  } else {
    moved = append_data(plan_, in, &mul, nullptr, error);
  }
  const bool written = moved && mul.Close(error) &&
                       write_appended_index(map, in, plan_, &idx, error) &&
                       idx.Close(error);
  // Begin has succeeded by now, so a failure from here on must abort the pending append. The abort
  // reports into its own string, which keeps the first reason in error.
  if (!written) {
    std::string reason;
    EXPECT_TRUE(pending.Abort(&reason)) << reason;
    return false;
  }
  // The commit puts the new index at d.idx, which dstidx_ still holds open, so the inputs are
  // closed first.
  for (InputFile* f : {&srcidx_, &srcmul_, &dstidx_, &dstmul_}) f->Close();
  CommitOptions options;
  options.append = &pending;
  if (!commit_outputs({&idx}, options, error)) return false;
  pending.MarkCommitted();
  return true;
}

bool full_merge(const TempDir& dir, const TileMap& tilemap, std::vector<IndexRecord>* idx,
                std::string* mul, std::string* error) {
  InputFile srcidx, srcmul, dstidx, dstmul;
  OutputFile out_idx, out_mul;
  MergeSummary summary;
  const bool ok = srcidx.Open(dir.file("s.idx"), error) && srcmul.Open(dir.file("s.mul"), error) &&
                  dstidx.Open(dir.file("d.idx"), error) && dstmul.Open(dir.file("d.mul"), error) &&
                  out_idx.Create(dir.file("idx.wfg"), error) &&
                  out_mul.Create(dir.file("mul.wfg"), error) &&
                  copyart(one_pair_map(tilemap), MergeInputs{{{&srcidx, &srcmul}}, &dstidx, &dstmul}, &out_idx,
                          &out_mul, CopyMethod::kPortable, &summary, error) &&
                  out_idx.Close(error) && out_mul.Close(error) &&
                  commit_outputs({&out_idx, &out_mul}, CommitOptions(), error);
  if (ok) {
    *idx = parse_index(read_file(dir.file("idx.wfg")));
    *mul = read_file(dir.file("mul.wfg"));
  }
  return ok;
}

// The base check of one patch, as a run of it alone checks it.
BaseCheck check_one_patch(const std::string& path, const PatchBase& base, const TileMap& tilemap,
                          const MergeInputs& in, const Config& config) {
  std::vector<RunConfig> configs(1);
  configs[0].path = path;
  configs[0].config = config;
  configs[0].base = base;
  // Filled before the fold is built, because the fold is given the finished configs.
  check_base_lines(path, base, tilemap, &configs[0].base_sources);
  configs[0].mapping = mapping_runs(tilemap);
  RunFold fold(configs, in,
               PairLabels{"DSTIDX '" + config.didxfile + "'", "DSTMUL '" + config.dmulfile + "'"});
  FoldRule rule;
  rule.skip_applied = false;
  return fold.Apply(0, rule).check;
}
