// Committing a run's outputs: any number of files, each written to a
// temporary beside its final name (OutputFile), put in place as one.
//
//   OutputFile idx, mul;            // created, written, closed
//   CommitOptions options;          // backups, --sync
//   if (!commit_outputs({&idx, &mul}, options, &error)) ...
//
// Before a run reads a pair or writes one, it settles what an earlier run
// may have left there:
//
//   settle_pending_updates({"d.idx", "d.mul"}, PendingAction::kFinish,
//                          &notices, &error);
//
// STUB: the crash-safe record, the locks and the recovery are not in yet;
// commit_outputs() renames the outputs one after the other.

#ifndef IDXMERGE_TOOL_COMMIT_H_
#define IDXMERGE_TOOL_COMMIT_H_

#include <string>
#include <vector>

#include "file_io.h"

struct CommitOptions {
  // For each output, where its earlier file is kept, if it had one; empty
  // (or missing): not kept. A file of that name is replaced.
  std::vector<std::string> backups;
  // Flush the record and the directories, so that the update survives a
  // power loss.
  bool sync = false;
  // Tests only: the commit stops as a killed process would, after this
  // many of its steps (-1: never).
  int crash_after_step = -1;
};

// Renames the closed `outputs` onto their final names, as one update.
bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error);

enum class PendingAction {
  kFinish,      // finish an interrupted update, and say so in *notices
  kReportOnly,  // change nothing; a pending update is a failure (dry runs)
};

// Finishes (or reports) an interrupted update that an earlier run left
// beside any of `paths`, and removes the temporaries of ended runs there.
// False with the reason in *error when one cannot be finished, or, with
// kReportOnly, when one is pending.
bool settle_pending_updates(const std::vector<std::string>& paths, PendingAction action,
                            std::vector<std::string>* notices, std::string* error);

// True when an interrupted update of a pair with one of `paths` is pending.
bool has_pending_update(const std::vector<std::string>& paths);

#endif  // IDXMERGE_TOOL_COMMIT_H_
