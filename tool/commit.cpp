// The commit of a run's outputs, and the append that precedes one; see
// commit.h.

#include "commit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "file_io_platform.h"
#include "recovery.h"
#include "update_record.h"

namespace fp = file_io_platform;
using update_record::Grown;
using update_record::Record;
using update_record::Step;
using update_record::encode_record;
using update_record::guard_paths;
using update_record::record_path_of;
using update_record::remove_guards;
using update_record::write_guards;
using update_record::write_record_file;

namespace {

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

// Why the bytes past the earlier length of `file` cannot be proved to be
// this run's own, which alone may be committed: empty when the file is the
// one the run opened, at the very length it gave it (each of its writes
// found right after the one before), beside an index that has not changed
// since the append began.
std::string why_not_own(const PendingAppend::Grown& file, bool index_changed,
                        const std::string& index) {
  std::uint64_t length = 0;
  if (!fp::file_size(file.path, &length) || fp::file_identity(file.path) != file.identity) {
    return "it is no longer the file this run appended to";
  }
  if (length != file.file->size()) {
    return "it holds " + std::to_string(length) + " bytes, not the " +
           std::to_string(file.file->size()) + " this run gave it";
  }
  if (index_changed) return "'" + index + "' has been replaced or changed meanwhile";
  return std::string();
}

// Why the bytes past the earlier length of `file` may not be cut: as
// why_not_own(), and, read back, they must be the very pieces the run wrote
// (their digests): a tail that holds bytes of another program is not cut.
std::string why_not_cut(const PendingAppend::Grown& file, bool index_changed,
                        const std::string& index) {
  const std::string why = why_not_own(file, index_changed, index);
  if (!why.empty() ||
      file_holds_pieces(file.path, file.original, file.file->size(), file.file->written())) {
    return why;
  }
  return "its bytes from byte " + std::to_string(file.original) +
         " on are not those this run appended";
}

// Cuts `file` back to its earlier length, where, told right before the cut
// on the descriptor that cuts it, it is still the file the run opened at
// the very length the run gave it: bytes another program appended since
// they were proved the run's are not cut (but for those appended between
// that look and the cut, see cut_back_open_file). Where it is not, *why
// says so and the file is left as it is; false with *reason where the cut
// fails.
bool cut_back_own_bytes(const PendingAppend::Grown& file, std::string* why, std::string* reason) {
  std::uint64_t size = 0;
  switch (fp::cut_back_file(file.path, file.identity, file.original, file.file->size(), &size,
                            reason)) {
    case fp::CutBack::kCut:
      return true;
    case fp::CutBack::kOtherFile:
      *why = "it is no longer the file this run appended to";
      return true;
    case fp::CutBack::kOtherLength:
      *why = "it holds " + std::to_string(size) + " bytes, not the " +
             std::to_string(file.file->size()) +
             " this run gave it (another program changed it while this run cut it back)";
      return true;
    case fp::CutBack::kFailed:
      break;
  }
  return false;
}

// The size and identity of the file a step renames, which the record keeps.
bool describe_step(Step* step, std::string* error) {
  step->checked = true;
  step->identity = fp::file_identity(step->from);
  if (fp::file_size(step->from, &step->size) && !step->identity.empty()) return true;
  *error = "cannot tell the size and identity of '" + step->from + "'; nothing was changed";
  return false;
}

// One commit, in the four steps of commit.h. Until the record is in place a
// failure undoes what was done (the staged backups) and removes the
// temporaries; from then on the update only ever goes forward.
class Commit {
 public:
  Commit(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
         std::string* notice)
      : outputs_(outputs), options_(options), notice_(notice) {}

  bool Run(std::string* error);

 private:
  // The four steps, with the cleanup signals held.
  bool RunSteps(std::string* error);

  // Before the steps, under the update locks.
  std::vector<std::string> FinalNames() const;
  bool NoDirectoryInTheWay(const std::vector<std::string>& names, std::string* error) const;
  std::vector<std::string> FilesInvolved(const std::vector<std::string>& names) const;
  std::set<std::string> OwnTemporaries() const;
  bool NothingToBeReplaced(std::string* error) const;

