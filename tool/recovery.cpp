// The settling of what earlier runs left; see recovery.h.

#include "recovery.h"

#include <algorithm>
#include <cstdint>

#include "console.h"
#include "file_io.h"
#include "file_io_platform.h"
#include "update_record.h"

namespace fp = file_io_platform;
using update_record::Grown;
using update_record::Record;
using update_record::RecordText;
using update_record::Step;
using update_record::Unchanged;
using update_record::ends_with;
using update_record::guard_paths;
using update_record::kRecordSuffix;
using update_record::load_record;
using update_record::name_outputs;
using update_record::names_temporary;
using update_record::record_path_of;
using update_record::remove_guards;

namespace {

std::set<std::string>& begun_records() {
  static std::set<std::string> records;
  return records;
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

enum class StepState { kToDo, kDone, kLost };

// Whether the rename of `step` is still to do, was done (the final name
// holds the file the record names), or cannot be done: its temporary is
// lost, or is not the file the update wrote (*reason says which).
StepState state_of(const Step& step, std::string* reason) {
  if (fp::exists(step.from)) {
    std::uint64_t size = 0;
    if (step.checked && (!fp::file_size(step.from, &size) || size != step.size ||
                         fp::file_identity(step.from) != step.identity)) {
      *reason = "'" + step.from + "' is not the file the update wrote";
      return StepState::kLost;
    }
    return StepState::kToDo;
  }
  if (fp::exists(step.to) && (!step.checked || fp::file_identity(step.to) == step.identity)) {
    return StepState::kDone;
  }
  *reason = fp::exists(step.to)
                ? "'" + step.from + "' is lost, and '" + step.to + "' is not the file it was"
                : "neither '" + step.from + "' nor '" + step.to + "' is there any more";
  return StepState::kLost;
}

// Every rename of the record is done. Such a record is left only when
// removing it failed.
bool all_done(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    std::string ignored;
    if (state_of(step, &ignored) != StepState::kDone) return false;
  }
  return true;
}

// The update still has work to do: renames, or grown files to cut back.
bool is_pending(const Record& record) { return record.steps.empty() || !all_done(record.steps); }

// Checks that every rename can be done or was done, then does those still
// to do: a record that cannot be finished leaves every file as it is.
bool roll_forward(const std::vector<Step>& steps, std::string* reason) {
  std::vector<const Step*> to_do;
  for (const Step& step : steps) {
    const StepState state = state_of(step, reason);
    if (state == StepState::kLost) return false;
    if (state == StepState::kToDo) to_do.push_back(&step);
  }
  for (const Step* step : to_do) {
    if (!fp::rename_replacing(step->from, step->to, reason, true)) {
      *reason = "cannot rename '" + step->from + "' to " + *reason;
      return false;
    }
  }
  sync_directories_quietly(steps);
  return true;
}

// Each grown file is the file the interrupted run grew, at least as long as
// the update needs: its length before the run (cut back) or when it was
// recorded (kept). Another file in its place would be cut, or paired with
// the new index, for bytes it never held.
bool grown_files_whole(const Record& record, bool keep, std::string* reason) {
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    const std::uint64_t needed = keep ? file.grown : file.original;
    if (!fp::file_size(file.path, &size)) {
      *reason = "'" + file.path + "' is not there any more";
      return false;
    }
    if (!file.identity.empty() && fp::file_identity(file.path) != file.identity) {
      *reason = "'" + file.path + "' is not the file the interrupted run appended to";
      return false;
    }
    if (size < needed) {
      *reason = "'" + file.path + "' is shorter (" + std::to_string(size) +
                " bytes) than the update left it (" + std::to_string(needed) + " bytes)";
      return false;
    }
  }
  return true;
}

// Every grown file is the very file the run grew, back at its earlier
// length: nothing appended is left, so there is nothing to prove.
bool nothing_appended_left(const Record& record) {
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    if (!fp::file_size(file.path, &size) || size != file.original ||
        (!file.identity.empty() && fp::file_identity(file.path) != file.identity)) {
      return false;
    }
  }
  return true;
}

