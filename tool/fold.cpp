/*
 * Works out what the destination would hold after a run's configurations are applied in turn, by
 * keeping a map from destination id to the source record that replaces it. RunFold::Apply checks a
 * configuration that has a base against that state, seen through FoldedRecords, and then FoldIn
 * adds its mappings to the map. Each check and each resolved source depends on the map left by
 * earlier calls, so configurations must be applied in run order. A configuration that Apply turns
 * away leaves the map as it was.
 */
#include "fold.h"

#include <algorithm>

namespace {

std::string labelled(const char* key, const std::string& path) {
  return std::string(key) + " '" + path + "'";
}

// Record `id` of `index`; false where it lies beyond its end (told in
// *failure) or cannot be read.
bool read_record(const InputFile& index, const PairLabels& labels, std::uint64_t id,
                 IndexRecord* record, DigestFailure* failure) {
  // Whole records only: the division drops a partial record at the end of the index.
  const std::uint64_t records = index.size() / kIndexRecordSize;
  if (id >= records) {
    *failure = DigestFailure{DigestFailure::kBeyondIndex, id, 1,
                             labels.index + " holds " + std::to_string(records) +
                                 " records; records " + std::to_string(id) + " lie beyond its end"};
    return false;
  }
  unsigned char bytes[kIndexRecordSize];
  std::string reason;
  if (!index.ReadAt(id * kIndexRecordSize, bytes, sizeof bytes, &reason)) {
    *failure = DigestFailure{DigestFailure::kReadFailed, id, 1, reason};
    return false;
  }
  *record = decode_record(bytes);
  return true;
}

// The destination as the configurations folded so far leave it: a mapped
// id holds its source record, every other id the destination's own.
class FoldedRecords : public PairRecords {
 public:
  // Keeps references, so the arguments must outlive this object, and a later change to the map
  // shows through it.
  FoldedRecords(const std::vector<RunConfig>& configs, const MergeInputs& in,
                const PairLabels& destination, const RecordMap& map)
      : configs_(configs), in_(in), destination_(destination), map_(map) {}

  std::uint64_t records() const override { return in_.dstidx->size() / kIndexRecordSize; }

  bool Feed(std::uint64_t first, std::uint64_t count, RecordDigester* digester,
            DigestFailure* failure) const override {
    const std::uint64_t end = first + count;
    // Alternates between stretches the map does not touch and single mapped ids. With first 5,
    // count 6 and ids 7 and 8 mapped, it adds 5-6 as one run, then 7, then 8, then 9-10 as a run.
    for (std::uint64_t id = first; id < end;) {
      // The lookup takes a 16-bit id. Without the clamp, id 65536 would wrap to 0 and find the
      // wrong entry; the test for ids above 0xFFFF on the next line then discards an entry found
      // for 65535.
      const auto mapped = map_.lower_bound(static_cast<std::uint16_t>(std::min<std::uint64_t>(id, 0xFFFF)));
      const std::uint64_t next = mapped == map_.end() || id > 0xFFFF ? end : mapped->first;
      if (next > id) {
        // Ids the run has not replaced, read as the destination holds them.
        const std::uint64_t stretch = std::min(next, end) - id;
        if (!digester->AddRun(*in_.dstidx, *in_.dstmul, destination_, id, stretch, failure)) {
          return false;
        }
        id += stretch;
        continue;
      }
      // The pair number indexes both the sources and the configurations, which must therefore stay
      // in the same order.
      const SourcePair& pair = in_.sources[mapped->second.pair];
      const PairLabels labels = source_labels(configs_[mapped->second.pair]);
      IndexRecord record;
      if (!read_record(*pair.index, labels, mapped->second.id, &record, failure) ||
          !digester->Add(record, *pair.data, labels, mapped->second.id, failure)) {
        return false;
      }
      ++id;
    }
    return true;
  }

  bool ReplacedInRun(std::uint64_t first, std::uint64_t count) const override {
    if (first > 0xFFFF) return false;
    // The first mapped id at or after `first` decides. For first 10 and count 5, a mapped 14 gives
    // true and 15 gives false; a count of zero gives false.
    const auto mapped = map_.lower_bound(static_cast<std::uint16_t>(first));
    return mapped != map_.end() && mapped->first < first + count;
  }

