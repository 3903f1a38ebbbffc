// The configurations of a run folded, in order, into one map from each
// destination id to the source record that takes its place: the later
// record wins, and within one configuration its first mapping of an id.
// Each patch is checked at its turn, against the records the ones before
// it leave; only then is it folded in. The merge, the append, the undo and
// the plan then read the one map and never learn how many configurations
// there were.
//
//   RunFold fold(configs, in, destination_labels);
//   for (std::size_t k = 0; k < configs.size(); ++k) {
//     const FoldStep step = fold.Apply(k, rule);  // checked, then folded in or not
//     ... step.check (refused: stop), step.conflicts ...
//   }
//   copyart(fold.map(), in, ...);
//
// The same judge of an id line serves idxcheck (patch_state, in
// patch_states.h); the two differ only in who may override a patch: here
// the configurations listed after it.

#ifndef IDXMERGE_TOOL_FOLD_H_
#define IDXMERGE_TOOL_FOLD_H_

#include <cstddef>
#include <string>
#include <vector>

#include "merge.h"
#include "patch_base.h"
#include "run_config.h"

// The ids of a patch that an earlier configuration of the run replaced,
// where the patch's line held the records it replaces only before the run.
struct Conflict {
  std::size_t earlier = 0;  // that configuration
  std::vector<IdRange> ids;
};

// What the fold made of one configuration.
struct FoldStep {
  BaseCheck check;      // kNoBase for a configuration without a base
  bool folded = false;  // its records are in the map now
  std::vector<Conflict> conflicts;
};

// How a patch that is not for the records it meets, or holds already, is
// taken.
struct FoldRule {
  bool force = false;  // a refused patch is folded in all the same
  // A patch the records hold already is left out; otherwise (a run of one
  // configuration, which merges it as ever) it is folded in too.
  bool skip_applied = true;
};

// Other configurations of the run whose new records may stand at a patch's
// ids instead of its own: those from `first` on, or every other one.
class OtherConfigs : public OtherNewRecords {
 public:
  OtherConfigs(const std::vector<RunConfig>& configs, const MergeInputs& in, std::size_t patch,
               std::size_t first)
      : configs_(configs), in_(in), patch_(patch), first_(first) {}
  bool Bringing(std::uint64_t id, const RecordDigest& held, std::size_t* other,
                DigestFailure* failure) const override;
  std::string Name(std::size_t other) const override { return configs_[other].path; }

 private:
  const std::vector<RunConfig>& configs_;
  const MergeInputs& in_;
  std::size_t patch_, first_;
};

// The labels of configuration k's source pair: "SRCIDX 'p/patch.idx'".
PairLabels source_labels(const RunConfig& config);

// What the base check of configuration k needs, judged against `state`
// with `others` allowed to override it; the rest is left as the default.
PatchCheckInputs patch_check_inputs(const std::vector<RunConfig>& configs, const MergeInputs& in,
                                    std::size_t k, const PairLabels& destination,
                                    const PairRecords* state, const OtherNewRecords* others);

class RunFold {
 public:
  // `in` holds the destination pair and, for configuration k, its source
  // pair as sources[k]; all of them open.
  RunFold(const std::vector<RunConfig>& configs, const MergeInputs& in,
          const PairLabels& destination);

  // Checks configuration k (the next one) against the records the
  // configurations before it leave and folds it in: a configuration
  // without a base unchecked; a patch whose lines hold the records it
  // replaces (at its turn, or before the run: a conflict with each earlier
  // configuration that replaced one of their ids); one that is refused
  // only under rule.force; one the records hold already (its new records,
  // or those of configurations listed after it) only without
  // rule.skip_applied.
  FoldStep Apply(std::size_t k, const FoldRule& rule);

  const RecordMap& map() const { return map_; }

 private:
  void FoldIn(std::size_t k);
  // Whether configuration k's source pair is the destination's own files.
  bool ReadsDestination(std::size_t k) const;
  // Where `source` (of such a configuration, when reads_destination) takes
  // its record from, through the map folded so far.
  SourceId Resolved(SourceId source, bool reads_destination) const;
  std::vector<Conflict> ConflictsOf(std::size_t k, const std::vector<LineVerdict>& lines) const;

  const std::vector<RunConfig>& configs_;
  const MergeInputs& in_;
  PairLabels destination_;
  std::uint64_t records_;
  RecordMap map_;
  std::vector<bool> folded_;
};

// "b/patch.cfg replaces ids 100-102, 250 that a/patch.cfg replaced in this
// run; b/patch.cfg's records are kept", without a prefix.
std::string conflict_message(const std::string& later, const std::string& earlier,
                             const std::vector<IdRange>& ids);

#endif  // IDXMERGE_TOOL_FOLD_H_
