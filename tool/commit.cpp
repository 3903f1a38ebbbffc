// The commit of a run's outputs and the recovery of an interrupted one; see
// commit.h.

#include "commit.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "console.h"
#include "file_io_platform.h"

namespace fp = file_io_platform;

namespace {

const char kRecordSuffix[] = ".commit";
const char kRecordHeader[] = "idxmerge update record 1\n";
const char kRecordEnd[] = "end\n";
// A record names a handful of paths; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// One rename of an update: an output onto its final name, or a staged
// backup onto the backup name.
struct Step {
  enum Kind : char { kOutput = 'F', kBackup = 'B' };
  Kind kind = kOutput;
  std::string from;
  std::string to;
};

std::string record_path_of(const std::string& first_final) { return first_final + kRecordSuffix; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'": the outputs of an update.
std::string name_outputs(const std::vector<Step>& steps) {
  std::vector<std::string> names;
  for (const Step& step : steps) {
    if (step.kind == Step::kOutput) names.push_back("'" + step.to + "'");
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The record is text, one step a line, each path with its length before it
// so that any byte (a blank, a line end) may stand in a name:
//   idxmerge update record 1
//   F 23:/work/idx.wfg.tmp-Ab12Cd 15:/work/idx.wfg
//   end
std::string encode_record(const std::vector<Step>& steps) {
  std::string text = kRecordHeader;
  for (const Step& step : steps) {
    text += static_cast<char>(step.kind);
    for (const std::string* path : {&step.from, &step.to}) {
      text += " " + std::to_string(path->size()) + ":" + *path;
    }
    text += "\n";
  }
  return text + kRecordEnd;
}

bool read_counted(const std::string& text, std::size_t* at, std::string* out) {
  std::size_t length = 0;
  std::size_t i = *at;
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
    length = length * 10 + static_cast<std::size_t>(text[i] - '0');
    ++i;
  }
  if (i == start || i >= text.size() || text[i] != ':' || text.size() - i - 1 < length) {
    return false;
  }
  *out = text.substr(i + 1, length);
  *at = i + 1 + length;
  return true;
}

enum class RecordText {
  kWhole,       // as encode_record() writes it
  kDamaged,     // a record's beginning, but not a whole one
  kNotARecord,  // some other file of that name
};

RecordText decode_record(const std::string& text, std::vector<Step>* steps) {
  const std::string header = kRecordHeader;
  if (text.compare(0, header.size(), header) != 0) {
    // A record cut short by a power loss may end inside its header.
    return header.compare(0, text.size(), text) == 0 ? RecordText::kDamaged
                                                     : RecordText::kNotARecord;
  }
  std::size_t at = header.size();
  for (;;) {
    if (text.compare(at, std::string::npos, kRecordEnd) == 0) {
      return steps->empty() ? RecordText::kDamaged : RecordText::kWhole;
    }
    if (at + 2 > text.size() || (text[at] != Step::kOutput && text[at] != Step::kBackup) ||
        text[at + 1] != ' ') {
      return RecordText::kDamaged;
    }
    Step step;
    step.kind = static_cast<Step::Kind>(text[at]);
    at += 2;
    if (!read_counted(text, &at, &step.from) || at >= text.size() || text[at] != ' ') {
      return RecordText::kDamaged;
    }
    ++at;
    if (!read_counted(text, &at, &step.to) || at >= text.size() || text[at] != '\n') {
      return RecordText::kDamaged;
    }
    ++at;
    steps->push_back(step);
  }
}

// Every rename of the record is done: each temporary gone, each final name
// there. Such a record is left only when removing it failed.
bool all_done(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (fp::exists(step.from) || !fp::exists(step.to)) return false;
  }
  return true;
}

bool read_record(const std::string& path, std::string* text, std::string* error) {
  SequentialFile file;
  if (!file.Open(path, error)) return false;
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (!file.Read(buffer, sizeof buffer, &got, error)) return false;
    if (got == 0) return true;
    text->append(buffer, got);
    if (text->size() > kMaxRecordBytes) return true;  // decode_record() refuses it
  }
}

// The records that may stand beside `paths`: each path's own, and that of
// the file it leads to when it is a link.
std::vector<std::string> record_candidates(const std::vector<std::string>& paths) {
  std::vector<std::string> records;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    for (const std::string& name : {path, resolve_link(path)}) {
      const std::string record = record_path_of(name);
      if (std::find(records.begin(), records.end(), record) == records.end()) {
        records.push_back(record);
      }
    }
  }
  return records;
}