  // 1. Stage the backups (hard links).
  bool StageBackups(std::string* error);
  bool ListOutputRenames(std::string* error);
  bool StageBackup(std::size_t output_index, std::string* error);
  // 2. Write the update record.
  bool WriteRecord(std::string* error);
  bool PrepareRecord(std::string* error);
  bool RecordNameIsFree(std::string* error);
  bool ListGrownFiles(std::string* error);
  bool PutRecordInPlace(std::string* error);
  bool NoSignalWaits(std::string* error) const;
  bool SyncRecordDirectory(std::string* error);
  // 3. Rename the outputs, then the staged backups.
  bool RenameOutputsThenBackups(std::string* error);
  // 4. Flush the directories (sync) and remove the record.
  bool FlushDirectoriesAndRemoveRecord(std::string* error);
  // Once the record was in place: a signal that came meanwhile is taken.
  void TakeSignalThatCameAfterTheRecord(bool done);

  // True when the tests asked the commit to stop here, as a killed process
  // would: everything stays as it is, temporaries included.
  bool CrashesAfter(int step, std::string* error);
  // Flushes the directories of the renames' sources (`sources`) or targets.
  bool SyncDirectories(bool sources, std::string* error);
  void Undo();
  // Undo(), for a failure that changed nothing: always false.
  bool Undone();
  void AbandonAll();

