// An independent statement of what a merge must produce, for tests and the
// fuzzer: given the inputs and the id map, whether the merge can succeed,
// and whether a pair of outputs is exactly right.

#ifndef IDXMERGE_TESTS_MERGE_ORACLE_H_
#define IDXMERGE_TESTS_MERGE_ORACLE_H_

#include <string>

#include "config.h"

struct MergeCase {
  TileMap tilemap;
  std::string srcidx, srcmul, dstidx, dstmul;  // file contents
};

// True when every mapped source record lies inside the source index and
// every non-empty record's data inside its data file.
bool merge_should_succeed(const MergeCase& c);

// Empty when `out_idx`/`out_mul` are the right outputs for `c`; otherwise a
// description of the first fault found.
std::string check_merge_outputs(const MergeCase& c, const std::string& out_idx,
                                const std::string& out_mul);

#endif  // IDXMERGE_TESTS_MERGE_ORACLE_H_
