#include "undo.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char kConfigName[] = "patch.cfg";
const char kIndexName[] = "patch.idx";
const char kDataName[] = "patch.mul";
// Destination records of mapped ids read in one piece: a window reaches
// over ids that lie at most kGapRecords apart, kWindowRecords in all (a
// bounded buffer), since reading a few KiB more costs less than a call.
constexpr std::uint64_t kWindowRecords = 16384;
constexpr std::uint64_t kGapRecords = 1024;

std::string label(const char* key, const InputFile& file) {
  return std::string(key) + " '" + file.path() + "'";
}

// Calls visit(id, source id, destination record) for every id `tilemap`
// maps below `records`, in id order, reading nearby ids in one window and
// no record of DSTIDX outside the windows.
template <typename Visit>
bool for_each_mapped_record(const TileMap& tilemap, const InputFile& dstidx,
                            std::uint64_t records, std::string* error, Visit visit) {
  std::vector<unsigned char> window;
  for (auto it = tilemap.begin(); it != tilemap.end() && it->first < records;) {
    const std::uint64_t first = it->first;
    std::uint64_t last = first;
    std::size_t count = 1;
    for (auto next = std::next(it); next != tilemap.end() && next->first < records &&
                                    next->first - last <= kGapRecords &&
                                    next->first - first < kWindowRecords;
         ++next) {
      last = next->first;
      ++count;
    }
    window.resize(static_cast<std::size_t>(last - first + 1) * kIndexRecordSize);
    if (!dstidx.ReadAt(first * kIndexRecordSize, window.data(), window.size(), error)) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i, ++it) {
      const std::size_t at = static_cast<std::size_t>(it->first - first) * kIndexRecordSize;
      if (!visit(it->first, it->second, decode_record(&window[at]))) return false;
    }
  }
  return true;
}

// The writable form of a path for patch.cfg: as given where a line can
// hold it, else with runs of '/' made one (a "//" would start a comment).
std::string writable_path(const std::string& path) {
  return path.find("//") == std::string::npos ? path : collapse_slashes(path);
}

bool format_undo_paths(const UndoPaths& paths, std::string* lines, std::string* error) {
  const UndoFiles files = undo_files(paths.dir);
  std::string reason;
  if (!format_patch_paths(PatchPaths{writable_path(files.index), writable_path(files.data),
                                     writable_path(paths.result_index),
                                     writable_path(paths.result_data)},
                          lines, &reason)) {
    *error = "cannot write the undo: " + reason;
    return false;
  }
  return true;
}

std::string heading(const UndoPlan& plan, const std::string& writer, const Patch& patch) {
  return "// " + writer + " --undo: takes back " + std::to_string(plan.diff.changed.size()) +
         " records of " + std::to_string(plan.diff.records) + ", in " +
         std::to_string(plan.runs.size()) + " id lines; patch.mul holds " +
         std::to_string(patch.data_bytes) + " bytes";
}

// A changed id with the source record the run puts in its place.
struct Replacement {
  std::uint16_t source_id = 0;
  IndexRecord source;
};

// Digests each run of consecutive changed ids, as the result will hold them
// (the source records) and as the destination holds them now.
bool digest_runs(const MergeInputs& in, const std::vector<ChangedRecord>& changed,
                 const std::vector<Replacement>& replacements, std::vector<BaseRun>* runs,
                 std::string* error) {
  const PairLabels source{label("SRCIDX", *in.srcidx), label("SRCMUL", *in.srcmul)};
  const PairLabels destination{label("DSTIDX", *in.dstidx), label("DSTMUL", *in.dstmul)};
  RecordDigester result_records, earlier_records;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (i == 0 || changed[i].id != changed[i - 1].id + 1) {
      runs->push_back(BaseRun{changed[i].id, 0, {}, {}});
    }
    ++runs->back().count;
    if (!result_records.Add(replacements[i].source, *in.srcmul, source,
                            replacements[i].source_id, error) ||
        !earlier_records.Add(changed[i].record, *in.dstmul, destination, changed[i].id, error)) {
      return false;
    }
    if (i + 1 == changed.size() || changed[i + 1].id != changed[i].id + 1) {
      runs->back().old_records = result_records.Finish();
      runs->back().new_records = earlier_records.Finish();
    }
  }
  return true;
}

// Finds the ids whose record the run changes, one mapped id at a time.
class UndoPlanner {
 public:
  UndoPlanner(const MergeInputs& in, std::vector<ChangedRecord>* changed)
      : in_(in),
        changed_(changed),
        source_data_(label("SRCMUL", *in.srcmul)),
        destination_data_(label("DSTMUL", *in.dstmul)),
        // The result's record of an id is the source record: the comparison
        // is that of the result (old) with the earlier destination (new).
        comparer_(in.srcmul, in.dstmul, CompareMethod::kExactReads) {}

