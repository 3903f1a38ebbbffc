#include "undo.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "outputs.h"

namespace {

const char kConfigName[] = "patch.cfg";
const char kIndexName[] = "patch.idx";
const char kDataName[] = "patch.mul";
// Destination records of mapped ids read in one piece: a window reaches
// over ids that lie at most kGapRecords apart, kWindowRecords in all (a
// buffer of a few pages), since reading a few KiB more costs less than a
// call, and a page first touched costs more than a call.
constexpr std::uint64_t kWindowRecords = 2048;
constexpr std::uint64_t kGapRecords = 1024;

// A read buffer that only grows, and is never zero-filled: a read fills
// what is used.
class ReadBuffer {
 public:
  unsigned char* Reserve(std::size_t n) {
    if (n > size_) {
      data_.reset(new unsigned char[n]);
      size_ = n;
    }
    return data_.get();
  }
  unsigned char* data() const { return data_.get(); }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// Record data read in one piece: records that follow on one another in the
// file (as a patch's do), kWindowBytes in all; never a byte between two
// records, which belongs to neither. A longer record is read in pieces of
// that size: the buffer touches few fresh pages, whatever the records'
// length.
constexpr std::uint64_t kWindowBytes = std::uint64_t{64} << 10;
// patch.mul is written in pieces of about this size: a few calls per MiB
// (a file grows faster by larger writes), in a buffer of few pages.
constexpr std::size_t kWriteBytes = std::size_t{128} << 10;

// Reads the data of `records` (record i inside *files[i]), one record after
// the other in their order, reading neighbours in one file in one call
// through a buffer that never grows beyond kWindowBytes.
class RecordDataReader {
 public:
  RecordDataReader(const std::vector<const InputFile*>& files,
                   const std::vector<IndexRecord>& records)
      : files_(files), records_(records) {}

  // Calls visit(bytes, n) over the data of record i, in order, in one or
  // more pieces; not at all for an empty record. Records are visited in
  // increasing i.
  template <typename Visit>
  bool Read(std::size_t i, Visit visit, std::string* error) {
    const IndexRecord& record = records_[i];
    if (record.empty()) return true;
    const std::uint64_t begin = record.offset;
    const std::uint64_t end = begin + record.length;
    const InputFile* file = files_[i];
    if (file == window_file_ && begin >= window_begin_ && end <= window_end_) {
      return visit(buffer_.data() + (begin - window_begin_), record.length);
    }
    if (record.length > kWindowBytes) return ReadLong(*file, begin, end, visit, error);
    window_file_ = file;
    window_begin_ = begin;
    window_end_ = WindowEnd(i);
    const std::size_t size = static_cast<std::size_t>(window_end_ - window_begin_);
    if (!file->ReadAt(window_begin_, buffer_.Reserve(size), size, error)) {
      window_end_ = window_begin_;
      return false;
    }
    return visit(buffer_.data(), record.length);
  }

 private:
  // Where the window that starts with record i ends: past the records after
  // it that start within the window or right after it, within kWindowBytes.
  std::uint64_t WindowEnd(std::size_t i) const {
    const std::uint64_t begin = records_[i].offset;
    std::uint64_t end = begin + records_[i].length;
    for (std::size_t k = i + 1; k < records_.size(); ++k) {
      const IndexRecord& next = records_[k];
      if (next.empty()) continue;
      if (files_[k] != files_[i]) break;
      const std::uint64_t next_end = std::uint64_t{next.offset} + next.length;
      if (next.offset < begin || next.offset > end ||
          std::max(end, next_end) - begin > kWindowBytes) {
        break;
      }
      end = std::max(end, next_end);
    }
    return end;
  }

  template <typename Visit>
  bool ReadLong(const InputFile& file, std::uint64_t begin, std::uint64_t end, Visit visit,
                std::string* error) {
    window_begin_ = window_end_ = 0;
    unsigned char* const bytes = buffer_.Reserve(static_cast<std::size_t>(kWindowBytes));
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min(end - at, kWindowBytes));
      if (!file.ReadAt(at, bytes, n, error) || !visit(bytes, n)) return false;
      at += n;
    }
    return true;
  }

  const std::vector<const InputFile*>& files_;
  const std::vector<IndexRecord>& records_;
  ReadBuffer buffer_;
  const InputFile* window_file_ = nullptr;
  std::uint64_t window_begin_ = 0, window_end_ = 0;  // the bytes buffer_ holds, of window_file_
};

