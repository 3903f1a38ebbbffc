// What a pair holds of each of a set of patches, told in one line each:
//
//   a/patch.cfg: applied
//   b/patch.cfg: applied, overridden by c/patch.cfg (ids 100-102, 250)
//   c/patch.cfg: not applied
//   d/patch.cfg: overridden by a/patch.cfg (id 7)
//
// Each id line of a patch is judged as a run of idxmerge judges it
// (check_patch_base), against the pair as it is, any other configuration
// of the set allowed to override it. A line overridden holds neither the
// records the patch replaces nor its new ones, and each of its ids holds
// the patch's new record or the new record another configuration brings
// there, some another's: such lines are named after the state and do not
// count in it. Of the others:
//   applied          every one holds the patch's new records
//   not applied      every one holds the records it replaces
//   partly applied   some the one, some the other, or a line in part
//   not for this pair  a line holds neither, or the record count differs
// and a configuration without base lines is "no base"; one whose base
// lines cannot be read, "base unreadable".

#ifndef IDXMERGE_TOOL_PATCH_STATES_H_
#define IDXMERGE_TOOL_PATCH_STATES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "merge.h"
#include "patch_base.h"
#include "run_config.h"

struct PatchState {
  std::string line;        // "CONFIG: STATE\n"
  bool unreadable = false;  // its base cannot be read: a failure of the check
  std::vector<std::string> faults;  // why, one line each, for standard error
};

// The state of configuration k of `configs` (read, their base lines
// checked: check_lines_and_keep_mapping) against the destination pair of `in`,
// labelled `pair`; in.sources[k] is configuration k's source pair, open
// where it could be opened.
PatchState patch_state(const std::vector<RunConfig>& configs, const MergeInputs& in,
                       const PairLabels& pair, std::size_t k);

#endif  // IDXMERGE_TOOL_PATCH_STATES_H_