  const std::vector<OutputFile*>& outputs_;
  const CommitOptions& options_;
  std::string* notice_;  // may be null: a signal is then left to end the process
  Record record_text_;
  std::vector<Step>& steps_ = record_text_.steps;
  std::vector<std::string> staged_;  // second names of earlier files, while they exist
  std::vector<std::string> read_only_backups_;  // of read-only earlier files
  std::vector<std::string> guards_;  // put in place by this commit
  std::string record_;
  bool own_append_ = false;  // record_ is the record this run's append began with
  bool recorded_ = false;    // the record is in place: the update goes forward
  int step_ = 0;
};

bool Commit::Run(std::string* error) {
  const std::vector<std::string> names = FinalNames();
  if (!NoDirectoryInTheWay(names, error)) return Undone();
  const std::vector<std::string> files = FilesInvolved(names);
  // Waiting for another run is done before the signals are held, so that
  // Ctrl+C still ends a run that waits.
  const UpdateLock lock(files);
  if (!lock.ok(error)) {
    *error += "; nothing was changed";
    return Undone();
  }
  if (!settle_ended_runs(names, files, options_.inputs, OwnTemporaries(), error) ||
      !NothingToBeReplaced(error)) {
    return Undone();
  }

  const bool done = RunSteps(error);
  // A signal that came before the record was in place found the update
  // rolled back; it ends the process now, as it would have at once.
  fp::let_waiting_signal_end_the_process();
  return done;
}

// A signal waits until the steps are done or rolled back: the pair is never
// left half renamed.
bool Commit::RunSteps(std::string* error) {
  const fp::CleanupSignalsHeld held;
  const bool done = StageBackups(error) && WriteRecord(error) && RenameOutputsThenBackups(error) &&
                    FlushDirectoriesAndRemoveRecord(error);
  if (recorded_) TakeSignalThatCameAfterTheRecord(done);
  return done;
}

// The names the commit puts files on: the outputs' and the backups'.
std::vector<std::string> Commit::FinalNames() const {
  std::vector<std::string> names;
  for (const OutputFile* output : outputs_) names.push_back(output->final_path());
  for (const std::string& backup : options_.backups) {
    if (!backup.empty()) names.push_back(backup);
  }
  return names;
}

bool Commit::NoDirectoryInTheWay(const std::vector<std::string>& names,
                                 std::string* error) const {
  for (const std::string& name : names) {
    if (is_directory(name)) {
      *error = fp::directory_reason(name) + "; it cannot be replaced by a file";
      return false;
    }
  }
  return true;
}

// Every file the update touches, links followed, the grown files included:
// the update locks and the settling of ended runs cover their directories.
std::vector<std::string> Commit::FilesInvolved(const std::vector<std::string>& names) const {
  std::vector<std::string> files = with_link_targets(names);
  if (options_.append) {
    for (const PendingAppend::Grown& file : options_.append->files()) files.push_back(file.path);
  }
  return files;
}

// The outputs' temporaries, which the settling of ended runs never takes
// for abandoned.
std::set<std::string> Commit::OwnTemporaries() const {
  std::set<std::string> own;
  for (const OutputFile* output : outputs_) own.insert(fp::file_identity(output->temp_path()));
  return own;
}

// Checked under the locks, after the settling: a file that an earlier
// run's update has put at a name this commit may not replace.
bool Commit::NothingToBeReplaced(std::string* error) const {
  for (const std::string& name : options_.never_replaced) {
    if (name_exists(name)) {
      *error = "cannot commit: '" + name +
               "' has come there since the run looked (an interrupted update finished, or "
               "another program), and it is never replaced; nothing was changed";
      return false;
    }
  }
  return true;
}

// Step 1: the renames to do are listed, and each earlier file that is to be
// backed up is kept under a second name beside its backup name (a hard
// link), made before anything is renamed, so that failing to make it
// changes nothing.
bool Commit::StageBackups(std::string* error) {
  if (!ListOutputRenames(error)) return Undone();
  for (std::size_t i = 0; i < outputs_.size() && i < options_.backups.size(); ++i) {
    if (!StageBackup(i, error)) return Undone();
  }
  return !CrashesAfter(++step_, error);
}

bool Commit::ListOutputRenames(std::string* error) {
  for (const OutputFile* output : outputs_) {
    Step step;
    step.from = absolute_path(output->temp_path());
    step.to = absolute_path(output->final_path());
    if (!describe_step(&step, error)) return false;
    steps_.push_back(step);
  }
  return true;
}

bool Commit::StageBackup(std::size_t output_index, std::string* error) {
  const std::string& backup = options_.backups[output_index];
  const OutputFile* output = outputs_[output_index];
  if (backup.empty() || !fp::exists(output->final_path())) return true;
  // The temporary's unique suffix keeps runs from meeting.
  const std::string staged = backup + output->temp_path().substr(output->final_path().size());
  std::string reason;
  if (!fp::hard_link(output->final_path(), staged, &reason)) {
    *error = "cannot keep the earlier '" + output->final_path() + "' as '" + backup + "': " +
             reason + "; nothing was changed";
    return false;
  }
  staged_.push_back(staged);
  Step step;
  step.kind = Step::kBackup;
  step.from = absolute_path(staged);
  step.to = absolute_path(backup);
  if (!describe_step(&step, error)) return false;
  steps_.push_back(step);
  if (fp::is_read_only(output->final_path())) read_only_backups_.push_back(backup);
  return true;
}

// Step 2: the record is written aside and renamed into place: from then on
// it is whole, and the update is as good as done. A failure before that
// undoes step 1; a stop asked for by the tests leaves everything.
bool Commit::WriteRecord(std::string* error) {
  if (!PrepareRecord(error) || !PutRecordInPlace(error)) {
    if (options_.crash_after_step != step_) Undo();
    return false;
  }
  return !CrashesAfter(++step_, error);
}

// The record's name checked and its text made, with the guards in the other
// directories in place first, so that the record never stands without them.
bool Commit::PrepareRecord(std::string* error) {
  if (!RecordNameIsFree(error)) return false;
  record_text_.beside = absolute_path(outputs_[0]->final_path());
  if (!ListGrownFiles(error)) return false;
  if (!write_guards(record_text_, record_, options_.sync, &guards_, error)) {
    *error += "; nothing was changed";
    return false;
  }
  return true;
}

// Any record beside the first output was finished before: what is left is
// another file, unless it is the record of this run's own append (met by
// identity however the output's path is spelt), which this one replaces.
bool Commit::RecordNameIsFree(std::string* error) {
  record_ = record_path_of(outputs_[0]->final_path());
  own_append_ = options_.append && options_.append->BegunAt(record_);
  if (options_.append && !own_append_) {
    *error = "cannot commit the data appended beside '" + outputs_[0]->final_path() +
             "': no append was begun there; nothing was changed";
    return false;
  }
  if (fp::exists(record_) && !own_append_) {
    *error = "cannot update '" + outputs_[0]->final_path() + "': '" + record_ +
             "', the name of its update record, is taken by a file that is not one; nothing "
             "was changed";
    return false;
  }
  return true;
}

// The files grown in place, which the new outputs need, at the lengths
// the run gave them.
bool Commit::ListGrownFiles(std::string* error) {
  if (!options_.append) return true;
  if (!options_.append->GrownAsTheRunLeftThem(error)) return false;
  for (const PendingAppend::Grown& file : options_.append->files()) {
    // No pieces: from this record on the update goes forward, and nothing
    // is cut back.
    record_text_.appended.push_back(
        {file.path, file.original, file.file->size(), file.identity, {}});
  }
  return true;
}

bool Commit::PutRecordInPlace(std::string* error) {
  update_record::RecordFile record;
  if (!record.WriteAside(record_, encode_record(record_text_), options_.sync, error)) return false;
  if (CrashesAfter(++step_, error)) {
    record.Abandon();
    return false;
  }
  // With sync, the names of the temporaries and staged backups are on the
  // disk before the record that names them.
  if ((options_.sync && !SyncDirectories(true, error)) || !NoSignalWaits(error) ||
      !record.PutInPlace(error)) {
    *error += "; nothing was changed";
    return false;
  }
  recorded_ = true;
  fp::note_interrupted(fp::Interrupted::kUpdateRecorded, record_);
  if (own_append_) options_.append->HandOver();
  return !options_.sync || SyncRecordDirectory(error);
}

// The last moment to give the update up: a signal that came before it
// rolls the update back, and then ends the process.
bool Commit::NoSignalWaits(std::string* error) const {
  if (!fp::cleanup_signal_waiting()) return true;
  *error = "a signal came before the update was recorded";
  return false;
}

// The record's name flushed (sync). Failing that, a record that replaced
// the append's stays, as the append's own would have; any other is removed.
bool Commit::SyncRecordDirectory(std::string* error) {
  if (sync_directory_of(record_, error)) return true;
  if (own_append_) {
    *error += "; the update is recorded in '" + record_ +
              "', and the next run that reads or writes these files finishes it";
    AbandonAll();
    return false;
  }
  fp::remove_file(record_, nullptr);
  *error += "; nothing was changed";
  return false;
}

// Step 3: every output onto its final name, then every staged backup onto
// its backup name, in the record's order. A rename that fails leaves the
// record for the next run to finish.
bool Commit::RenameOutputsThenBackups(std::string* error) {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    std::string reason;
    if (!fp::rename_replacing(step.from, step.to, &reason, options_.sync)) {
      AbandonAll();
      *error = "cannot rename '" + step.from + "' to " + reason + "; the update is recorded in '" +
               record_ + "', and the next run that reads or writes these files finishes it";
      return false;
    }
    // The outputs' steps come first, one per output in its order.
    if (i < outputs_.size()) outputs_[i]->MarkCommitted();
    if (CrashesAfter(++step_, error)) return false;
  }
  staged_.clear();
  for (const std::string& backup : read_only_backups_) fp::make_read_only(backup);
  return true;
}