// Gathers small writes into pieces of about kWriteBytes.
class GatheredWriter {
 public:
  explicit GatheredWriter(OutputFile* file) : file_(file) { pending_.reserve(kWriteBytes); }

  bool Write(const unsigned char* data, std::size_t n, std::string* error) {
    if (pending_.size() + n > kWriteBytes && !Flush(error)) return false;
    if (n >= kWriteBytes) return file_->Write(data, n, error);
    pending_.insert(pending_.end(), data, data + n);
    return true;
  }

  bool Flush(std::string* error) {
    if (pending_.empty()) return true;
    const bool written = file_->Write(pending_.data(), pending_.size(), error);
    pending_.clear();
    return written;
  }

 private:
  OutputFile* file_;
  std::vector<unsigned char> pending_;
};

std::string label(const char* key, const InputFile& file) {
  return std::string(key) + " '" + file.path() + "'";
}

// Calls visit(k, id, source, destination record) for every id `map` maps
// below `records`, the k-th of them, in id order, reading nearby ids in one
// window and no record of DSTIDX outside the windows.
template <typename Visit>
bool for_each_mapped_record(const RecordMap& map, const InputFile& dstidx,
                            std::uint64_t records, std::string* error, Visit visit) {
  ReadBuffer window;
  std::size_t k = 0;
  for (auto it = map.begin(); it != map.end() && it->first < records;) {
    const std::uint64_t first = it->first;
    std::uint64_t last = first;
    std::size_t count = 1;
    for (auto next = std::next(it); next != map.end() && next->first < records &&
                                    next->first - last <= kGapRecords &&
                                    next->first - first < kWindowRecords;
         ++next) {
      last = next->first;
      ++count;
    }
    const std::size_t size = static_cast<std::size_t>(last - first + 1) * kIndexRecordSize;
    unsigned char* const bytes = window.Reserve(size);
    if (!dstidx.ReadAt(first * kIndexRecordSize, bytes, size, error)) return false;
    for (std::size_t i = 0; i < count; ++i, ++it, ++k) {
      const std::size_t at = static_cast<std::size_t>(it->first - first) * kIndexRecordSize;
      if (!visit(k, it->first, it->second, decode_record(bytes + at))) return false;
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

// Calls finish(k) after each changed record that ends run k of
// consecutive ids.
template <typename Finish>
void end_of_run(const std::vector<ChangedRecord>& changed, std::size_t i, std::size_t* run,
                Finish finish) {
  if (i + 1 == changed.size() || changed[i + 1].id != changed[i].id + 1) finish((*run)++);
}

// The runs of consecutive changed ids, their digests still to come.
std::vector<BaseRun> start_runs(const std::vector<ChangedRecord>& changed) {
  std::vector<BaseRun> runs;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (i == 0 || changed[i].id != changed[i - 1].id + 1) {
      runs.push_back(BaseRun{changed[i].id, 0, {}, {}});
    }
    ++runs.back().count;
  }
  return runs;
}

// The data file of each record the result takes from a source pair.
std::vector<const InputFile*> result_data_files(const MergeInputs& in, const UndoPlan& plan) {
  std::vector<const InputFile*> files;
  files.reserve(plan.result_pairs.size());
  for (const std::uint16_t pair : plan.result_pairs) files.push_back(in.sources[pair].data);
  return files;
}

// Digests each run as the result will hold it: the source records the run
// puts there, read from their SRCMUL.
bool digest_result_runs(const MergeInputs& in, UndoPlan* plan, std::string* error) {
  const std::vector<const InputFile*> files = result_data_files(in, *plan);
  RecordDataReader reader(files, plan->results);
  RecordDigester digester;
  std::size_t run = 0;
  for (std::size_t i = 0; i < plan->results.size(); ++i) {
    digester.AddHead(plan->results[i]);
    if (!reader.Read(
            i,
            [&](const unsigned char* data, std::size_t n) {
              digester.AddData(data, n);
              return true;
            },
            error)) {
      return false;
    }
    end_of_run(plan->diff.changed, i, &run,
               [&](std::size_t k) { plan->runs[k].old_records = digester.Finish(); });
  }
  return true;
}

// Writes patch.mul of `patch`, reading each earlier record of `diff` once:
// its data goes into the digest of its run in `digests` and, where the
// patch holds that data first, into patch.mul.
bool write_earlier_data(const PairDiff& diff, const Patch& patch, const InputFile& dstmul,
                        OutputFile* mul, std::vector<RecordDigest>* digests, std::string* error) {
  std::vector<IndexRecord> earlier;
  earlier.reserve(diff.changed.size());
  for (const ChangedRecord& c : diff.changed) earlier.push_back(c.record);
  const std::vector<const InputFile*> files(earlier.size(), &dstmul);
  RecordDataReader reader(files, earlier);
  GatheredWriter out(mul);
  RecordDigester digester;
  std::uint64_t written = 0;  // bytes of patch.mul
  std::size_t next_piece = 0, run = 0;
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const IndexRecord& record = earlier[i];
    // build_patch lays out the pieces in the order of the records, each
    // where the first record that holds its data points.
    const bool first_holder = !record.empty() && next_piece < patch.pieces.size() &&
                              patch.pieces[next_piece].offset == record.offset &&
                              patch.records[i].offset == written;
    digester.AddHead(record);
    if (!reader.Read(
            i,
            [&](const unsigned char* data, std::size_t n) {
              digester.AddData(data, n);
              return !first_holder || out.Write(data, n, error);
            },
            error)) {
      return false;
    }
    if (first_holder) {
      written += record.length;
      ++next_piece;
    }
    end_of_run(diff.changed, i, &run, [&](std::size_t) { digests->push_back(digester.Finish()); });
  }
  if (written != patch.data_bytes) {
    *error = "cannot write the undo: patch.mul would hold " + std::to_string(written) +
             " bytes, not the " + std::to_string(patch.data_bytes) + " planned";
    return false;
  }
  return out.Flush(error);
}

// Finds the ids whose record the run changes, one mapped id at a time.
class UndoPlanner {
 public:
  UndoPlanner(const MergeInputs& in, UndoPlan* plan)
      : in_(in),
        plan_(plan),
        destination_data_(label("DSTMUL", *in.dstmul)),
        comparers_(in) {
    for (const SourcePair& pair : in.sources) source_data_.push_back(label("SRCMUL", *pair.data));
  }

  // Destination id `id`, which holds `earlier`, takes `source` (source
  // record `source_id`): kept when the two differ.
  bool Add(std::uint64_t id, SourceId source_id, const IndexRecord& source,
           const IndexRecord& earlier, std::string* error) {
    const InputFile& source_data = *in_.sources[source_id.pair].data;
    std::string reason;
    if (!source.empty() && !data_inside_file(source, source_data_[source_id.pair],
                                             source_data.size(), &reason)) {
      *error = id_context(id, &source_id.id) + ": " + reason;
      return false;
    }
    if (!earlier.empty() &&
        !data_inside_file(earlier, destination_data_, in_.dstmul->size(), &reason)) {
      return CannotHold(id, reason, error);
    }
    bool differ = false;
    // The result's record of an id is the source record: the comparison is
    // that of the result (old) with the earlier destination (new).
    if (!comparers_.Of(source_id.pair)->Differ(source, earlier, &differ, error)) return false;
    if (!differ) return true;
    IndexRecord placed = earlier;
    if (!earlier.empty() && !place_record(&placed, destination_data_, in_.dstmul->size(),
                                          &undo_data_bytes_, &reason)) {
      return CannotHold(id, reason, error);
    }
    plan_->diff.changed.push_back(ChangedRecord{static_cast<std::uint16_t>(id), earlier});
    plan_->results.push_back(source);
    plan_->result_pairs.push_back(source_id.pair);
    return true;
  }

 private:
  static bool CannotHold(std::uint64_t id, const std::string& reason, std::string* error) {
    *error = id_context(id, nullptr) + ": the undo cannot hold the record the run replaces: " +
             reason;
    return false;
  }

  const MergeInputs& in_;
  UndoPlan* plan_;
  const std::string destination_data_;
  std::vector<std::string> source_data_;
  SourceComparers comparers_;
  std::uint64_t undo_data_bytes_ = 0;  // patch.mul, were no data shared
};

}  // namespace