// Why bytes past the earlier length of `file` (of `size` bytes now) are not
// proved the interrupted run's own; empty when they are: no more than the
// run was to append, and each a whole piece it wrote, with its digest (a
// record of an earlier version has none and gives no proof but the
// length). Bytes another program appended, or a write cut short, are not
// cut.
std::string unproved_tail(const Grown& file, std::uint64_t size) {
  if (size > file.grown) {
    return "'" + file.path + "' holds " + std::to_string(size) + " bytes, more than the " +
           std::to_string(file.grown) + " the interrupted run would have given it";
  }
  if (file.pieces.empty() || size == file.original ||
      file_holds_pieces(file.path, file.original, size, file.pieces)) {
    return std::string();
  }
  return "the bytes of '" + file.path + "' from byte " + std::to_string(file.original) +
         " on are not all the interrupted run's own (another program wrote some, or a write was "
         "cut short), so they are not cut (remove the record to keep them: the earlier index "
         "names none of them, and idxmerge --repack leaves them out)";
}

// The bytes past the earlier lengths are the interrupted run's own: the
// index is as it was when the append began (grown_files_whole() knows the
// files for those it grew), and each grown file's tail is proved the run's
// (unproved_tail()); anything else may hold bytes of another writer, which
// are not cut. *proved: the length at which each grown file was proved so,
// in the record's order.
bool cuttable_back(const Record& record, std::string* reason,
                   std::vector<std::uint64_t>* proved = nullptr) {
  if (proved) proved->clear();
  if (nothing_appended_left(record)) {
    for (const Grown& file : record.appended) {
      if (proved) proved->push_back(file.original);
    }
    return true;
  }
  for (const Unchanged& file : record.unchanged) {
    if (fp::file_stamp(file.path) != file.stamp) {
      *reason = "'" + file.path + "' has been replaced or changed since the interrupted run began";
      for (const Grown& grown : record.appended) {
        *reason += " (if it is the index you want, remove the record: the bytes of '" +
                   grown.path + "' from byte " + std::to_string(grown.original) +
                   " on are then bytes no record names, which idxmerge --repack leaves out)";
        break;
      }
      return false;
    }
  }
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    if (!fp::file_size(file.path, &size)) continue;  // grown_files_whole() names it
    *reason = unproved_tail(file, size);
    if (!reason->empty()) return false;
    if (proved) proved->push_back(size);
  }
  return true;
}

// Cuts each grown file back to its earlier length, where, told right before
// the cut on the descriptor that cuts it, it is still the file the record
// names at the length its tail was proved the interrupted run's own at: a
// file another program appended to since keeps every byte, and the record
// stays to name it, as for any tail that is not proved.
bool cut_back(const Record& record, std::string* reason) {
  std::vector<std::uint64_t> proved;
  if (!cuttable_back(record, reason, &proved)) return false;
  for (std::size_t i = 0; i < record.appended.size(); ++i) {
    const Grown& file = record.appended[i];
    std::uint64_t size = 0;
    switch (fp::cut_back_file(file.path, file.identity, file.original, proved[i], &size, reason)) {
      case fp::CutBack::kCut:
        continue;
      case fp::CutBack::kOtherFile:
        *reason = "'" + file.path + "' is not the file the interrupted run appended to";
        return false;
      case fp::CutBack::kOtherLength:
        *reason = "'" + file.path + "' holds " + std::to_string(size) + " bytes, not the " +
                  std::to_string(proved[i]) +
                  " it was found to hold a moment before (another program changed it "
                  "meanwhile), so nothing of it is cut";
        return false;
      case fp::CutBack::kFailed:
        return false;
    }
  }
  return true;
}

// Why a record found in another directory than its own is not finished:
// its paths lead to where it was written, so acting on them would change
// files there (or nothing, where that directory is gone) while the pair
// beside it stays as the interrupted run left it.
std::string moved_reason(const Record& record) {
  return "it was written in '" + directory_of(record.beside) +
         "', and its directory has since been moved, copied or mounted elsewhere; "
         "finish or undo the update by hand, then remove the record";
}

std::string cannot_finish(const std::string& record, const std::string& reason) {
  return "cannot finish the interrupted update recorded in '" + record + "': " + reason +
         "; the record and the files it names are left as they are";
}

bool finish_recorded_update(const std::string& record_path, std::vector<std::string>* notices,
                            std::string* error);

// A guard only ever points to the record of an update. One that points to
// a guard (itself, or one of a ring of guards) was written by no run: it is
// neither followed, which would go round for ever, nor taken for stale.
// False, naming the guard at `guard`, when `target` (what it points to) is
// a guard.
bool guard_leads_to_record(const std::string& guard, const Record& guard_text,
                           const Record& target, RecordText kind, std::string* error) {
  if (kind != RecordText::kWhole || target.guards.empty()) return true;
  const std::string what = same_path(guard_text.guards, guard)
                               ? "itself"
                               : "'" + guard_text.guards + "', which is a guard too";
  *error = cannot_finish(guard, "it is a guard that points to " + what +
                                    ", not to the record of an update");
  return false;
}

