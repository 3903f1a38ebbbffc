// idxmerge CONFIG [DSTIDX DSTMUL]: the merge, the program's first mode.

#ifndef IDXMERGE_TOOL_IDXMERGE_MERGE_MODE_H_
#define IDXMERGE_TOOL_IDXMERGE_MERGE_MODE_H_

#include "options.h"

// Copies the destination pair record by record into new outputs (idx.wfg
// and mul.wfg, -o DIR or the pair itself with --in-place), taking the
// records the configuration maps from the source, and commits them; with
// --dry-run checks the same and prints the plan. The exit status.
int run_merge_mode(const Options& options);

#endif  // IDXMERGE_TOOL_IDXMERGE_MERGE_MODE_H_