 private:
  const std::vector<RunConfig>& configs_;
  const MergeInputs& in_;
  const PairLabels& destination_;
  const RecordMap& map_;
};

// The ids of [first, first + count) that `config` maps, as ranges, below
// `records`.
std::vector<IdRange> mapped_ids(const RunConfig& config, std::uint64_t first, std::uint64_t count,
                                std::uint64_t records) {
  std::vector<IdRange> ids;
  const std::uint64_t end = std::min(first + count, records);
  // Each run is clipped to the range, and joined to the previous result when they touch. With
  // first 10, count 10 and 15 records, runs 8-11 and 12-16 become 10-11 and 12-14, returned as one
  // range of 5 from 10. Touching runs that come in another order stay separate.
  for (const MappedRun& run : config.mapping) {
    const std::uint64_t begin = std::max<std::uint64_t>(first, run.destination);
    const std::uint64_t stop = std::min<std::uint64_t>(end, run.destination + std::uint64_t{run.count});
    if (begin >= stop) continue;
    if (!ids.empty() && ids.back().first + ids.back().count == begin) {
      ids.back().count += static_cast<std::uint32_t>(stop - begin);
    } else {
      ids.push_back(IdRange{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(stop - begin)});
    }
  }
  return ids;
}

}  // namespace

PairLabels source_labels(const RunConfig& config) {
  return PairLabels{labelled("SRCIDX", config.config.bidxfile),
                    labelled("SRCMUL", config.config.bmulfile)};
}

// Stores `state` and `others` as pointers, so they must live until the check is done. The fields
// `before` and `applied_first` are left for the caller to set.
PatchCheckInputs patch_check_inputs(const std::vector<RunConfig>& configs, const MergeInputs& in,
                                    std::size_t k, const PairLabels& destination,
                                    const PairRecords* state, const OtherNewRecords* others) {
  PatchCheckInputs inputs;
  inputs.state = state;
  inputs.srcidx = in.sources[k].index;
  inputs.srcmul = in.sources[k].data;
  inputs.destination = destination;
  inputs.source = source_labels(configs[k]);
  inputs.others = others;
  return inputs;
}

// False means only that a record could not be read. When no configuration brings a record with the
// digest `held`, the result is true with *other left at kNone; otherwise *other is the first match
// in run order.
bool OtherConfigs::Bringing(std::uint64_t id, const RecordDigest& held, std::size_t* other,
                            DigestFailure* failure) const {
  *other = kNone;
  for (std::size_t j = first_; j < configs_.size(); ++j) {
    std::uint16_t source = 0;
    // Passes over the configuration at patch_ and those that do not map this id.
    if (j == patch_ || !mapped_source(configs_[j], id, &source)) continue;
    const SourcePair& pair = in_.sources[j];
    const PairLabels labels = source_labels(configs_[j]);
    IndexRecord record;
    RecordDigester digester;
    if (!read_record(*pair.index, labels, source, &record, failure) ||
        !digester.Add(record, *pair.data, labels, source, failure)) {
      return false;
    }
    if (digester.Finish() == held) {
      *other = j;
      return true;
    }
  }
  return true;
}

RunFold::RunFold(const std::vector<RunConfig>& configs, const MergeInputs& in,
                 const PairLabels& destination)
    : configs_(configs),
      in_(in),
      destination_(destination),
      records_(in.dstidx->size() / kIndexRecordSize),
      folded_(configs.size(), false) {}