// Step 4: with sync, the renames' directories flushed; then the record and
// its guards removed.
bool Commit::FlushDirectoriesAndRemoveRecord(std::string* error) {
  if (options_.sync && !SyncDirectories(false, error)) {
    // The record stays: should the power go now, the next run finds the
    // renames done and only removes it.
    *error += "; the new files are in place, but their names may not survive a power loss (the "
              "update record '" + record_ + "' stays, and the next run that writes these files "
              "removes it)";
    return false;
  }
  std::string reason;
  if (!fp::remove_file(record_, &reason)) {
    *error = "the new files are in place, but the update record cannot be removed: " + reason;
    return false;
  }
  fp::note_interrupted(fp::Interrupted::kUpdateDone);
  remove_guards(record_text_, record_);
  return !CrashesAfter(++step_, error);
}

void Commit::TakeSignalThatCameAfterTheRecord(bool done) {
  if (!notice_) return;
  const std::string signal = fp::take_waiting_signal();
  if (!done || signal.empty()) return;
  // The files grown in place are as much the update's as those renamed.
  std::vector<std::string> names;
  for (const OutputFile* output : outputs_) names.push_back(output->final_path());
  if (options_.append) {
    for (const PendingAppend::Grown& file : options_.append->files()) {
      names.push_back(file.file->path());
    }
  }
  *notice_ = "the update of " + update_record::quoted_list(names) + " was finished despite " +
             signal + ", which came once it was recorded";
}