void sync_directories_quietly(const std::vector<Step>& steps) {
  std::set<std::string> dirs;
  for (const Step& step : steps) dirs.insert(directory_of(step.to));
  for (const std::string& dir : dirs) {
    std::string ignored;
    sync_directory_of(dir + "/.", &ignored);
  }
}

// Does the renames of `steps` that are still to be done: a step whose
// temporary is gone and whose final name is there was done before.
bool roll_forward(const std::vector<Step>& steps, std::string* reason) {
  for (const Step& step : steps) {
    if (!fp::exists(step.from)) {
      if (fp::exists(step.to)) continue;
      *reason = "neither '" + step.from + "' nor '" + step.to + "' is there any more";
      return false;
    }
    if (!fp::rename_replacing(step.from, step.to, reason, true)) {
      *reason = "cannot rename '" + step.from + "' to " + *reason;
      return false;
    }
  }
  sync_directories_quietly(steps);
  return true;
}

// Reads the record at `path` into *steps; what it holds is *kind.
bool load_record(const std::string& path, std::vector<Step>* steps, RecordText* kind,
                 std::string* error) {
  std::string text, reason;
  if (!read_record(path, &text, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + path + "': " + reason;
    return false;
  }
  *kind = decode_record(text, steps);
  return true;
}

// Finishes the update recorded at `record`, if it is one and is not done.
bool finish_recorded_update(const std::string& record, std::vector<std::string>* notices,
                            std::string* error) {
  std::vector<Step> steps;
  RecordText kind;
  if (!load_record(record, &steps, &kind, error)) return false;
  if (kind == RecordText::kNotARecord) return true;
  if (kind == RecordText::kDamaged) {
    *error = "cannot finish the interrupted update recorded in '" + record +
             "': the record is damaged; the files it names are left as they are";
    return false;
  }
  const bool was_done = all_done(steps);
  std::string reason;
  if (!roll_forward(steps, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + record + "': " + reason;
    return false;
  }
  if (!fp::remove_file(record, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + record +
             "': cannot remove " + reason;
    return false;
  }
  if (!was_done) {
    notices->push_back("finished an interrupted update of " + name_outputs(steps) +
                       " left by an earlier run");
  }
  return true;
}

// `name` is `base` followed by `rest` and six letters or digits, the
// unique part of a temporary's name. On Windows names are compared as the
// file system does, without regard to case.
bool names_temporary(const std::string& name, const std::string& base, const std::string& rest) {
  const std::string prefix = base + rest;
  if (name.size() != prefix.size() + 6) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = name[i], b = prefix[i];
#if defined(_WIN32)
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
#endif
    if (a != b) return false;
  }
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files this run's commit writes: outputs and backups, and the files
// they lead to through links.
std::vector<std::string> with_link_targets(const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    all.push_back(path);
    const std::string target = resolve_link(path);
    if (target != path) all.push_back(target);
  }
  return all;
}

// Finishes every update recorded in the directories of `paths`, so that no
// temporary that a record still needs is taken for abandoned.
bool finish_updates_in_directories(const std::vector<std::string>& paths,
                                   std::vector<std::string>* notices, std::string* error) {
  std::set<std::string> dirs;
  for (const std::string& path : paths) dirs.insert(directory_of(path));
  for (const std::string& dir : dirs) {
    for (const std::string& name : fp::list_directory(dir)) {
      if (!ends_with(name, kRecordSuffix)) continue;
      if (!finish_recorded_update(dir == "." ? name : join_path(dir, name), notices, error)) {
        return false;
      }
    }
  }
  return true;
}

// Removes the temporaries beside `path` whose runs have ended:
// "NAME.tmp-XXXXXX" (outputs and staged backups) and
// "NAME.commit.tmp-XXXXXX" (records being written).
void remove_abandoned_temporaries(const std::string& path,
                                  const std::vector<std::string>& inputs) {
  const std::string dir = directory_of(path);
  const std::string base = base_name(path);
  if (base.empty()) return;
  for (const std::string& name : fp::list_directory(dir)) {
    if (!names_temporary(name, base, ".tmp-") &&
        !names_temporary(name, base, std::string(kRecordSuffix) + ".tmp-")) {
      continue;
    }
    const std::string temporary = dir == "." ? name : join_path(dir, name);
    const bool is_input = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
      return same_path(input, temporary);
    });
    if (!is_input && fp::temporary_is_abandoned(temporary)) fp::remove_file(temporary, nullptr);
  }
}

}  // namespace

