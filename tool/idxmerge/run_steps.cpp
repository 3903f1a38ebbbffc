#include "run_steps.h"

#include <cstdint>
#include <set>
#include <string>

#include "cli.h"
#include "console.h"
#include "fold.h"
#include "index_record.h"
#include "plan.h"
#include "undo.h"
#include "undo_steps.h"

namespace {

// Warns of the id lines that change nothing, now that the size of the
// destination index is known: the first few of the messages about lines,
// then a count, like the configuration's own.
void report_idle_id_lines(const RunConfig& run_config, const InputFile& dstidx,
                          Findings* findings) {
  const Config& config = run_config.config;
  const std::uint64_t records = dstidx.size() / kIndexRecordSize;
  std::vector<int> line_of_id;  // made when a line is told
  for (const IdLine& line : config.id_lines) {
    if (!changes_nothing_for_some_id(line, records)) continue;
    if (findings->ShowsLineMessages() && line_of_id.empty()) line_of_id = line_of_id_of(run_config);
    findings->LineWarning(line.line_number,
                          findings->ShowsLineMessages()
                              ? idle_id_line_warning(run_config.path, line, line_of_id, records)
                              : std::string());
  }
  findings->EndOfIdleIdLines(run_config.path);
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
void hint_patch_named_alone(const Options& options, const RunConfig& config) {
  if (options.has_destination || !config.base.present ||
      (is_regular_file(config.config.didxfile) && is_regular_file(config.config.dmulfile))) {
    return;
  }
  fail(config.path + " is a patch; run it in the directory of the pair it patches, or "
       "name that pair after it: idxmerge " + config.path + " DSTIDX DSTMUL");
}

// Reads one configuration and a patch's base, and checks the base's lines,
// before any input is opened: an unreadable base may also leave the patch's
// own files unnamed. False once told why the run stops.
bool read_configuration(const Options& options, const std::string& path, OpenRun* run,
                        RunConfig* config) {
  std::string error;
  ConfigReport report(path, &run->findings);
  const DestinationOperands destination{options.dstidx, options.dstmul};
  const bool read = read_run_config(path, options.has_destination ? &destination : nullptr,
                                    &report, config, &error);
  run->findings.EndOfLines(path);
  if (!read) {
    fail(error);
    return false;
  }
  // A dry run shows nothing but standard output: with its reader gone, it
  // stops here, as at its plan.
  if (options.dry_run && stdout_reader_gone()) end_for_reader_gone();
  if (config->config.tilemap.empty()) {
    fail(path + ": no id line maps an id; nothing to merge");
    return false;
  }
  return report_base_check(check_lines_and_keep_mapping(config), options.force);
}

// Every configuration, in the order given; each is told of in turn.
bool read_configurations(const Options& options, OpenRun* run) {
  run->configs.resize(options.configs.size());
  for (std::size_t k = 0; k < options.configs.size(); ++k) {
    if (!read_configuration(options, options.configs[k], run, &run->configs[k])) return false;
  }
  // The destination pair: the operands, or the one configuration's.
  run->didxfile = run->configs[0].config.didxfile;
  run->dmulfile = run->configs[0].config.dmulfile;
  return true;
}

// Descriptors a run keeps for what it opens after its inputs: the
// destination pair, the outputs and their locks, the undo's files, the
// append's data file and its backup, the commit's record.
constexpr std::size_t kDescriptorsAfterSources = 32;

// Opens each configuration's source pair, then the destination pair, each
// file tried whatever became of the others; false once every one that
// cannot be opened is told. Source pairs beyond the descriptors the run
// may hold are parked between their reads.
bool open_run_inputs(OpenRun* run) {
  std::string error;
  if (run->configs.size() > 1 &&
      !fit_inputs_to_descriptors(2 * run->configs.size(), kDescriptorsAfterSources, &error)) {
    fail(error);
    return false;
  }
  bool all_open = true;
  for (std::size_t k = 0; k < run->configs.size(); ++k) {
    const Config& config = run->configs[k].config;
    run->sources.emplace_back();
    run->sources.emplace_back();
    InputFile* index = &run->sources[run->sources.size() - 2];
    InputFile* data = &run->sources.back();
    const NamedInput pair[2] = {{"SRCIDX", "source index", &config.bidxfile, index},
                                {"SRCMUL", "source data file", &config.bmulfile, data}};
    all_open = open_inputs(run->configs[k].path, pair, 2) && all_open;
    index->AllowParking();
    data->AllowParking();
    run->in.sources.push_back(SourcePair{index, data});
  }
  const NamedInput destination[2] = {
      {"DSTIDX", "destination index", &run->didxfile, &run->dstidx},
      {"DSTMUL", "destination data file", &run->dmulfile, &run->dstmul}};
  all_open = open_inputs(run->configs[0].path, destination, 2) && all_open;
  run->in.dstidx = &run->dstidx;
  run->in.dstmul = &run->dstmul;
  return all_open;
}

// The patches' own files where they may lie, as names to lock and settle.
std::vector<std::string> patch_file_names(const OpenRun& run) {
  std::vector<std::string> names;
  for (const RunConfig& config : run.configs) {
    for (const PatchFiles& place : patch_file_places(config.path, config.base)) {
      names.push_back(place.index);
      names.push_back(place.data);
    }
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
// an earlier run left beside the patches' own files, chooses each source
// pair, settles what was left beside the inputs, and opens them. False
// once told why the run stops.
bool lock_and_open_inputs(const Options& options, OpenRun* run) {
  const std::vector<std::string> patch_files = patch_file_names(*run);
  std::vector<std::string> files =
      files_of_run(options.placement, run->didxfile, run->dmulfile, run->input_paths());
  for (const std::string& file : patch_files) files.push_back(file);
  for (const std::string& file : undo_files_of_run(options)) files.push_back(file);
  // The lock holds a descriptor on each directory for the whole run: with
  // them counted first, a limit too low for the run is told as such.
  std::string error;
  if (run->configs.size() > 1 &&
      !fit_inputs_to_descriptors(2 * run->configs.size(),
                                 kDescriptorsAfterSources + directories_to_lock_count(files),
                                 &error)) {
    fail(error);
    return false;
  }
  if (!lock_run_directories(options, files, run)) return false;
  // Findings so far do not stop the run yet: it reads on, changing nothing,
  // to tell every one. An undo's files, which its interrupted update may
  // still have to put in place, are settled before they are looked at.
  const PendingAction action = pending_action(options, run->findings);
  if (!settle(action, patch_files)) return false;
  for (RunConfig& config : run->configs) choose_run_source(&config);
  if (!settle(action, run->input_paths())) return false;
  if (!open_run_inputs(run)) {
    hint_patch_named_alone(options, run->configs[0]);
    return false;
  }
  return true;
}

// A patch for a pair of another record count is refused before anything
// else the inputs show, which would follow from it (the ids beyond the
// end, a partial record), the first such patch of the run alone. With
// --force the base check tells it later, as a warning. False once told.
bool check_record_counts(const Options& options, const OpenRun& run) {
  if (options.force) return true;
  const std::uint64_t records = run.dstidx.size() / kIndexRecordSize;
  for (const RunConfig& config : run.configs) {
    const std::string fault =
        record_count_fault(config.path, config.base, records, "DSTIDX '" + run.didxfile + "'");
    if (!fault.empty()) {
      fail(fault);
      return false;
    }
  }
  return true;
}

// What the open inputs show that a run may go on with: id lines that
// change nothing and a partial record at the end of DSTIDX.
void report_input_findings(OpenRun* run) {
  for (const RunConfig& config : run->configs) {
    report_idle_id_lines(config, run->dstidx, &run->findings);
  }
  report_partial_record("DSTIDX", run->dstidx, "ignored", &run->findings);
}

// The plan's line of a patch's base; with several configurations, naming it.
std::string base_line(const OpenRun& run, const RunConfig& config, const BaseCheck& check,
                      bool force) {
  const std::string line = format_base_outcome(check, force);
  if (run.configs.size() == 1 || line.empty()) return line;
  const std::string lead = "base: ";
  return lead + config.path + ": " + line.substr(lead.size());
}

// Folds the configurations into the run's one map, in order, checking each
// patch's base at its turn and telling its conflicts (findings, which
// --strict refuses). False once told that a patch is refused.
bool fold_configurations(const Options& options, OpenRun* run) {
  const PairLabels destination{"DSTIDX '" + run->didxfile + "'", "DSTMUL '" + run->dmulfile + "'"};
  RunFold fold(run->configs, run->in, destination);
  FoldRule rule;
  rule.force = options.force;
  // One configuration merges as it always did, a patch applied already too.
  rule.skip_applied = run->configs.size() > 1;
  std::string conflicts;
  std::set<std::string> told;
  run->applied = true;
  for (std::size_t k = 0; k < run->configs.size(); ++k) {
    const RunConfig& config = run->configs[k];
    const FoldStep step = fold.Apply(k, rule);
    if (!report_base_check(step.check, options.force)) return false;
    run->base_lines += base_line(*run, config, step.check, options.force);
    if (step.check.outcome == BaseOutcome::kAlreadyApplied) {
      if (!step.folded) run->skipped.push_back(k);
    } else {
      run->applied = false;
    }
    for (const Conflict& conflict : step.conflicts) {
      const std::string text =
          "conflict: " + conflict_message(config.path, run->configs[conflict.earlier].path,
                                          conflict.ids);
      // A configuration listed twice is in conflict in the same words with
      // each listing: told once.
      if (!told.insert(text).second) continue;
      run->findings.Warning(text);
      conflicts += text + "\n";
    }
  }
  run->base_lines += conflicts;
  run->map = fold.map();
  return true;
}

// Patches the pair to be written in place already holds, every one:
// nothing to write, but settled as every run is (a guard or record an
// earlier run left goes).
int leave_applied_pair(const Options& options, OpenRun* run) {
  const int settled = settle_outputs_unless_stopped(options, run->outputs, &run->findings);
  if (settled != kExitOk) return settled;
  return print_requested((options.dry_run ? run->base_lines : run->nothing_written_lines()) +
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
                           const std::vector<std::string>& config_paths, OutputPaths* outputs) {
  std::string error;
  const int chosen = choose_outputs(options.placement, didxfile, dmulfile, dstidx, dstmul, inputs,
                                    config_paths, outputs, &error);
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
  std::vector<std::string> paths;
  for (const RunConfig& config : configs) {
    paths.push_back(config.config.bidxfile);
    paths.push_back(config.config.bmulfile);
  }
  paths.push_back(didxfile);
  paths.push_back(dmulfile);
  return paths;
}

std::vector<std::string> OpenRun::files_read() const {
  std::vector<std::string> files = input_paths();
  for (const std::string& path : config_paths()) files.push_back(path);
  return files;
}

std::vector<std::string> OpenRun::config_paths() const {
  std::vector<std::string> paths;
  for (const RunConfig& config : configs) paths.push_back(config.path);
  return paths;
}

void OpenRun::close_inputs() {
  for (InputFile& source : sources) source.Close();
  dstidx.Close();
  dstmul.Close();
}

std::vector<std::string> OpenRun::plan_names() const {
  std::vector<std::string> names;
  if (configs.size() == 1) return names;
  for (const RunConfig& config : configs) names.push_back(config.path);
  return names;
}

std::string OpenRun::applied_lines() const {
  if (configs.size() == 1) {
    return applied ? already_applied_message(didxfile, dmulfile, false) : std::string();
  }
  std::string lines;
  for (const std::size_t k : skipped) lines += "already applied: " + configs[k].path + "\n";
  return lines;
}

std::string OpenRun::nothing_written_lines() const {
  if (configs.size() == 1) return already_applied_message(didxfile, dmulfile, true);
  return applied_lines() + "already applied: '" + didxfile + "' and '" + dmulfile +
         "' hold the new records of every configuration; nothing written\n";
}

namespace {

// A configuration that is not there may be an undo that an interrupted
// update has still to put in place (its patch.cfg goes last): a run that
// may finish updates finishes those of its directory first. Whatever stops
// that is not the run's to report: the configuration's own error follows.
void settle_missing_configuration(const Options& options, const std::string& path,
                                  const Findings& findings) {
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
  if (!check_output_dir(options)) return kExitFailure;
  for (const std::string& path : options.configs) {
    settle_missing_configuration(options, path, run->findings);
  }
  if (!read_configurations(options, run) || !check_undo_directory_free(options, *run) ||
      !lock_and_open_inputs(options, run)) {
    return kExitFailure;
  }
  // Before the base check: DSTIDX and DSTMUL naming one file are refused
  // whatever the patch finds in them.
  const int chosen =
      choose_checked_outputs(options, run->didxfile, run->dmulfile, run->dstidx, run->dstmul,
                             run->input_paths(), options.configs, &run->outputs);
  if (chosen != kExitOk) return chosen;
  if (!check_record_counts(options, *run)) return kExitFailure;
  report_input_findings(run);
  if (!fold_configurations(options, run)) return kExitFailure;
  if (run->applied && options.placement.in_place && !options.force) {
    return leave_applied_pair(options, run);
  }
  return kRunGoesOn;
}