bool Commit::CrashesAfter(int step, std::string* error) {
  if (options_.crash_after_step != step) return false;
  AbandonAll();
  *error = "stopped after step " + std::to_string(step) + " of the commit, as asked";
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

void Commit::Undo() {
  for (const std::string& name : staged_) fp::remove_file(name, nullptr);
  staged_.clear();
  // The guards of a begun append stay with its record; those this commit
  // added (beside an undo in another directory) point to a record that
  // never was, and go.
  for (const std::string& guard : guards_) {
    if (!options_.append || !options_.append->HasGuard(guard)) fp::remove_file(guard, nullptr);
  }
  guards_.clear();
  for (OutputFile* output : outputs_) output->Discard();
}

bool Commit::Undone() {
  Undo();
  return false;
}

void Commit::AbandonAll() {
  staged_.clear();
  guards_.clear();
  for (OutputFile* output : outputs_) output->Abandon();
}

}  // namespace

bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error, std::string* notice) {
  if (notice) notice->clear();
  if (outputs.empty()) return true;
  Commit commit(outputs, options, notice);
  return commit.Run(error);
}

// --- PendingAppend -------------------------------------------------------------

namespace {

// The record an append begins with: the files, their identities, their
// lengths before it and once it is done, and the index beside which it
// stands as it is (`index_stamp`) when there is one.
Record begun_record(const std::string& record_beside, const std::string& index_stamp,
                    const std::vector<PendingAppend::Grown>& files) {
  Record record;
  record.beside = absolute_path(record_beside);
  for (const PendingAppend::Grown& file : files) {
    record.appended.push_back(
        {file.path, file.original, file.planned, file.identity, file.pieces});
  }
  if (!index_stamp.empty()) record.unchanged.push_back({record.beside, index_stamp});
  return record;
}

std::vector<std::string> paths_of(const std::string& record_beside,
                                  const std::vector<PendingAppend::Grown>& files) {
  std::vector<std::string> paths = {record_beside};
  for (const PendingAppend::Grown& file : files) paths.push_back(file.path);
  return paths;
}

// A file of the append shorter than it was before the run: the earlier
// index names bytes that are gone. Nothing can put that right, so the
// record stays, and every run names it.
bool shorter_than_before(const std::vector<PendingAppend::Grown>& files, std::string* reason) {
  for (const PendingAppend::Grown& file : files) {
    std::uint64_t length = 0;
    if (fp::file_identity(file.path) == file.identity && fp::file_size(file.path, &length) &&
        length < file.original) {
      *reason = "'" + file.file->path() + "' is shorter (" + std::to_string(length) +
                " bytes) than it was before this run (" + std::to_string(file.original) +
                " bytes)";
      return true;
    }
  }
  return false;
}

// Has the cleanup signals undo the append that `record` (at `record_path`)
// begins: its files cut back, then the record and its guards removed.
// Called with the signals held. The token, or 0 with the reason.
int register_signal_undo(const std::string& record_beside, const Record& record,
                         const std::string& record_path, std::string* error) {
  std::vector<fp::AppendUndoFile> files;
  for (const Grown& file : record.appended) {
    files.push_back({file.path, file.original, file.identity});
  }
  std::vector<std::string> own = {record_path};
  for (const std::string& guard : guard_paths(record, record_path)) own.push_back(guard);
  std::string reason;
  const int token = fp::register_append_undo(files, own, &reason);
  if (token == 0) *error = "cannot append beside '" + record_beside + "': " + reason;
  return token;
}

// The pieces a file is to be appended in, as the record holds them: all of
// one length but the last, which is no longer; *bytes is what they hold.
bool bytes_in_pieces(const AppendedFile& file, std::uint64_t* bytes, std::string* error) {
  *bytes = 0;
  const std::vector<AppendedPiece>& pieces = file.pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool fits = i + 1 < pieces.size() ? pieces[i].length == pieces[0].length
                                            : pieces[i].length > 0 &&
                                                  pieces[i].length <= pieces[0].length;
    if (!fits) {
      *error = "cannot append to '" + file.file->path() +
               "': its pieces are not of one length; nothing was changed";
      return false;
    }
    *bytes += pieces[i].length;
  }
  return true;
}

