#include "run_steps.h"

#include <cstdint>

#include "cli.h"
#include "console.h"
#include "index_record.h"
#include "plan.h"
#include "undo.h"
#include "undo_steps.h"

namespace {

// Warns of the id lines that change nothing, now that the size of the
// destination index is known: the first few of the messages about lines,
// then a count, like the configuration's own.
void report_idle_id_lines(const std::string& config_path, const Config& config,
                          const InputFile& dstidx, Findings* findings) {
  const std::uint64_t records = dstidx.size() / kIndexRecordSize;
  for (const IdLine& line : config.id_lines) {
    if (!changes_nothing_for_some_id(line, records)) continue;
    findings->LineWarning(line.line_number,
                          findings->ShowsLineMessages()
                              ? idle_id_line_warning(config_path, line, config.line_of_id, records)
                              : std::string());
  }
  findings->EndOfIdleIdLines(config_path);
}

// Tells of each fault that the base check found: a refusal, or with --force
// a warning. True when the run goes on.
bool report_base_check(const BaseCheck& check, bool force) {
  for (const std::string& fault : check.faults) {
    fail(force ? "warning: " + fault + "; applied anyway (--force)" : fault);
  }
  return check.outcome != BaseOutcome::kRefused || force;
}

// A patch named alone whose destination pair did not open: its DSTIDX and
// DSTMUL lines lead from the working directory, and the ways that find
// the pair it patches are shown.
void hint_patch_named_alone(const Options& options, const OpenRun& run) {
  const Config& config = run.config;
  if (options.has_destination || !run.base.present ||
      (is_regular_file(config.didxfile) && is_regular_file(config.dmulfile))) {
    return;
  }
  fail(options.config_path + " is a patch; run it in the directory of the pair it patches, or "
       "name that pair after it: idxmerge " + options.config_path + " DSTIDX DSTMUL");
}

// Reads the configuration and a patch's base, and checks the base's lines,
// before any input is opened: an unreadable base may also leave the patch's
// own files unnamed. False once told why the run stops.
bool read_configuration(const Options& options, OpenRun* run) {
  const std::string& config_path = options.config_path;
  std::string error;
  ConfigReport report(config_path, &run->findings);
  const bool read = parse_file_and_base(config_path, &run->config, &run->base, &report, &error);
  run->findings.EndOfLines(config_path);
  if (!read) {
    fail(error);
    return false;
  }
  if (options.has_destination) {
    run->config.didxfile = options.dstidx;
    run->config.dmulfile = options.dstmul;
  }
  // A dry run shows nothing but standard output: with its reader gone, it
  // stops here, as at its plan.
  if (options.dry_run && stdout_reader_gone()) end_for_reader_gone();
  if (run->config.tilemap.empty()) {
    fail(config_path + ": no id line maps an id; nothing to merge");
    return false;
  }
  return report_base_check(check_base_lines(config_path, run->base, run->config.tilemap),
                           options.force);
}

// A patch's own files where they may lie, as names to lock and settle.
std::vector<std::string> patch_file_names(const Options& options, const PatchBase& base) {
  std::vector<std::string> names;
  for (const PatchFiles& place : patch_file_places(options.config_path, base)) {
    names.push_back(place.index);
    names.push_back(place.data);
  }
  return names;
}

// Takes the locks of the directories of `files` at once, in the one order
// every run shares, and with --undo that of DIR as its name leads once
// they are held. DIR may have been removed meanwhile by the run that made
// it, which removes it only while no other run holds it (and may have
// been made again by a third): where the lock does not hold it, a run makes
// it where it is not there (then as its own; a dry run makes none) and
// takes its lock without waiting, or else lets go of every lock and takes
// them all again, so that no run works in a removed directory, nor waits
// for another for ever. False once told why the run stops.
bool lock_run_directories(const Options& options, const std::vector<std::string>& files,
                          OpenRun* run) {
  run->lock.Acquire(files);
  for (;;) {
    std::string error;
    if (!run->lock.ok(&error)) {
      fail(error);
      return false;
    }
    if (!options.undo || run->lock.Holds(options.undo_dir)) return true;
    if (!name_exists(options.undo_dir)) {
      if (options.dry_run) return true;
      if (!make_undo_directory(options.undo_dir, &run->undo_dir, &error)) {
        fail(error);
        return false;
      }
      if (run->lock.TryAcquire(undo_files_of_run(options)) || !run->lock.ok(&error)) continue;
    } else if (!check_undo_directory(options.undo_dir, &error)) {
      fail(error);
      return false;
    }
    run->lock.Release();
    run->lock.Acquire(files);
  }
}

// Locks every directory the run reads or writes at once, from before the
// inputs are read to the end of the commit (runs take turns), settles what
// an earlier run left beside a patch's own files, chooses the source pair,
// settles what was left beside the inputs, and opens them. False once told
// why the run stops.
bool lock_and_open_inputs(const Options& options, OpenRun* run) {
  const Config& config = run->config;
  const std::vector<std::string> patch_files = patch_file_names(options, run->base);
  std::vector<std::string> files =
      files_of_run(options.placement, config.didxfile, config.dmulfile, run->input_paths());
  for (const std::string& file : patch_files) files.push_back(file);
  for (const std::string& file : undo_files_of_run(options)) files.push_back(file);
  if (!lock_run_directories(options, files, run)) return false;
  // Findings so far do not stop the run yet: it reads on, changing nothing,
  // to tell every one. An undo's files, which its interrupted update may
  // still have to put in place, are settled before they are looked at.
  const PendingAction action = pending_action(options, run->findings);
  if (!settle(action, patch_files)) return false;
  choose_patch_source(options.config_path, run->base, run->config.tilemap, &run->config);
  if (!settle(action, run->input_paths())) return false;
  if (!open_inputs(options.config_path, run->inputs, 4)) {
    hint_patch_named_alone(options, *run);
    return false;
  }
  return true;
}

// A patch for a pair of another record count is refused before anything
// else the inputs show, which would follow from it (the ids beyond the
// end, a partial record). With --force the base check tells it later, as
// a warning. False once told.
bool check_record_count(const Options& options, const OpenRun& run) {
  const std::string fault =
      record_count_fault(options.config_path, run.base, run.dstidx, run.config);
  if (fault.empty() || options.force) return true;
  fail(fault);
  return false;
}

// What the open inputs show that a run may go on with: id lines that
// change nothing and a partial record at the end of DSTIDX.
void report_input_findings(const Options& options, OpenRun* run) {
  report_idle_id_lines(options.config_path, run->config, run->dstidx, &run->findings);
  report_partial_record("DSTIDX", run->dstidx, "ignored", &run->findings);
}

// Checks a patch's base against the open inputs, keeping its plan line and
// whether the destination already holds it. False once told that the patch
// is refused.
bool check_base(const Options& options, OpenRun* run) {
  const BaseCheck check =
      check_patch_base(options.config_path, run->base, run->config.tilemap, run->in, run->config);
  if (!report_base_check(check, options.force)) return false;
  run->applied = check.outcome == BaseOutcome::kAlreadyApplied;
  run->base_line = format_base_outcome(check, options.force);
  return true;
}

// A patch the pair to be written in place already holds: nothing to write,
// but settled as every run is (a guard or record an earlier run left goes).
int leave_applied_pair(const Options& options, OpenRun* run) {
  const int settled = settle_outputs_unless_stopped(options, run->outputs, &run->findings);
  if (settled != kExitOk) return settled;
  return print_requested(
      (options.dry_run ? run->base_line : already_applied_message(run->config, true)) +
      (options.undo ? no_undo_line() : ""));
}

}  // namespace

