// idxmerge --append CONFIG [DSTIDX DSTMUL]: the destination pair patched in
// place.

#ifndef IDXMERGE_TOOL_IDXMERGE_APPEND_MODE_H_
#define IDXMERGE_TOOL_IDXMERGE_APPEND_MODE_H_

#include "options.h"

// Appends the replaced records' data to DSTMUL and puts a new index in
// place of DSTIDX, as one update; with --dry-run checks the same and prints
// the plan. The exit status.
int run_append_mode(const Options& options);

#endif  // IDXMERGE_TOOL_IDXMERGE_APPEND_MODE_H_
