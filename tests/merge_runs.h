// Runs of the merge and of the append over the files s.idx, s.mul, d.idx
// and d.mul of a test directory, through the library, as the tool runs them.

#ifndef IDXMERGE_TESTS_MERGE_RUNS_H_
#define IDXMERGE_TESTS_MERGE_RUNS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "append.h"
#include "config.h"
#include "file_io.h"
#include "index_record.h"
#include "merge.h"
#include "patch_base.h"
#include "random_pairs.h"
#include "test_util.h"
#include "undo.h"

// Runs the steps of an append over the files of `dir` as the tool does, with
// the stand-in or the real PendingAppend; returns the reason on failure.
class AppendRun {
 public:
  explicit AppendRun(const TempDir& dir) : dir_(dir) {}

  void Write(const PairCase& c);
  bool Open(std::string* error);
  MergeInputs inputs() { return MergeInputs{{{&srcidx_, &srcmul_}}, &dstidx_, &dstmul_}; }
  // With `undo` (planned with ResultDigests::kFromTheAppend) the data
  // passes through an AppendedResultDigester, as the tool appends with an
  // undo, which fills the undo's result digests.
  bool Run(const TileMap& tilemap, std::string* error, UndoPlan* undo = nullptr);

  const AppendPlan& plan() const { return plan_; }
  std::uint64_t used() const { return plan_.used_bytes; }
  InputFile& srcmul() { return srcmul_; }

 private:
  const TempDir& dir_;
  InputFile srcidx_, srcmul_, dstidx_, dstmul_;
  AppendPlan plan_;
};

// The full merge of the same case, through copyart, into idx.wfg and mul.wfg
// of `dir`, whose records and data it returns.
bool full_merge(const TempDir& dir, const TileMap& tilemap, std::vector<IndexRecord>* idx,
                std::string* mul, std::string* error);

// The base check of the patch `base` (of id map `tilemap`, files in `in`,
// paths in `config`), as a run of it alone checks it.
BaseCheck check_one_patch(const std::string& path, const PatchBase& base, const TileMap& tilemap,
                          const MergeInputs& in, const Config& config);

#endif  // IDXMERGE_TESTS_MERGE_RUNS_H_