UndoFiles undo_files(const std::string& dir) {
  return UndoFiles{join_path(dir, kConfigName), join_path(dir, kIndexName),
                   join_path(dir, kDataName)};
}

namespace {

// DIR without the separators at its end ("u/" is "u"), which join_path
// adds nothing to.
std::string without_end_separators(std::string dir) {
  while (dir.size() > 1 && join_path(dir, "") == dir) dir.pop_back();
  return dir;
}

// The directory that holds DIR.
std::string parent_of(const std::string& dir) {
  return directory_of(without_end_separators(dir));
}

}  // namespace

bool check_undo_directory(const std::string& dir, std::string* error) {
  std::string reason;
  if (check_directory(dir, &reason)) return true;
  if (name_exists(dir)) {
    *error = "undo directory " + reason;
    return false;
  }
  if (check_directory(parent_of(dir), &reason)) return true;
  *error = "undo directory '" + dir + "' cannot be made: " + reason;
  return false;
}

bool probe_undo_directory(const std::string& dir, std::string* error) {
  if (is_directory(dir)) {
    const UndoFiles files = undo_files(dir);
    return probe_outputs(OutputPaths{files.index, files.config, "", ""}, error);
  }
  std::string reason;
  if (probe_directory(parent_of(dir), &reason)) return true;
  *error = "undo directory '" + dir + "' cannot be made: " + reason;
  return false;
}