bool settle_pending_updates(const std::vector<std::string>& paths, PendingAction action,
                            std::vector<std::string>* notices, std::string* error) {
  const UpdateLock lock(paths);
  for (const std::string& record : record_candidates(paths)) {
    if (!fp::exists(record)) continue;
    if (action == PendingAction::kFinish) {
      if (!finish_recorded_update(record, notices, error)) return false;
      continue;
    }
    std::vector<Step> steps;
    RecordText kind;
    if (!load_record(record, &steps, &kind, error)) return false;
    if (kind == RecordText::kNotARecord || (kind == RecordText::kWhole && all_done(steps))) {
      continue;
    }
    const std::string what = kind == RecordText::kWhole ? "of " + name_outputs(steps) + " " : "";
    *error = "an interrupted update " + what + "left by an earlier run is pending ('" + record +
             "'); the next run that writes these files finishes it";
    return false;
  }
  return true;
}

bool has_pending_update(const std::vector<std::string>& paths) {
  std::vector<std::string> notices;
  std::string error;
  return !settle_pending_updates(paths, PendingAction::kReportOnly, &notices, &error);
}

bool is_update_file_name(const std::string& name) {
  if (ends_with(name, kRecordSuffix)) return true;
  const std::string::size_type tmp = name.rfind(".tmp-");
  return tmp != std::string::npos && tmp > 0 &&
         names_temporary(name, name.substr(0, tmp), ".tmp-");
}

namespace {

// One commit, step by step. Until the record is in place a failure undoes
// what was done (the staged backups) and removes the temporaries; from
// then on the update only ever goes forward.
class Commit {
 public:
  Commit(const std::vector<OutputFile*>& outputs, const CommitOptions& options)
      : outputs_(outputs), options_(options) {}

  bool Run(std::string* error);

 private:
  // True when the tests asked the commit to stop here, as a killed process
  // would: everything stays as it is, temporaries included.
  bool CrashesAfter(int step, std::string* error);
  bool StageBackups(std::string* error);
  bool WriteRecord(std::string* error);
  bool RenameAll(std::string* error);
  // Flushes the directories of the renames' sources (`sources`) or targets.
  bool SyncDirectories(bool sources, std::string* error);
  void Undo();
  void AbandonAll();

  const std::vector<OutputFile*>& outputs_;
  const CommitOptions& options_;
  std::vector<Step> steps_;
  std::vector<std::string> staged_;  // second names of earlier files, while they exist
  std::vector<std::string> read_only_backups_;  // of read-only earlier files
  std::string record_;
  int step_ = 0;
};

bool Commit::CrashesAfter(int step, std::string* error) {
  if (options_.crash_after_step != step) return false;
  AbandonAll();
  *error = "stopped after step " + std::to_string(step) + " of the commit, as asked";
  return true;
}

void Commit::Undo() {
  for (const std::string& name : staged_) fp::remove_file(name, nullptr);
  staged_.clear();
  for (OutputFile* output : outputs_) output->Discard();
}

void Commit::AbandonAll() {
  staged_.clear();
  for (OutputFile* output : outputs_) output->Abandon();
}

// Keeps each earlier file that is to be backed up under a second name
// beside its backup name (a hard link), made before anything is renamed, so
// that failing to make it changes nothing.
bool Commit::StageBackups(std::string* error) {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    OutputFile* output = outputs_[i];
    steps_.push_back({Step::kOutput, absolute_path(output->temp_path()),
                      absolute_path(output->final_path())});
  }
  for (std::size_t i = 0; i < outputs_.size() && i < options_.backups.size(); ++i) {
    const std::string& backup = options_.backups[i];
    const OutputFile* output = outputs_[i];
    if (backup.empty() || !fp::exists(output->final_path())) continue;
    // The temporary's unique suffix keeps runs from meeting.
    const std::string staged = backup + output->temp_path().substr(output->final_path().size());
    std::string reason;
    if (!fp::hard_link(output->final_path(), staged, &reason)) {
      *error = "cannot keep the earlier '" + output->final_path() + "' as '" + backup + "': " +
               reason + "; nothing was changed";
      return false;
    }
    staged_.push_back(staged);
    steps_.push_back({Step::kBackup, absolute_path(staged), absolute_path(backup)});
    if (fp::is_read_only(output->final_path())) read_only_backups_.push_back(backup);
  }
  return true;
}

