// idxmerge --repack IDX MUL: one pair written anew.

#ifndef IDXMERGE_TOOL_IDXMERGE_REPACK_MODE_H_
#define IDXMERGE_TOOL_IDXMERGE_REPACK_MODE_H_

#include "options.h"

// Writes the pair without the bytes no record names (to idx.wfg and
// mul.wfg, -o DIR or the pair itself with --in-place) and commits it. The
// exit status.
int run_repack_mode(const Options& options);

#endif  // IDXMERGE_TOOL_IDXMERGE_REPACK_MODE_H_