// A guard: finishes the record it points to; a guard whose record is gone
// (finished, or never put in place) is stale and goes. The record's
// directory is locked first, without waiting: where another run holds it,
// that run is still making or finishing the update, which is left to it.
bool finish_guarded_update(const std::string& guard, const Record& record,
                           std::vector<std::string>* notices, std::string* error) {
  if (is_begun_record(record.guards)) return true;
  UpdateLock record_directory;
  if (!record_directory.TryAcquire({record.guards})) return record_directory.ok(error);
  if (fp::exists(record.guards)) {
    Record main;
    RecordText kind;
    if (!load_record(record.guards, &main, &kind, error)) return false;
    if (kind == RecordText::kMoved) {
      *error = cannot_finish(record.guards, moved_reason(main));
      return false;
    }
    if (!guard_leads_to_record(guard, record, main, kind, error)) return false;
    if (kind == RecordText::kWhole) return finish_recorded_update(record.guards, notices, error);
  }
  std::string reason;
  if (!fp::remove_file(guard, &reason)) {
    *error = "cannot remove the stale guard of an update: " + reason;
    return false;
  }
  return true;
}

// Finishes the update recorded at `record_path`, if it is one and is not
// done: renames go forward; grown files of an update that has no rename
// yet are cut back.
bool finish_recorded_update(const std::string& record_path, std::vector<std::string>* notices,
                            std::string* error) {
  if (is_begun_record(record_path)) return true;
  Record record;
  RecordText kind;
  if (!load_record(record_path, &record, &kind, error)) return false;
  if (kind == RecordText::kNotARecord) return true;
  if (kind == RecordText::kMoved) {
    *error = cannot_finish(record_path, moved_reason(record));
    return false;
  }
  if (kind == RecordText::kDamaged) {
    *error = cannot_finish(record_path, "the record is damaged");
    return false;
  }
  if (!record.guards.empty()) return finish_guarded_update(record_path, record, notices, error);
  const bool forward = !record.steps.empty();
  const bool was_done = forward && all_done(record.steps);
  // Until its record goes, an interrupted settling leaves that update to
  // the next run; then this run has changed nothing yet.
  fp::note_interrupted(fp::Interrupted::kUpdateRecorded, record_path);
  std::string reason;
  if (!grown_files_whole(record, forward, &reason) ||
      !(forward ? roll_forward(record.steps, &reason) : cut_back(record, &reason))) {
    *error = cannot_finish(record_path, reason);
    return false;
  }
  {
    // The record's removal and what a signal says the run leaves go
    // together, so that the line never names a record that is gone.
    const fp::CleanupSignalsHeld held;
    if (!fp::remove_file(record_path, &reason)) {
      *error = "cannot finish the interrupted update recorded in '" + record_path +
               "': cannot remove " + reason;
      return false;
    }
    fp::note_interrupted(fp::Interrupted::kNothingChanged);
  }
  remove_guards(record, record_path);
  if (!forward) {
    notices->push_back("removed what an interrupted run had appended to " +
                       name_outputs(record));
  } else if (!was_done) {
    notices->push_back("finished an interrupted update of " + name_outputs(record) +
                       " left by an earlier run");
  }
  return true;
}

// The names "NAME.commit" (records and guards, or files of that name) in
// the directories of `paths`.
bool records_in_directories(const std::vector<std::string>& paths,
                            std::vector<std::string>* records, std::string* error) {
  std::set<std::string> dirs;
  for (const std::string& path : paths) dirs.insert(directory_of(path));
  for (const std::string& dir : dirs) {
    std::vector<std::string> names;
    std::string reason;
    if (!fp::list_directory(dir, &names, &reason)) {
      *error = "cannot look for interrupted updates in " + reason;
      return false;
    }
    for (const std::string& name : names) {
      if (!ends_with(name, kRecordSuffix)) continue;
      records->push_back(dir == "." ? name : join_path(dir, name));
    }
  }
  return true;
}

