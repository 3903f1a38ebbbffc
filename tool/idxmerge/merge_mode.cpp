/*
 * Merges source records into a copy of the destination pair and puts the result in place as one
 * update. run_merge_mode opens the inputs, settles the outputs and plans the undo, all before
 * anything is written; a dry run leaves at that point with the plan printed. Otherwise
 * merge_and_commit fills temporaries, the undo's among them, and commits them together. OpenRun
 * carries the inputs, the map and the output paths through these steps, and MergeSummary brings
 * the counts back for the final report.
 */
#include "merge_mode.h"

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "commit.h"
#include "console.h"
#include "file_io.h"
#include "index_record.h"
#include "merge.h"
#include "patch_base.h"
#include "plan.h"
#include "progress.h"
#include "run_steps.h"
#include "undo_steps.h"

namespace {

// Writes the merge (and its undo) to temporaries beside the outputs and
// commits them; the inputs are closed first, since Windows cannot replace
// an open file.
int merge_and_commit(const Options& options, OpenRun* run, const RunUndo& undo,
                     MergeSummary* summary) {
  std::string error;
  OutputFile idx, mul;
  UndoOutputs undo_outputs;
  if (!idx.Create(run->outputs.index, &error) || !mul.Create(run->outputs.data, &error) ||
      !undo_outputs.Create(undo, &error)) {
    fail(error);
    return kExitFailure;
  }
  write_stdout("Copying file\n");
  // Reads the replaced records from DSTMUL, so it has to come before close_inputs().
  if (!undo_outputs.Write(undo, &run->dstmul, options.sync, &error)) {
    fail(error);
    return kExitFailure;
  }

  Progress progress(options.progress, stderr_is_terminal());
  const MergeProgress report = [&progress](std::uint64_t done, std::uint64_t total,
                                           std::uint64_t bytes) {
    progress.Update(done, total, bytes);
  };
  // Each step runs only if the one before it succeeded, so error holds the first failure. The
  // flush comes before Close(), while the files are still open.
  const bool written = copyart(run->map, run->in, &idx, &mul, CopyMethod::kFastest,
                               summary, &error, report) &&
                       (!options.sync || (idx.Sync(&error) && mul.Sync(&error))) &&
                       idx.Close(&error) && mul.Close(&error);
  // Called after a failed copy too, so that the progress display is ended before fail() prints.
  // The division leaves a partial record at the end of DSTIDX out of the total.
  progress.Finish(summary->records, run->dstidx.size() / kIndexRecordSize,
                  summary->data_bytes + summary->records * kIndexRecordSize);
  if (!written) {
    fail(error);
    return kExitFailure;
  }
  run->close_inputs();
  CommitOptions commit;
  commit.backups = {run->outputs.index_backup, run->outputs.data_backup};
  commit.sync = options.sync;
  commit.inputs = run->files_read();
  undo_outputs.ProtectIn(&commit);
  // The undo joins the pair in one commit.
  std::vector<OutputFile*> committed = {&idx, &mul};
  undo_outputs.AddTo(&committed);
  std::string notice;
  if (!commit_outputs(committed, commit, &error, &notice)) {
    fail(error);
    return kExitFailure;
  }
  // The commit has succeeded by now: the notice is shown, and the status stays kExitOk.
  if (!notice.empty()) fail(notice);
  return kExitOk;
}

// The dry run: the outputs probed and every bound checked, then the plan.
int print_merge_plan(const OpenRun& run, const RunUndo& undo) {
  std::string error;
  MergeSummary summary;
  // check_merge fills the summary that the plan is printed from, without any output file being
  // handed to it.
  if (!probe_outputs(run.outputs, &error) ||
      !check_merge(run.map, run.in, &summary, &error)) {
    fail(error);
    return kExitFailure;
  }
  return print_requested(run.base_lines + undo_line(undo) + format_plan(summary, run.plan_names()));
}

}  // namespace

int run_merge_mode(const Options& options) {
  OpenRun run(options.strict);
  const int opened = open_run(options, &run);
  if (opened != kRunGoesOn) return opened;
  const int settled = settle_outputs_unless_stopped(options, run.outputs, &run.findings);
  if (settled != kExitOk) return settled;
  RunUndo undo;
  const int planned = plan_checked_undo(options, run, ResultDigests::kReadNow, &undo);
  if (planned != kExitOk) return planned;
  // Leaves after the same checks as a real run and before the first write.
  if (options.dry_run) return print_merge_plan(run, undo);
  // Said before the outputs are written, as "Copying file" is: a standard
  // output that cannot take it does not stop a run that commits files.
  write_stdout(run.applied_lines());
  MergeSummary summary;
  const int status = merge_and_commit(options, &run, undo, &summary);
  if (status != kExitOk) return status;
  report_finished_run(options, run.base_lines, undo, format_plan(summary, run.plan_names()),
                      "merge");
  return kExitOk;
}
