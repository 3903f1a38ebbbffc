/*
 * Sums up in one line of text how one configuration of a set stands against a destination pair. A
 * missing or refused base is answered at once, before the pair's records are looked at. Otherwise
 * check_patch_base gives the verdicts on the lines, which are then split: overridden lines only
 * feed the list of overriding configurations, and the rest decide the state word.
 */
#include "patch_states.h"

#include <utility>

#include "fold.h"

namespace {

using ByOther = std::vector<std::pair<std::size_t, std::vector<IdRange>>>;

// Adds the ids of `from` to those of the same configuration in *into.
void merge_overriders(const ByOther& from, ByOther* into) {
  // Entries stay in the order in which their configuration first turned up. Ranges are appended as
  // they come, neither sorted nor joined here.
  for (const auto& entry : from) {
    bool found = false;
    for (auto& kept : *into) {
      if (kept.first != entry.first) continue;
      kept.second.insert(kept.second.end(), entry.second.begin(), entry.second.end());
      found = true;
    }
    if (!found) into->push_back(entry);
  }
}

// "overridden by b/patch.cfg (ids 100-102), c/patch.cfg (id 7)".
std::string overridden_by(const std::vector<RunConfig>& configs, const ByOther& overriders) {
  std::string text = "overridden by ";
  for (std::size_t i = 0; i < overriders.size(); ++i) {
    if (i > 0) text += ", ";
    text += configs[overriders[i].first].path + " (" + format_ids(overriders[i].second) + ")";
  }
  return text;
}

// The state of the lines that are not overridden.
const char* state_of(const std::vector<LineVerdict>& lines) {
  bool old_records = false, new_records = false, neither = false, partly = false;
  for (const LineVerdict& line : lines) {
    switch (line.state) {
      case LineState::kOld:
      case LineState::kConflict:
        old_records = true;
        break;
      case LineState::kNew:
        new_records = true;
        break;
      case LineState::kPartly:
        partly = true;
        break;
      case LineState::kOverridden:
        break;
      case LineState::kNeither:
      case LineState::kUnread:
        neither = true;
        break;
    }
  }
  // The order of these tests sets the precedence: one line that holds neither outweighs any mix of
  // old, new and partly. An empty list would fall through to "not applied", so patch_state deals
  // with that case before it calls.
  if (neither) return "not for this pair";
  if (partly || (old_records && new_records)) return "partly applied";
  return new_records ? "applied" : "not applied";
}

}  // namespace

PatchState patch_state(const std::vector<RunConfig>& configs, const MergeInputs& in,
                       const PairLabels& pair, std::size_t k) {
  const RunConfig& config = configs[k];
  PatchState state;
  const std::string lead = config.path + ": ";
  if (!config.base.present) {
    state.line = lead + "no base\n";
    return state;
  }
  if (config.lines.outcome == BaseOutcome::kRefused) {
    state.line = lead + "base unreadable\n";
    state.unreadable = true;
    state.faults = config.lines.faults;
    return state;
  }
  // The inputs built below take the addresses of records and others, so both must outlive the call
  // of check_patch_base.
  const FilePairRecords records(*in.dstidx, *in.dstmul, pair);
  const OtherConfigs others(configs, in, k, 0);
  const PatchCheckInputs inputs = patch_check_inputs(configs, in, k, pair, &records, &others);
  std::vector<LineVerdict> verdicts;
  check_patch_base(config.path, config.base, config.base_sources, inputs, &verdicts);
  if (verdicts.empty()) {
    state.line = lead + "not for this pair\n";  // the record count differs
    return state;
  }
  std::vector<LineVerdict> counted;
  ByOther overriders;
  for (const LineVerdict& line : verdicts) {
    if (line.state == LineState::kOverridden) {
      merge_overriders(line.overriders, &overriders);
    } else {
      counted.push_back(line);
    }
  }
  // With every line overridden there is no state to name, so the overriders stand alone after the
  // path.
  if (counted.empty()) {
    state.line = lead + overridden_by(configs, overriders) + "\n";
  } else {
    state.line = lead + state_of(counted) +
                 (overriders.empty() ? "" : ", " + overridden_by(configs, overriders)) + "\n";
  }
  return state;
}