// Lets go of the signals' undo of an append, with the signals held.
void release_signal_undo(int* token) {
  if (*token == 0) return;
  const fp::CleanupSignalsHeld held;
  fp::release_append_undo(*token);
  *token = 0;
}

}  // namespace

PendingAppend::~PendingAppend() {
  std::string ignored;
  Abort(&ignored);
}

bool PendingAppend::Begin(const std::string& record_beside, const std::vector<AppendedFile>& files,
                          bool sync, std::string* error) {
  const std::string record_path = absolute_path(record_path_of(record_beside));
  std::vector<Grown> grown;
  for (const AppendedFile& file : files) {
    std::uint64_t bytes = 0;
    if (!bytes_in_pieces(file, &bytes, error)) return false;
    const std::uint64_t size = file.file->size();
    const std::string path = absolute_path(file.file->path());
    const std::string& opened = file.file->identity();
    grown.push_back({file.file, path, size, size + bytes,
                     opened.empty() ? fp::file_identity(path) : opened, file.pieces});
  }
  const UpdateLock lock(paths_of(record_beside, grown));
  if (!lock.ok(error)) return false;
  for (const Grown& file : grown) {
    const std::string now = fp::file_identity(file.path);
    if (file.identity.empty() || now != file.identity) {
      *error = "cannot append to '" + file.file->path() + "': " +
               (now.empty() ? "its identity cannot be told" : "it is no longer the file opened") +
               "; nothing was changed";
      return false;
    }
  }
  if (fp::exists(record_path)) {
    *error = "cannot append beside '" + record_beside + "': '" + record_path +
             "', the name of its update record, is taken; nothing was changed";
    return false;
  }
  const std::string index_stamp = fp::file_stamp(record_beside);
  const Record record = begun_record(record_beside, index_stamp, grown);
  // A signal from here on waits until the undo it does is in place.
  const fp::CleanupSignalsHeld held;
  const int undo = register_signal_undo(record_beside, record, record_path, error);
  std::vector<std::string> guards;
  const bool written = undo != 0 && write_guards(record, record_path, sync, &guards, error) &&
                       write_record_file(record_path, encode_record(record), sync, error);
  const std::string identity = written ? fp::file_identity(record_path) : std::string();
  if (identity.empty()) {
    // Nothing was appended yet: a record that did reach its name (a flush
    // of its directory failed) goes too, so that no run cuts back later.
    if (written) *error = "cannot tell the identity of '" + record_path + "'";
    fp::release_append_undo(undo);
    fp::remove_file(record_path, nullptr);
    for (const std::string& guard : guards) fp::remove_file(guard, nullptr);
    *error += "; nothing was changed";
    return false;
  }
  signal_undo_ = undo;
  note_begun_record(identity);
  record_beside_ = record_beside;
  record_identity_ = identity;
  index_stamp_ = index_stamp;
  files_ = grown;
  guards_ = guards;
  begun_ = true;
  return true;
}

