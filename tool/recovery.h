// Settling what an earlier run left: before a run reads a pair or writes
// one it finishes an interrupted update recorded beside those files (the
// renames a record still lists) or undoes an append that never reached its
// commit, and before a commit the temporaries of ended runs beside its
// files go. The record and the commit are described in commit.h.

#ifndef IDXMERGE_TOOL_RECOVERY_H_
#define IDXMERGE_TOOL_RECOVERY_H_

#include <set>
#include <string>
#include <vector>

enum class PendingAction {
  kFinish,      // finish an interrupted update, and say so in *notices
  kReportOnly,  // change nothing; a pending update is a failure (dry runs)
};

// Finishes (or reports) an interrupted update whose record stands beside
// any of `paths` (or beside the files they lead to, through links). False
// with the reason in *error when one cannot be finished, or, with
// kReportOnly, when one is pending. A file "NAME.commit" that is not an
// update record is no concern of this.
bool settle_pending_updates(const std::vector<std::string>& paths, PendingAction action,
                            std::vector<std::string>* notices, std::string* error);

// Settles every interrupted update recorded or guarded in the directories
// of `paths`, as settle_pending_updates does, whatever files it names: a
// run that must find names there free (an undo's) lets an update that
// would put files at them go first.
bool settle_updates_in_directories(const std::vector<std::string>& paths, PendingAction action,
                                   std::vector<std::string>* notices, std::string* error);

// True when an interrupted update of a pair with one of `paths` is pending.
bool has_pending_update(const std::vector<std::string>& paths);

// For a program that only reads the pair `paths`: false, with the line to
// say in *error, when an interrupted update of it is pending ("an
// interrupted update of this pair is pending, recorded in 'd.idx.commit';
// the next idxmerge run that writes the pair settles it") or cannot be
// finished (naming the record and why).
bool check_no_pending_update(const std::vector<std::string>& paths, std::string* error);

// False, with the commit's message, when the update record of a commit
// whose first output is `first_output` could not be written: a file that is
// not a record has its name ("FIRST.commit"). Asked once the run has
// settled what earlier runs left, before its first write, so that the run
// and its dry run refuse with nothing written.
bool record_name_is_free(const std::string& first_output, std::string* error);

// The record that the guard at `guard` points to, where the guard is
// another run's and its record still there: the settling leaves that
// update to the run at work in the record's directory. Empty otherwise.
std::string record_of_live_guard(const std::string& guard);

// --- For the commit (commit.cpp) ---------------------------------------------

// Under the commit's update locks: finishes the updates recorded beside
// `names` (the commit's final names) and in the directories of `files`
// (every file it touches), saying so on standard error, then removes the
// abandoned temporaries beside `files`: never `inputs`, nor the run's own
// files (`own`, by identity).
bool settle_ended_runs(const std::vector<std::string>& names, const std::vector<std::string>& files,
                       const std::vector<std::string>& inputs, const std::set<std::string>& own,
                       std::string* error);

// The records of this process's begun appends, by identity: this run's
// own, which no settling undoes, by whatever spelling of its path it is met
// ("./d.idx.commit", "d.idx.commit", through a link).
void note_begun_record(const std::string& identity);
// False when it was not noted (or was forgotten already).
bool forget_begun_record(const std::string& identity);
bool is_begun_record(const std::string& path);

#endif  // IDXMERGE_TOOL_RECOVERY_H_
