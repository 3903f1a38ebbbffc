#include "append_mode.h"

#include <string>
#include <vector>

#include "append.h"
#include "cli.h"
#include "commit.h"
#include "console.h"
#include "file_io.h"
#include "plan.h"
#include "run_steps.h"
#include "undo_steps.h"

namespace {

// Known from the plan, before a byte is appended, so that --strict can
// refuse it with nothing written.
void report_unused_bytes(const OpenRun& run, const AppendPlan& plan, Findings* findings) {
  const std::string warning =
      unused_bytes_warning(run.dmulfile, plan.summary.data_bytes, plan.used_bytes);
  if (!warning.empty()) findings->Warning(warning);
}

// Keeps the earlier data file under its backup name before the append
// grows it: a clone where the file system makes them, otherwise a copy
// (never a second name of the file, which would grow with it).
bool back_up_data(const Options& options, const InputFile& dstmul, const std::string& backup,
                  OutputFile* out, std::string* error) {
  return out->Create(backup, error) && clone_or_copy(dstmul, out, error) &&
         (!options.sync || out->Sync(error)) && out->Close(error);
}

// A run that fails before its commit: the message, and DSTMUL cut back to
// its earlier length.
int abort_append(PendingAppend* pending, const std::string& error) {
  fail(error);
  std::string reason;
  if (!pending->Abort(&reason)) fail(reason);
  return kExitFailure;
}

// Appends the data (flushed with --sync) and writes the new index. With an
// undo the data passes through this process, which digests what the result
// holds for patch.cfg, written last.
bool append_and_write_index(const Options& options, OpenRun* run, const AppendPlan& plan,
                            RunUndo* undo, UndoOutputs* undo_outputs, AppendFile* mul,
                            OutputFile* idx, std::string* error) {
  bool moved = false;
  if (undo->writes()) {
    AppendedResultDigester digester(plan, run->in, &undo->plan);
    moved = append_data(plan, run->in, mul, &digester, error) && digester.Finish(error);
  } else {
    moved = append_data(plan, run->in, mul, nullptr, error);
  }
  return moved && (!options.sync || mul->Sync(error)) && mul->Close(error) &&
         undo_outputs->WriteConfig(*undo, options.sync, error) &&
         write_appended_index(run->map, run->in, plan, idx, error) &&
         (!options.sync || idx->Sync(error)) && idx->Close(error);
}

// Patches the destination pair in place, as `plan` says, `mul` being DSTMUL
// opened for the append: the replaced records' data goes to the end of
// DSTMUL, the new index to a temporary beside DSTIDX, which the commit puts
// in place. Until then the earlier index describes the pair.
int append_and_commit(const Options& options, OpenRun* run, const AppendPlan& plan,
                      RunUndo* undo, AppendFile* mul) {
  std::string error;
  const OutputPaths& outputs = run->outputs;
  OutputFile idx, data_backup;
  UndoOutputs undo_outputs;
  std::vector<OutputFile*> committed = {&idx};
  const bool keeps_data = !outputs.data_backup.empty();
  if (!idx.Create(outputs.index, &error) ||
      (keeps_data &&
       !back_up_data(options, run->dstmul, outputs.data_backup, &data_backup, &error)) ||
      !undo_outputs.Create(*undo, &error)) {
    fail(error);
    return kExitFailure;
  }
  if (keeps_data) committed.push_back(&data_backup);
  undo_outputs.AddTo(&committed);
  write_stdout("Copying file\n");
  // Before a byte is appended: the undo holds DSTMUL's replaced data.
  if (!undo_outputs.WriteData(*undo, &run->dstmul, options.sync, &error)) {
    fail(error);
    return kExitFailure;
  }

  // The record that Begin() writes holds the digests of the bytes to come.
  std::vector<AppendedPiece> pieces;
  PendingAppend pending;
  if (!digest_appended_pieces(plan, run->in, &pieces, &error) ||
      !pending.Begin(outputs.index, {{mul, pieces}}, options.sync, &error)) {
    fail(error);
    return kExitFailure;
  }
  if (!append_and_write_index(options, run, plan, undo, &undo_outputs, mul, &idx, &error)) {
    return abort_append(&pending, error);
  }
  run->close_inputs();
  CommitOptions commit;
  commit.backups = {outputs.index_backup};
  commit.sync = options.sync;
  commit.inputs = run->files_read();
  undo_outputs.ProtectIn(&commit);
  commit.append = &pending;
  std::string notice;
  if (!commit_outputs(committed, commit, &error, &notice)) {
    // A recorded update goes forward: the appended bytes are the new index's.
    if (!has_pending_update({outputs.index})) return abort_append(&pending, error);
    pending.MarkCommitted();
    fail(error);
    return kExitFailure;
  }
  pending.MarkCommitted();
  if (!notice.empty()) fail(notice);
  return kExitOk;
}

// The dry run, once DSTMUL has opened for the append: the outputs probed,
// then the plan.
int print_append_plan(const OpenRun& run, const std::string& plan_text, AppendFile* mul) {
  std::string error;
  if (!mul->Close(&error) || !probe_outputs(run.outputs, &error)) {
    fail(error);
    return kExitFailure;
  }
  return print_requested(plan_text);
}

// The append and its dry run meet every check in the same order: the plan
// (every bound), its unused-bytes warning, --strict, and DSTMUL opened for
// the append (refused with other names), all before the first write and
// before "Copying file"; with --undo, the undo planned and checked after the
// settling. A plan that changes no record appends nothing, so DSTMUL is not
// opened for it: a file that cannot be written is already applied as well.
// kExitOk with *plan and *undo made and *mul open where the plan appends,
// or the exit status.
int plan_checked_append(const Options& options, OpenRun* run, AppendPlan* plan, RunUndo* undo,
                        AppendFile* mul) {
  std::string error;
  if (!plan_append(run->map, run->in, plan, &error)) {
    fail(error);
    return kExitFailure;
  }
  report_unused_bytes(*run, *plan, &run->findings);
  const int settled = settle_outputs_unless_stopped(options, run->outputs, &run->findings);
  if (settled != kExitOk) return settled;
  const int undo_planned = plan_checked_undo(options, *run, ResultDigests::kFromTheAppend, undo);
  if (undo_planned != kExitOk) return undo_planned;
  if (plan->changes_nothing()) return kExitOk;
  if (!mul->Open(run->outputs.data, &error)) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int run_append_mode(const Options& options) {
  OpenRun run(options.strict);
  const int opened = open_run(options, &run);
  if (opened != kRunGoesOn) return opened;
  AppendPlan plan;
  RunUndo undo;
  AppendFile mul;
  const int planned = plan_checked_append(options, &run, &plan, &undo, &mul);
  if (planned != kExitOk) return planned;
  if (options.dry_run) {
    return print_append_plan(
        run, run.base_lines + undo_line(undo) + format_plan(plan.summary, run.plan_names()), &mul);
  }
  if (plan.changes_nothing()) {
    // Both files stay as they are, as for a patch already applied; the
    // lines are said whatever becomes of standard output.
    write_stdout(run.nothing_written_lines());
    report_finished_run(options, run.base_lines, undo,
                        format_plan(plan.summary, run.plan_names()), "append");
    return kExitOk;
  }
  // Said before the append, as "Copying file" is.
  write_stdout(run.applied_lines());
  const int status = append_and_commit(options, &run, plan, &undo, &mul);
  if (status != kExitOk) return status;
  report_finished_run(options, run.base_lines, undo, format_plan(plan.summary, run.plan_names()),
                      "append");
  return kExitOk;
}