bool PendingAppend::Abort(std::string* error) {
  if (!begun_) return true;
  begun_ = false;
  // The signals' undo stays until this one is done: a signal meanwhile
  // does the same.
  struct ReleasedAtEnd {
    int* token;
    ~ReleasedAtEnd() { release_signal_undo(token); }
  } released{&signal_undo_};
  // Taken over by a commit that went on to record its renames: the update
  // goes forward, and the appended bytes belong to it.
  if (!forget_begun_record(record_identity_)) return true;
  const std::string record_path = absolute_path(record_path_of(record_beside_));
  const std::string kept = "; the update is recorded in '" + record_path +
                           "', and the next run that reads or writes these files finishes it";
  const UpdateLock lock(paths_of(record_beside_, files_));
  std::string reason;
  if (!lock.ok(&reason) || shorter_than_before(files_, &reason)) {
    *error = "cannot remove what was appended: " + reason + kept;
    return false;
  }
  // Each file whose appended bytes are proved this run's own is cut back;
  // any other is left as it is, named. Either way no later run could tell
  // more, so the record goes.
  const bool index_changed =
      !index_stamp_.empty() && fp::file_stamp(record_beside_) != index_stamp_;
  std::vector<std::string> whys;
  for (const Grown& file : files_) whys.push_back(why_not_cut(file, index_changed, record_beside_));
  // A file that is not proved the run's own is no signal's to cut either:
  // a signal from here on leaves the record, for the next run to judge.
  const auto unproved =
      std::find_if(whys.begin(), whys.end(), [](const std::string& w) { return !w.empty(); });
  if (unproved != whys.end()) {
    fp::note_interrupted(fp::Interrupted::kAppendLeft,
                         files_[static_cast<std::size_t>(unproved - whys.begin())].file->path());
    release_signal_undo(&signal_undo_);
  }
  std::string left;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const Grown& file = files_[i];
    std::string why = whys[i];
    if (why.empty() && !cut_back_own_bytes(file, &why, &reason)) {
      *error = "cannot remove what was appended: " + reason + kept;
      return false;
    }
    if (why.empty()) continue;
    if (whys[i].empty()) {
      // Found changed only as it was to be cut: no signal cuts it either.
      fp::note_interrupted(fp::Interrupted::kAppendLeft, file.file->path());
      release_signal_undo(&signal_undo_);
    }
    left += (left.empty() ? "" : "; ") + ("'" + file.file->path() + "' is left as it is: " + why);
  }
  const bool record_is_ours = fp::file_identity(record_path) == record_identity_;
  if (record_is_ours && !fp::remove_file(record_path, &reason)) {
    *error = "the appended bytes are removed, but the update record cannot be: " + reason;
    return false;
  }
  remove_guards(begun_record(record_beside_, index_stamp_, files_), record_path);
  if (!left.empty()) {
    *error = left + ", so what this run appended is not cut back";
    return false;
  }
  return true;
}

bool PendingAppend::BegunAt(const std::string& record) const {
  const std::string found = fp::file_identity(record);
  return begun_ && !found.empty() && found == record_identity_ && is_begun_record(record);
}

bool PendingAppend::GrownAsTheRunLeftThem(std::string* error) const {
  for (const Grown& file : files_) {
    const std::string reason = why_not_own(file, false, std::string());
    if (!reason.empty()) {
      *error = "cannot commit the data appended to '" + file.file->path() + "': " + reason +
               "; the earlier index is left in place";
      return false;
    }
  }
  return true;
}

bool PendingAppend::HasGuard(const std::string& path) const {
  return std::any_of(guards_.begin(), guards_.end(),
                     [&](const std::string& guard) { return same_path(guard, path); });
}

void PendingAppend::HandOver() {
  forget_begun_record(record_identity_);
  release_signal_undo(&signal_undo_);
}

void PendingAppend::MarkCommitted() {
  if (begun_) forget_begun_record(record_identity_);
  begun_ = false;
  release_signal_undo(&signal_undo_);
}