  // Destination id `id`, which holds `earlier`, takes `source` (source id
  // `source_id`): kept when the two differ.
  bool Add(std::uint64_t id, std::uint16_t source_id, const IndexRecord& source,
           const IndexRecord& earlier, std::string* error) {
    std::string reason;
    if (!source.empty() && !data_inside_file(source, source_data_, in_.srcmul->size(), &reason)) {
      *error = id_context(id, &source_id) + ": " + reason;
      return false;
    }
    if (!earlier.empty() &&
        !data_inside_file(earlier, destination_data_, in_.dstmul->size(), &reason)) {
      return CannotHold(id, reason, error);
    }
    bool differ = false;
    if (!comparer_.Differ(source, earlier, &differ, error)) return false;
    if (!differ) return true;
    IndexRecord placed = earlier;
    if (!earlier.empty() && !place_record(&placed, destination_data_, in_.dstmul->size(),
                                          &undo_data_bytes_, &reason)) {
      return CannotHold(id, reason, error);
    }
    changed_->push_back(ChangedRecord{static_cast<std::uint16_t>(id), earlier});
    replacements_.push_back(Replacement{source_id, source});
    return true;
  }

  // Of each changed id in order, what the run puts there.
  const std::vector<Replacement>& replacements() const { return replacements_; }

 private:
  static bool CannotHold(std::uint64_t id, const std::string& reason, std::string* error) {
    *error = id_context(id, nullptr) + ": the undo cannot hold the record the run replaces: " +
             reason;
    return false;
  }

  const MergeInputs& in_;
  std::vector<ChangedRecord>* changed_;
  const std::string source_data_, destination_data_;
  RecordComparer comparer_;
  std::vector<Replacement> replacements_;
  std::uint64_t undo_data_bytes_ = 0;  // patch.mul, were no data shared
};

}  // namespace

UndoFiles undo_files(const std::string& dir) {
  return UndoFiles{join_path(dir, kConfigName), join_path(dir, kIndexName),
                   join_path(dir, kDataName)};
}

bool check_undo_directory(const std::string& dir, std::string* error) {
  std::string reason;
  if (check_directory(dir, &reason)) return true;
  *error = "undo directory " + reason;
  return false;
}

bool check_undo_target(const UndoPaths& paths, const std::vector<RunFile>& run_files,
                       std::string* error) {
  if (!check_undo_directory(paths.dir, error)) return false;
  const UndoFiles files = undo_files(paths.dir);
  for (const std::string* name : {&files.config, &files.index, &files.data}) {
    for (const RunFile& file : run_files) {
      if (same_file_name(*name, file.path)) {
        *error = "cannot write the undo: '" + *name + "' is the run's " + file.key + " '" +
                 file.path + "'; name another directory for the undo";
        return false;
      }
    }
    if (name_exists(*name)) {
      *error = "cannot write the undo: '" + *name +
               "' is there already, and an earlier undo is never replaced; move it away or "
               "name another directory for the undo";
      return false;
    }
  }
  std::string lines;
  return format_undo_paths(paths, &lines, error);
}

bool plan_undo(const TileMap& tilemap, const MergeInputs& in, UndoPlan* plan,
               std::string* error) {
  *plan = UndoPlan();
  const std::uint64_t records = in.dstidx->size() / kIndexRecordSize;
  plan->diff.records = records;
  UndoPlanner planner(in, &plan->diff.changed);
  std::vector<unsigned char> source_records;
  return load_source_records(tilemap, *in.srcidx, &source_records, error) &&
         for_each_mapped_record(
             tilemap, *in.dstidx, records, error,
             [&](std::uint64_t id, std::uint16_t source_id, const IndexRecord& earlier) {
               IndexRecord source;
               return pick_source_record(id, source_id, source_records, *in.srcidx, &source,
                                         error) &&
                      planner.Add(id, source_id, source, earlier, error);
             }) &&
         digest_runs(in, plan->diff.changed, planner.replacements(), &plan->runs, error);
}

bool write_undo(const UndoPlan& plan, const UndoPaths& paths, const std::string& writer,
                InputFile* dstmul, OutputFile* cfg, OutputFile* idx, OutputFile* mul,
                std::string* error) {
  std::string path_lines;
  if (!format_undo_paths(paths, &path_lines, error)) return false;
  Patch patch;
  if (!build_patch(plan.diff, dstmul, CompareMethod::kExactReads, &patch, error)) return false;
  PatchBase base;
  base.present = true;
  base.writer = writer;
  base.source_index = kIndexName;
  base.source_data = kDataName;
  base.records = plan.diff.records;
  base.runs = plan.runs;
  std::string base_lines;
  if (!format_base_lines(base, &base_lines, error)) return false;
  const std::string text =
      patch_config_text(base_lines + heading(plan, writer, patch), path_lines, plan.diff);
  return write_patch(patch, dstmul, CompareMethod::kExactReads, idx, mul, error) &&
         cfg->Write(text.data(), text.size(), error);
}

std::string undo_plan_line(const std::string& dir) {
  return "undo: " + undo_files(dir).config + "\n";
}

std::string no_undo_line() { return "no undo written: the run changes no record\n"; }