bool check_undo_directory_name(const std::string& dir, const std::vector<RunFile>& run_files,
                               std::string* error) {
  if (name_exists(dir)) return true;
  const std::string name = without_end_separators(dir);
  for (const RunFile& file : run_files) {
    if (!file.path.empty() && same_file_name(name, file.path)) {
      *error = "undo directory '" + dir + "' cannot be made: it would take the name of the run's " +
               file.key + " '" + file.path + "'; name another directory for the undo";
      return false;
    }
  }
  return true;
}

bool make_undo_directory(const std::string& dir, MadeDirectory* made, std::string* error) {
  if (!check_undo_directory(dir, error)) return false;
  if (is_directory(dir)) return true;
  std::string reason;
  // Another run may have made it since: it is then that run's, and stays.
  if (made->Make(dir, &reason) || is_directory(dir)) return true;
  *error = "undo directory '" + dir + "' cannot be made: " + reason;
  return false;
}

bool check_undo_target(const UndoPaths& paths, const std::vector<RunFile>& run_files,
                       std::string* error) {
  if (!check_undo_directory(paths.dir, error)) return false;
  const UndoFiles files = undo_files(paths.dir);
  std::vector<ResolvedName> run_names;
  run_names.reserve(run_files.size());
  for (const RunFile& file : run_files) run_names.push_back(resolve_name(file.path));
  for (const std::string* name : {&files.config, &files.index, &files.data}) {
    const ResolvedName undo_name = resolve_name(*name);
    for (std::size_t k = 0; k < run_files.size(); ++k) {
      const RunFile& file = run_files[k];
      if (same_file_name(undo_name, run_names[k])) {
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

bool plan_undo(const RecordMap& map, const MergeInputs& in, ResultDigests digests,
               UndoPlan* plan, std::string* error) {
  *plan = UndoPlan();
  const std::uint64_t records = in.dstidx->size() / kIndexRecordSize;
  plan->diff.records = records;
  UndoPlanner planner(in, plan);
  SourceRecords source_records;
  const bool planned =
      source_records.Load(map, in, error) &&
      for_each_mapped_record(
          map, *in.dstidx, records, error,
          [&](std::size_t k, std::uint64_t id, SourceId source_id, const IndexRecord& earlier) {
            IndexRecord source;
            return source_records.Pick(k, id, source_id, in, &source, error) &&
                   planner.Add(id, source_id, source, earlier, error);
          });
  if (!planned) return false;
  plan->runs = start_runs(plan->diff.changed);
  return digests == ResultDigests::kFromTheAppend || digest_result_runs(in, plan, error);
}

AppendedResultDigester::AppendedResultDigester(const AppendPlan& append, const MergeInputs& in,
                                               UndoPlan* undo)
    : in_(in),
      undo_(undo),
      appended_at_(undo->results.size(), kNotAppended) {
  // Both lists are in id order; each changed id with data was placed.
  std::size_t placed = 0;
  for (std::size_t i = 0; i < undo->results.size(); ++i) {
    if (undo->results[i].empty()) continue;
    const std::uint64_t id = undo->diff.changed[i].id;
    while (placed < append.placed.size() && append.placed[placed].id < id) ++placed;
    if (placed < append.placed.size() && append.placed[placed].id == id) {
      appended_at_[i] = append.placed[placed].offset - append.original_size;
    }
  }
}

AppendedResultDigester::~AppendedResultDigester() = default;

bool AppendedResultDigester::Take(std::uint64_t at, const unsigned char* data, std::size_t n,
                                  std::string* error) {
  if (at != streamed_) {
    *error = "cannot write the undo: the append's bytes came out of order";
    return false;
  }
  streamed_ += n;
  return DigestUpTo(at, data, n, error);
}

// Digests the changed records in order for as long as their data is known:
// from the bytes [at, at + n) of the appended part, or read back where the
// append moved it earlier. Stops at a record whose data is still to come.
bool AppendedResultDigester::DigestUpTo(std::uint64_t at, const unsigned char* data,
                                        std::size_t n, std::string* error) {
  const std::vector<IndexRecord>& results = undo_->results;
  while (next_ < results.size()) {
    const IndexRecord& record = results[next_];
    if (record.empty()) {
      digester_.AddHead(record);
      EndRecord();
      continue;
    }
    const std::uint64_t begin = appended_at_[next_];
    if (done_ == 0 && (begin < at || begin == kNotAppended)) {
      // Its data went out before: read again at the record's own offset.
      const InputFile& data = *in_.sources[undo_->result_pairs[next_]].data;
      if (!digester_.Add(record, data, PairLabels{"SRCIDX", label("SRCMUL", data)},
                         undo_->diff.changed[next_].id, error)) {
        return false;
      }
      EndRecord();
      continue;
    }
    const std::uint64_t from = begin + done_;
    if (from >= at + n) return true;
    if (done_ == 0) digester_.AddHead(record);
    const std::uint64_t to = std::min(begin + record.length, at + n);
    digester_.AddData(data + (from - at), static_cast<std::size_t>(to - from));
    done_ += static_cast<std::uint32_t>(to - from);
    if (done_ < record.length) return true;
    EndRecord();
  }
  return true;
}

void AppendedResultDigester::EndRecord() {
  done_ = 0;
  end_of_run(undo_->diff.changed, next_, &run_, [&](std::size_t k) {
    undo_->runs[k].old_records = digester_.Finish();
  });
  ++next_;
}

bool AppendedResultDigester::Finish(std::string* error) {
  if (!DigestUpTo(streamed_, nullptr, 0, error)) return false;
  if (next_ == undo_->results.size()) return true;
  *error = "cannot write the undo: the append did not move the data of id " +
           std::to_string(undo_->diff.changed[next_].id);
  return false;
}

bool write_undo_data(const UndoPlan& plan, InputFile* dstmul, OutputFile* idx, OutputFile* mul,
                     UndoData* data, std::string* error) {
  *data = UndoData();
  return build_patch(plan.diff, dstmul, CompareMethod::kExactReads, &data->patch, error) &&
         write_earlier_data(plan.diff, data->patch, *dstmul, mul, &data->earlier_digests,
                            error) &&
         write_patch_index(data->patch, idx, error);
}

bool write_undo_config(const UndoPlan& plan, const UndoData& data, const UndoPaths& paths,
                       const std::string& writer, OutputFile* cfg, std::string* error) {
  std::string path_lines;
  if (!format_undo_paths(paths, &path_lines, error)) return false;
  PatchBase base;
  base.present = true;
  base.writer = writer;
  base.source_index = kIndexName;
  base.source_data = kDataName;
  base.records = plan.diff.records;
  base.runs = plan.runs;
  for (std::size_t k = 0; k < base.runs.size(); ++k) {
    base.runs[k].new_records = data.earlier_digests[k];
  }
  std::string base_lines;
  if (!format_base_lines(base, &base_lines, error)) return false;
  const std::string text =
      patch_config_text(base_lines + heading(plan, writer, data.patch), path_lines, plan.diff);
  return cfg->Write(text.data(), text.size(), error);
}

std::string undo_plan_line(const std::string& dir) {
  return "undo: " + undo_files(dir).config + "\n";
}

std::string no_undo_line() { return "no undo written: the run changes no record\n"; }