// Writes the record aside and renames it into place: from then on it is
// whole, and the update is as good as done.
bool Commit::WriteRecord(std::string* error) {
  record_ = record_path_of(outputs_[0]->final_path());
  // Any record there was finished before: what is left is another file.
  if (fp::exists(record_)) {
    *error = "cannot update '" + outputs_[0]->final_path() + "': '" + record_ +
             "', the name of its update record, is taken by a file that is not one; nothing "
             "was changed";
    return false;
  }
  OutputFile record;
  const std::string text = encode_record(steps_);
  if (!record.Create(record_, error) || !record.Write(text.data(), text.size(), error) ||
      (options_.sync && !record.Sync(error)) || !record.Close(error)) {
    return false;
  }
  if (CrashesAfter(++step_, error)) {
    record.Abandon();
    return false;
  }
  // With sync, the names of the temporaries and staged backups are on the
  // disk before the record that names them.
  if (options_.sync && !SyncDirectories(true, error)) {
    *error += "; nothing was changed";
    return false;
  }
  std::string reason;
  if (!fp::rename_replacing(record.temp_path(), record_, &reason, options_.sync)) {
    *error = "cannot rename '" + record.temp_path() + "' to " + reason + "; nothing was changed";
    return false;
  }
  record.MarkCommitted();
  if (options_.sync && !sync_directory_of(record_, error)) {
    fp::remove_file(record_, nullptr);
    *error += "; nothing was changed";
    return false;
  }
  return true;
}

bool Commit::SyncDirectories(bool sources, std::string* error) {
  std::set<std::string> dirs;
  for (const Step& step : steps_) dirs.insert(directory_of(sources ? step.from : step.to));
  for (const std::string& dir : dirs) {
    if (!sync_directory_of(join_path(dir, "."), error)) return false;
  }
  return true;
}

bool Commit::RenameAll(std::string* error) {
  for (const Step& step : steps_) {
    std::string reason;
    if (!fp::rename_replacing(step.from, step.to, &reason, options_.sync)) {
      AbandonAll();
      *error = "cannot rename '" + step.from + "' to " + reason + "; the update is recorded in '" +
               record_ + "', and the next run that reads or writes these files finishes it";
      return false;
    }
    for (OutputFile* output : outputs_) {
      if (absolute_path(output->temp_path()) == step.from) output->MarkCommitted();
    }
    if (CrashesAfter(++step_, error)) return false;
  }
  staged_.clear();
  for (const std::string& backup : read_only_backups_) fp::make_read_only(backup);
  return true;
}

bool Commit::Run(std::string* error) {
  std::vector<std::string> names;
  for (const OutputFile* output : outputs_) names.push_back(output->final_path());
  for (const std::string& backup : options_.backups) {
    if (!backup.empty()) names.push_back(backup);
  }
  for (const std::string& name : names) {
    if (is_directory(name)) {
      *error = fp::directory_reason(name) + "; it cannot be replaced by a file";
      Undo();
      return false;
    }
  }
  const std::vector<std::string> files = with_link_targets(names);
  // Waiting for another run is done before the signals are held, so that
  // Ctrl+C still ends a run that waits.
  const UpdateLock lock(files);
  // What ended runs left here goes first: an update recorded beside these
  // files (so that this one's record never meets it), then their
  // abandoned temporaries.
  std::vector<std::string> notices;
  const bool settled = settle_pending_updates(names, PendingAction::kFinish, &notices, error) &&
                       finish_updates_in_directories(files, &notices, error);
  for (const std::string& notice : notices) write_message(notice);
  if (!settled) {
    Undo();
    return false;
  }
  for (const std::string& file : files) remove_abandoned_temporaries(file, options_.inputs);

  const fp::CleanupSignalsHeld held;
  if (!StageBackups(error)) {
    Undo();
    return false;
  }
  if (CrashesAfter(++step_, error)) return false;
  if (!WriteRecord(error)) {
    if (options_.crash_after_step != step_) Undo();
    return false;
  }
  if (CrashesAfter(++step_, error)) return false;
  if (!RenameAll(error)) return false;
  if (options_.sync && !SyncDirectories(false, error)) {
    // The record stays: should the power go now, the next run finds the
    // renames done and only removes it.
    *error += "; the new files are in place, but their names may not survive a power loss";
    return false;
  }
  std::string reason;
  if (!fp::remove_file(record_, &reason)) {
    *error = "the new files are in place, but the update record cannot be removed: " + reason;
    return false;
  }
  if (CrashesAfter(++step_, error)) return false;
  return true;
}

}  // namespace

bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error) {
  if (outputs.empty()) return true;
  Commit commit(outputs, options);
  return commit.Run(error);
}