PendingAction pending_action(const Options& options, const Findings& findings) {
  return options.dry_run || findings.WillStopTheRun() ? PendingAction::kReportOnly
                                                      : PendingAction::kFinish;
}

namespace {

template <typename Settle>
bool settle_and_tell(Settle settle_updates) {
  std::vector<std::string> notices;
  std::string error;
  const bool settled = settle_updates(&notices, &error);
  for (const std::string& notice : notices) fail(notice);
  if (!settled) fail(error);
  return settled;
}

}  // namespace

bool settle(PendingAction action, const std::vector<std::string>& paths) {
  return settle_and_tell([&](std::vector<std::string>* notices, std::string* error) {
    return settle_pending_updates(paths, action, notices, error);
  });
}

bool settle_directories(PendingAction action, const std::vector<std::string>& paths) {
  return settle_and_tell([&](std::vector<std::string>* notices, std::string* error) {
    return settle_updates_in_directories(paths, action, notices, error);
  });
}

void report_partial_record(const char* key, const InputFile& index, const char* fate,
                           Findings* findings) {
  const std::uint64_t trailing = index.size() % kIndexRecordSize;
  if (trailing > 0) {
    findings->Warning(std::string(key) + " '" + index.path() + "' ends in " +
                      std::to_string(trailing) + " bytes that are not a whole record; they were " +
                      fate);
  }
}