// Finishes every update recorded (or guarded) in the directories of
// `paths`, so that no temporary that a record still needs is taken for
// abandoned. A directory that cannot be listed fails the run: what it
// holds cannot be told.
bool finish_updates_in_directories(const std::vector<std::string>& paths,
                                   std::vector<std::string>* notices, std::string* error) {
  std::vector<std::string> records;
  if (!records_in_directories(paths, &records, error)) return false;
  for (const std::string& record : records) {
    if (!finish_recorded_update(record, notices, error)) return false;
  }
  return true;
}

// Reads the file at `path` as a guard: true with the record it points to
// in *record where that is another run's record and still there, an
// update the settling leaves to the run at work in the record's directory.
// False where it is no such guard; *unread tells a file that could not be
// read.
bool guards_live_update(const std::string& path, std::string* record, bool* unread) {
  Record guard;
  RecordText kind;
  std::string ignored;
  *unread = !load_record(path, &guard, &kind, &ignored);
  if (*unread || kind != RecordText::kWhole || guard.guards.empty() ||
      !fp::exists(guard.guards) || is_begun_record(guard.guards)) {
    return false;
  }
  *record = guard.guards;
  return true;
}

// True when one of `names`, the entries of `dir`, is a guard of another
// run's update that is still to be finished, which may need temporaries
// of `dir`; a guard that cannot be read counts too.
bool guards_an_update_of_another_run(const std::string& dir,
                                     const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!ends_with(name, kRecordSuffix)) continue;
    std::string record;
    bool unread = false;
    if (guards_live_update(dir == "." ? name : join_path(dir, name), &record, &unread) ||
        unread) {
      return true;
    }
  }
  return false;
}

// Removes the temporaries beside `path` whose runs have ended:
// "NAME.tmp-XXXXXX" (outputs and staged backups) and
// "NAME.commit.tmp-XXXXXX" (records being written). The run's own files
// (`own`, by identity) and inputs stay, whether or not their locks hold;
// so does every temporary of a directory where an update of another run
// is still guarded, since it may be that update's.
void remove_abandoned_temporaries(const std::string& path, const std::vector<std::string>& inputs,
                                  const std::set<std::string>& own) {
  const std::string dir = directory_of(path);
  const std::string base = base_name(path);
  if (base.empty()) return;
  std::vector<std::string> names;
  std::string ignored;
  if (!fp::list_directory(dir, &names, &ignored)) return;  // nothing is removed
  if (guards_an_update_of_another_run(dir, names)) return;
  for (const std::string& name : names) {
    if (!names_temporary(name, base, ".tmp-") &&
        !names_temporary(name, base, std::string(kRecordSuffix) + ".tmp-")) {
      continue;
    }
    const std::string temporary = dir == "." ? name : join_path(dir, name);
    // The run's own first: one call, where asking each input costs several.
    if (own.count(fp::file_identity(temporary)) != 0) continue;
    const bool is_input = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
      return same_path(input, temporary);
    });
    if (is_input) continue;
    if (fp::temporary_is_abandoned(temporary)) fp::remove_file(temporary, nullptr);
  }
}

// Why the whole record `record` (at `path`) cannot be finished; false
// when it can.
bool unfinishable(const Record& record, const std::string& path, std::string* error) {
  const bool forward = !record.steps.empty();
  std::string reason;
  if (!grown_files_whole(record, forward, &reason) ||
      (!forward && !cuttable_back(record, &reason))) {
    *error = cannot_finish(path, reason);
    return true;
  }
  for (const Step& step : record.steps) {
    if (state_of(step, &reason) == StepState::kLost) {
      *error = cannot_finish(path, reason);
      return true;
    }
  }
  return false;
}

// The error of a dry run (or a reader) that meets the record at `path`;
// false when that record asks nothing of it. *pending names the record of
// an update that is only pending, and stays empty for one that cannot be
// finished either. `guard`: the guard at `guard_path` that points to
// `path`, if any.
bool pending_update_error(const std::string& path, std::string* error, std::string* pending,
                          const Record* guard = nullptr, const std::string& guard_path = "") {
  Record record;
  RecordText kind;
  pending->clear();
  if (!load_record(path, &record, &kind, error)) return true;
  if (guard && !guard_leads_to_record(guard_path, *guard, record, kind, error)) return true;
  if (kind == RecordText::kNotARecord || is_begun_record(path)) return false;
  if (kind == RecordText::kMoved) {
    *error = cannot_finish(path, moved_reason(record));
    return true;
  }
  if (kind == RecordText::kDamaged) {
    *error = cannot_finish(path, "the record is damaged");
    return true;
  }
  if (!record.guards.empty()) {
    // A guard whose record's directory another run holds is that run's,
    // still at work, not an interrupted update.
    UpdateLock record_directory;
    if (!record_directory.TryAcquire({record.guards})) return !record_directory.ok(error);
    return fp::exists(record.guards) &&
           pending_update_error(record.guards, error, pending, &record, path);
  }
  if (unfinishable(record, path, error)) return true;
  if (!is_pending(record)) return false;
  *pending = path;
  *error = "an interrupted update of " + name_outputs(record) +
           " left by an earlier run is pending ('" + path +
           "'); the next run that writes these files finishes it";
  return true;
}

