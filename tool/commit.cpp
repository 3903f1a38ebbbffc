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

// False for anything but a whole record, as encode_record() writes it.
bool decode_record(const std::string& text, std::vector<Step>* steps) {
  const std::string header = kRecordHeader;
  if (text.compare(0, header.size(), header) != 0) return false;
  std::size_t at = header.size();
  for (;;) {
    if (text.compare(at, std::string::npos, kRecordEnd) == 0) return !steps->empty();
    if (at + 2 > text.size() || (text[at] != Step::kOutput && text[at] != Step::kBackup) ||
        text[at + 1] != ' ') {
      return false;
    }
    Step step;
    step.kind = static_cast<Step::Kind>(text[at]);
    at += 2;
    if (!read_counted(text, &at, &step.from) || at >= text.size() || text[at] != ' ') return false;
    ++at;
    if (!read_counted(text, &at, &step.to) || at >= text.size() || text[at] != '\n') return false;
    ++at;
    steps->push_back(step);
  }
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
// temporary is gone was done before.
bool roll_forward(const std::vector<Step>& steps, std::string* reason) {
  for (const Step& step : steps) {
    if (!fp::exists(step.from)) continue;
    if (!fp::rename_replacing(step.from, step.to, reason, true)) {
      *reason = "cannot rename '" + step.from + "' to " + *reason;
      return false;
    }
  }
  sync_directories_quietly(steps);
  return true;
}

bool finish_recorded_update(const std::string& record, std::vector<std::string>* notices,
                            std::string* error) {
  std::string text, reason;
  std::vector<Step> steps;
  if (!read_record(record, &text, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + record + "': " + reason;
    return false;
  }
  if (!decode_record(text, &steps)) {
    *error = "cannot finish the interrupted update recorded in '" + record +
             "': the record is damaged; the files it names are left as they are";
    return false;
  }
  if (!roll_forward(steps, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + record + "': " + reason;
    return false;
  }
  fp::remove_file(record);
  notices->push_back("finished an interrupted update of " + name_outputs(steps) +
                     " left by an earlier run");
  return true;
}

bool has_prefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Removes the temporaries beside `path` whose runs have ended: "NAME.tmp-*"
// (outputs and staged backups) and "NAME.commit.tmp-*" (records).
void remove_abandoned_temporaries(const std::string& path) {
  const std::string dir = directory_of(path);
  const std::string base = base_name(path);
  if (base.empty()) return;
  for (const std::string& name : fp::list_directory(dir)) {
    if (!has_prefix(name, base + ".tmp-") && !has_prefix(name, base + kRecordSuffix + ".tmp-")) {
      continue;
    }
    const std::string temporary = dir == "." ? name : join_path(dir, name);
    if (fp::temporary_is_abandoned(temporary)) fp::remove_file(temporary);
  }
}

}  // namespace

bool settle_pending_updates(const std::vector<std::string>& paths, PendingAction action,
                            std::vector<std::string>* notices, std::string* error) {
  const UpdateLock lock(paths);
  for (const std::string& record : record_candidates(paths)) {
    if (!fp::exists(record)) continue;
    if (action == PendingAction::kReportOnly) {
      std::string text, ignored;
      std::vector<Step> steps;
      const std::string what = read_record(record, &text, &ignored) && decode_record(text, &steps)
                                   ? "of " + name_outputs(steps) + " "
                                   : "";
      *error = "an interrupted update " + what + "left by an earlier run is pending ('" + record +
               "'); the next run that writes these files finishes it";
      return false;
    }
    if (!finish_recorded_update(record, notices, error)) return false;
  }
  if (action == PendingAction::kFinish) {
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      remove_abandoned_temporaries(path);
      const std::string target = resolve_link(path);
      if (target != path) remove_abandoned_temporaries(target);
    }
  }
  return true;
}

bool has_pending_update(const std::vector<std::string>& paths) {
  for (const std::string& record : record_candidates(paths)) {
    if (fp::exists(record)) return true;
  }
  return false;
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
  void Undo();
  void AbandonAll();

  const std::vector<OutputFile*>& outputs_;
  const CommitOptions& options_;
  std::vector<Step> steps_;
  std::vector<std::string> staged_;  // second names of earlier files, while they exist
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
  for (const std::string& name : staged_) fp::remove_file(name);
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
  }
  return true;
}

// Writes the record aside and renames it into place: from then on it is
// whole, and the update is as good as done.
bool Commit::WriteRecord(std::string* error) {
  record_ = record_path_of(outputs_[0]->final_path());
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
  std::string reason;
  if (!fp::rename_replacing(record.temp_path(), record_, &reason, options_.sync)) {
    *error = "cannot rename '" + record.temp_path() + "' to " + reason + "; nothing was changed";
    return false;
  }
  record.MarkCommitted();
  if (options_.sync && !sync_directory_of(record_, error)) {
    fp::remove_file(record_);
    *error += "; nothing was changed";
    return false;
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
  return true;
}

bool Commit::Run(std::string* error) {
  for (const OutputFile* output : outputs_) {
    if (is_directory(output->final_path())) {
      *error = fp::directory_reason(output->final_path()) + "; the output cannot replace it";
      Undo();
      return false;
    }
  }
  std::vector<std::string> names;
  for (const OutputFile* output : outputs_) names.push_back(output->final_path());
  for (const std::string& backup : options_.backups) {
    if (!backup.empty()) names.push_back(backup);
  }
  // Waiting for another run is done before the signals are held, so that
  // Ctrl+C still ends a run that waits.
  const UpdateLock lock(names);
  // An update that a run killed since this one began left here goes first,
  // so that this one's record never meets it.
  std::vector<std::string> notices;
  const bool settled = settle_pending_updates(names, PendingAction::kFinish, &notices, error);
  for (const std::string& notice : notices) write_message(notice);
  if (!settled) {
    Undo();
    return false;
  }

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
  bool ok = true;
  if (options_.sync) {
    std::set<std::string> dirs;
    for (const Step& step : steps_) dirs.insert(directory_of(step.to));
    for (const std::string& dir : dirs) {
      if (!sync_directory_of(dir + "/.", error)) {
        *error += "; the new files are in place, but their names may not survive a power loss";
        ok = false;
        break;
      }
    }
  }
  fp::remove_file(record_);
  if (CrashesAfter(++step_, error)) return false;
  return ok;
}

}  // namespace

bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error) {
  if (outputs.empty()) return true;
  Commit commit(outputs, options);
  return commit.Run(error);
}