bool check_output_dir(const Options& options) {
  std::string error;
  if (options.placement.has_output_dir &&
      !check_directory(options.placement.output_dir, &error)) {
    fail("output directory " + error);
    return false;
  }
  if (options.undo && !check_undo_directory(options.undo_dir, &error)) {
    fail(error);
    return false;
  }
  return true;
}

std::vector<std::string> undo_files_of_run(const Options& options) {
  if (!options.undo) return {};
  const UndoFiles files = undo_files(options.undo_dir);
  return {files.index, files.data, files.config};
}

int choose_checked_outputs(const Options& options, const std::string& didxfile,
                           const std::string& dmulfile, const InputFile& dstidx,
                           const InputFile& dstmul, const std::vector<std::string>& inputs,
                           OutputPaths* outputs) {
  std::string error;
  const int chosen = choose_outputs(options.placement, didxfile, dmulfile, dstidx, dstmul, inputs,
                                    options.config_path, outputs, &error);
  if (chosen != kExitOk) {
    fail(error);
    return chosen;
  }
  for (const std::string& name : {outputs->index, outputs->data}) {
    if (is_directory(name)) {
      fail("cannot create output '" + name + "': a directory has that name");
      return kExitFailure;
    }
  }
  return kExitOk;
}

int settle_outputs_unless_stopped(const Options& options, const OutputPaths& outputs,
                                  Findings* findings) {
  if (findings->StopsTheRun()) return kExitFailure;
  std::vector<std::string> files = {outputs.index, outputs.data, outputs.index_backup,
                                    outputs.data_backup};
  for (const std::string& file : undo_files_of_run(options)) files.push_back(file);
  if (!settle(pending_action(options, *findings), files)) return kExitFailure;
  std::string error;
  if (!record_name_is_free(outputs.index, &error)) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

std::vector<std::string> OpenRun::input_paths() const {
  return {config.bidxfile, config.bmulfile, config.didxfile, config.dmulfile};
}

std::vector<std::string> OpenRun::files_read() const {
  return {config.bidxfile, config.bmulfile, config.didxfile, config.dmulfile, config_path};
}

void OpenRun::close_inputs() {
  for (const NamedInput& input : inputs) input.file->Close();
}

namespace {

// A configuration that is not there may be an undo that an interrupted
// update has still to put in place (its patch.cfg goes last): a run that
// may finish updates finishes those of its directory first. Whatever stops
// that is not the run's to report: the configuration's own error follows.
void settle_missing_configuration(const Options& options, const Findings& findings) {
  const std::string& path = options.config_path;
  if (name_exists(path) || !is_directory(directory_of(path)) ||
      pending_action(options, findings) != PendingAction::kFinish) {
    return;
  }
  std::vector<std::string> notices;
  std::string ignored;
  settle_updates_in_directories({path}, PendingAction::kFinish, &notices, &ignored);
  for (const std::string& notice : notices) fail(notice);
}

}  // namespace

int open_run(const Options& options, OpenRun* run) {
  run->config_path = options.config_path;
  if (!check_output_dir(options)) return kExitFailure;
  settle_missing_configuration(options, run->findings);
  if (!read_configuration(options, run) || !check_undo_directory_free(options, *run) ||
      !lock_and_open_inputs(options, run)) {
    return kExitFailure;
  }
  // Before the base check: DSTIDX and DSTMUL naming one file are refused
  // whatever the patch finds in them.
  const int chosen = choose_checked_outputs(options, run->config.didxfile, run->config.dmulfile,
                                            run->dstidx, run->dstmul, run->input_paths(),
                                            &run->outputs);
  if (chosen != kExitOk) return chosen;
  if (!check_record_count(options, *run)) return kExitFailure;
  report_input_findings(options, run);
  if (!check_base(options, run)) return kExitFailure;
  if (run->applied && options.placement.in_place && !options.force) {
    return leave_applied_pair(options, run);
  }
  return kRunGoesOn;
}