// settle_pending_updates() with kReportOnly; *pending names the record of
// an update that is only pending, as pending_update_error() says.
bool report_pending_updates(const std::vector<std::string>& paths, std::string* pending,
                            std::string* error) {
  pending->clear();
  const UpdateLock lock(paths);
  if (!lock.ok(error)) return false;
  for (const std::string& record : record_candidates(paths)) {
    if (fp::exists(record) && pending_update_error(record, error, pending)) return false;
  }
  return true;
}

}  // namespace

bool settle_pending_updates(const std::vector<std::string>& paths, PendingAction action,
                            std::vector<std::string>* notices, std::string* error) {
  if (action == PendingAction::kReportOnly) {
    std::string pending;
    return report_pending_updates(paths, &pending, error);
  }
  const UpdateLock lock(paths);
  if (!lock.ok(error)) return false;
  for (const std::string& record : record_candidates(paths)) {
    if (fp::exists(record) && !finish_recorded_update(record, notices, error)) return false;
  }
  return true;
}

bool settle_updates_in_directories(const std::vector<std::string>& paths, PendingAction action,
                                   std::vector<std::string>* notices, std::string* error) {
  const UpdateLock lock(paths);
  if (!lock.ok(error)) return false;
  if (action == PendingAction::kFinish) return finish_updates_in_directories(paths, notices, error);
  std::vector<std::string> records;
  if (!records_in_directories(paths, &records, error)) return false;
  std::string pending;
  for (const std::string& record : records) {
    if (pending_update_error(record, error, &pending)) return false;
  }
  return true;
}

bool check_no_pending_update(const std::vector<std::string>& paths, std::string* error) {
  std::string pending;
  if (report_pending_updates(paths, &pending, error)) return true;
  if (!pending.empty()) {
    *error = "an interrupted update of this pair is pending, recorded in '" + pending +
             "'; the next idxmerge run that writes the pair settles it";
  }
  return false;
}

bool has_pending_update(const std::vector<std::string>& paths) {
  std::vector<std::string> notices;
  std::string error;
  return !settle_pending_updates(paths, PendingAction::kReportOnly, &notices, &error);
}

std::string record_of_live_guard(const std::string& guard) {
  std::string record;
  bool unread = false;
  return guards_live_update(guard, &record, &unread) ? record : std::string();
}

bool record_name_is_free(const std::string& first_output, std::string* error) {
  const std::string record = record_path_of(first_output);
  if (!fp::exists(record)) return true;
  // A record of an earlier run is settled, or reported, as such: only a
  // file that is not one keeps the commit from its name. (A dry run leaves
  // a finished record that could not be removed where it is.)
  Record earlier;
  RecordText kind;
  std::string ignored;
  if (load_record(record, &earlier, &kind, &ignored) && kind != RecordText::kNotARecord) {
    return true;
  }
  *error = "cannot update '" + first_output + "': '" + record +
           "', the name of its update record, is taken by a file that is not one; nothing "
           "was changed";
  return false;
}


bool settle_ended_runs(const std::vector<std::string>& names, const std::vector<std::string>& files,
                       const std::vector<std::string>& inputs, const std::set<std::string>& own,
                       std::string* error) {
  std::vector<std::string> notices;
  const bool settled = settle_pending_updates(names, PendingAction::kFinish, &notices, error) &&
                       finish_updates_in_directories(files, &notices, error);
  for (const std::string& notice : notices) write_message(notice);
  if (!settled) return false;
  for (const std::string& file : files) remove_abandoned_temporaries(file, inputs, own);
  return true;
}

void note_begun_record(const std::string& identity) { begun_records().insert(identity); }

bool forget_begun_record(const std::string& identity) {
  return begun_records().erase(identity) != 0;
}

bool is_begun_record(const std::string& path) {
  const std::string identity = fp::file_identity(path);
  return !identity.empty() && begun_records().count(identity) != 0;
}