FoldStep RunFold::Apply(std::size_t k, const FoldRule& rule) {
  FoldStep step;
  const RunConfig& config = configs_[k];
  if (config.base.present) {
    // `before` reads the destination files directly, while `state` reads them through the map.
    // Both, and `later`, are passed by pointer and live only to the end of this block, so the
    // check must run inside it.
    const FilePairRecords before(*in_.dstidx, *in_.dstmul, destination_);
    const FoldedRecords state(configs_, in_, destination_, map_);
    const OtherConfigs later(configs_, in_, k, k + 1);
    PatchCheckInputs inputs = patch_check_inputs(configs_, in_, k, destination_, &state, &later);
    inputs.before = &before;
    inputs.applied_first = true;
    std::vector<LineVerdict> lines;
    step.check = check_patch_base(config.path, config.base, config.base_sources, inputs, &lines);
    switch (step.check.outcome) {
      case BaseOutcome::kRefused:
        // With force, a refused configuration is folded in all the same; step.check still carries
        // the refusal, and no conflicts are gathered.
        if (!rule.force) return step;
        break;
      case BaseOutcome::kAlreadyApplied:
        // Returns before FoldIn, so later configurations are checked as if this one were not in
        // the run.
        if (rule.skip_applied) return step;
        break;
      case BaseOutcome::kMatches:
        step.conflicts = ConflictsOf(k, lines);
        break;
      case BaseOutcome::kNoBase:
        break;
    }
  }
  // Must follow the check, which would otherwise see this configuration's own records already in
  // place.
  FoldIn(k);
  step.folded = true;
  return step;
}

bool RunFold::ReadsDestination(std::size_t k) const {
  const SourcePair& pair = in_.sources[k];
  // Both files must match; sharing only the index or only the data does not count.
  return pair.index->SameFile(*in_.dstidx) && pair.data->SameFile(*in_.dstmul);
}

// If an earlier configuration put record 9 of pair 0 at id 5, a later one copying 5 to 8 within
// the destination gets record 9 of pair 0. An id that is not in the map keeps the source it was
// given.
SourceId RunFold::Resolved(SourceId source, bool reads_destination) const {
  if (!reads_destination) return source;
  // A configuration copying within the destination reads it as the ones
  // before it leave it, as if each had been applied in turn.
  const auto mapped = map_.find(source.id);
  return mapped == map_.end() ? source : mapped->second;
}

void RunFold::FoldIn(std::size_t k) {
  folded_[k] = true;
  const bool reads_destination = ReadsDestination(k);
  // Resolved against the map before this configuration: its own mappings
  // read the destination as it was at its turn.
  std::vector<std::pair<std::uint16_t, SourceId>> entries;
  for (const MappedRun& run : configs_[k].mapping) {
    // Ids at or beyond the end of the destination map no record.
    const std::uint64_t end = std::min(run.destination + std::uint64_t{run.count}, records_);
    for (std::uint64_t id = run.destination; id < end; ++id) {
      // The offset into the run is the same on both sides: for destination 100, source 40 and
      // count 3, id 102 takes source record 42.
      const SourceId source{static_cast<std::uint16_t>(run.source + (id - run.destination)),
                            static_cast<std::uint16_t>(k)};
      entries.emplace_back(static_cast<std::uint16_t>(id), Resolved(source, reads_destination));
    }
  }
  // Stored only after every source is resolved. With mappings 1 to 2 and 2 to 3, storing at once
  // would give id 3 the record of 1 instead of 2. Where an id is already in the map, the later
  // entry wins.
  for (const auto& entry : entries) map_[entry.first] = entry.second;
}

std::vector<Conflict> RunFold::ConflictsOf(std::size_t k,
                                           const std::vector<LineVerdict>& lines) const {
  std::vector<Conflict> conflicts;
  for (std::size_t j = 0; j < k; ++j) {
    // A configuration that was not folded in replaced nothing, so it cannot conflict.
    if (!folded_[j]) continue;
    Conflict conflict;
    conflict.earlier = j;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].state != LineState::kConflict) continue;
      // Verdict i belongs to base run i, so `lines` must follow the order of base.runs. An id
      // mapped by two earlier configurations is listed under both.
      const BaseRun& run = configs_[k].base.runs[i];
      for (const IdRange& range : mapped_ids(configs_[j], run.first, run.count, records_)) {
        conflict.ids.push_back(range);
      }
    }
    if (!conflict.ids.empty()) conflicts.push_back(conflict);
  }
  return conflicts;
}

std::string conflict_message(const std::string& later, const std::string& earlier,
                             const std::vector<IdRange>& ids) {
  // The closing words hold because FoldIn overwrites the map entry that the earlier configuration
  // set.
  return later + " replaces " + format_ids(ids) + " that " + earlier +
         " replaced in this run; " + later + "'s records are kept";
}
