// idxmerge CONFIG [DSTIDX DSTMUL]: the merge's own steps over the shared
// core: read the configuration, open the four inputs, check a patch's base,
// choose the outputs, then merge and commit (or, in a dry run, print the
// plan). With --append the destination pair is patched in place; --repack
// IDX MUL writes one pair anew.

#include <cstdint>
#include <string>
#include <vector>

#include "append.h"
#include "cli.h"
#include "commit.h"
#include "config.h"
#include "console.h"
#include "file_io.h"
#include "findings.h"
#include "inputs.h"
#include "merge.h"
#include "outputs.h"
#include "patch_base.h"
#include "plan.h"
#include "progress.h"
#include "repack.h"

#ifndef IDXMERGE_VERSION
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: idxmerge [OPTION]... CONFIG [DSTIDX DSTMUL]\n"
    "       idxmerge --append [--in-place[=SUFFIX]] [OPTION]... CONFIG [DSTIDX DSTMUL]\n"
    "       idxmerge --repack [--in-place[=SUFFIX] | -o DIR] [OPTION]... IDX MUL\n"
    "\n"
    "Copies the destination index/data pair named in CONFIG record by record\n"
    "into idx.wfg and mul.wfg in the working directory, taking the records\n"
    "that CONFIG maps from the source pair instead, and packs all data anew.\n"
    "DSTIDX DSTMUL, when given, are the destination pair instead of CONFIG's;\n"
    "the source pair of a patch made by idxdiff is then its own two files\n"
    "beside CONFIG, so that the patch can be applied from any directory.\n"
    "\n"
    "A patch made by idxdiff names the pair it was made for. It is applied\n"
    "only to that pair; a destination that already holds the patch is left\n"
    "as it is with --in-place (\"already applied\" on standard output, exit\n"
    "status 0). Any other destination, or a damaged patch, is refused.\n"
    "\n"
    "CONFIG lines (\"//\" starts a comment, keys in any case):\n"
    "  SRCIDX=path   SRCMUL=path   source index and data file\n"
    "  DSTIDX=path   DSTMUL=path   destination index and data file\n"
    "  S = D         destination id D takes source record S\n"
    "  F-L = D       destination ids D, D+1, ... take source records F..L\n"
    "Ids are 0 to 65535, decimal or hexadecimal (0x1F).\n"
    "\n"
    "Options (before CONFIG; \"--\" ends them; short ones combine: -nv; long\n"
    "ones may be shortened to any unambiguous prefix: --dry):\n"
    "  -n, --dry-run          check everything and print the plan; write no file\n"
    "  -v, --verbose          merge, then print the plan of what was replaced\n"
    "  -o, --output-dir DIR   write idx.wfg and mul.wfg into DIR\n"
    "  --in-place[=SUFFIX]    replace DSTIDX and DSTMUL themselves; with SUFFIX\n"
    "                         keep the earlier files as DSTIDX+SUFFIX, DSTMUL+SUFFIX\n"
    "  --append               patch DSTIDX and DSTMUL themselves: append the\n"
    "                         replaced records' data to DSTMUL and put a new\n"
    "                         index in place; the other records stay where\n"
    "                         they are (not with -o)\n"
    "  --repack               write the pair IDX MUL anew (to idx.wfg, mul.wfg,\n"
    "                         -o DIR or --in-place) without the bytes no record\n"
    "                         names; records that share data keep sharing it\n"
    "  --sync                 flush the outputs to the disk before they replace\n"
    "                         the earlier ones (survives a power loss)\n"
    "  --progress             show progress on standard error from the start\n"
    "  --no-progress          never show progress (default: on a terminal,\n"
    "                         after the first second)\n"
    "  --strict               make every warning and rejected line an error:\n"
    "                         exit 1 before anything is written\n"
    "  --force                apply a patch to a pair it was not made for, or\n"
    "                         whose base cannot be read, with a warning\n"
    "  -h, --help             show this help\n"
    "  --version              show the version\n"
    "\n"
    "Standard error tells of each line not taken as written: a rejected id\n"
    "line (also \"Error converting id number\" on standard output), a line\n"
    "without exactly one \"=\", an id read from part of its text (1O), ids\n"
    "mapped before or beyond the end of DSTIDX; the first ten, then a count.\n"
    "\n"
    "Exit status: 0 merged (or would merge), 1 failed (earlier outputs are\n"
    "left as they were, unless the message says otherwise), 2 wrong command\n"
    "line or a refused combination. With -n, a reader of standard output that\n"
    "leaves early (| head) ends the run at once, without a message, by SIGPIPE\n"
    "(141 where SIGPIPE was ignored, and on Windows).\n"
    "\n"
    "See also: idxdiff (makes a patch of two pairs), idxcheck (checks a pair).\n";

enum OptionId {
  kDryRun,
  kVerbose,
  kOutputDir,
  kInPlace,
  kAppend,
  kRepack,
  kSync,
  kProgress,
  kNoProgress,
  kStrict,
  kForce
};

const ProgramInfo kProgram = {"idxmerge",
                              IDXMERGE_VERSION,
                              kUsage,
                              "CONFIG",
                              {1, 3},
                              "No configuration file specified",
                              "CONFIG or CONFIG DSTIDX DSTMUL",
                              kRepack,
                              2,
                              "--repack takes two operands, IDX and MUL"};

const std::vector<KnownOption> kOptions = {
    {kDryRun, 'n', "dry-run", OptionArgument::kNone, nullptr},
    {kVerbose, 'v', "verbose", OptionArgument::kNone, nullptr},
    {kOutputDir, 'o', "output-dir", OptionArgument::kRequired, "a directory"},
    {kInPlace, 0, "in-place", OptionArgument::kOptional, "SUFFIX"},
    {kAppend, 0, "append", OptionArgument::kNone, nullptr},
    {kRepack, 0, "repack", OptionArgument::kNone, nullptr},
    {kSync, 0, "sync", OptionArgument::kNone, nullptr},
    {kProgress, 0, "progress", OptionArgument::kNone, nullptr},
    {kNoProgress, 0, "no-progress", OptionArgument::kNone, nullptr},
    {kStrict, 0, "strict", OptionArgument::kNone, nullptr},
    {kForce, 0, "force", OptionArgument::kNone, nullptr, true},
};

struct Options {
  bool dry_run = false;
  bool verbose = false;
  bool sync = false;
  bool strict = false;
  bool append = false;
  bool repack = false;
  bool force = false;
  OutputPlacement placement;
  ProgressMode progress = ProgressMode::kAuto;
  std::string config_path;
  bool has_destination = false;  // DSTIDX DSTMUL given as operands
  std::string dstidx, dstmul;
  std::string repack_index, repack_data;  // the pair --repack writes anew
};

// The combinations of --append and --repack with the rest; kRunProgram or
// the exit status.
int check_modes(const Options& options) {
  if (options.append && options.repack) {
    return usage_error("idxmerge: --append and --repack cannot be used together");
  }
  if (options.append && options.placement.has_output_dir) {
    return usage_error(
        "idxmerge: --append patches DSTIDX and DSTMUL themselves; it cannot be used with "
        "--output-dir");
  }
  if (options.repack && options.dry_run) {
    return usage_error("idxmerge: --repack cannot be used with --dry-run");
  }
  return kRunProgram;
}

// Returns kRunProgram with *options filled, or the exit status.
int read_options(const std::vector<std::string>& args, Options* options) {
  CommandLine line;
  const int status = parse_command_line(kProgram, kOptions, args, &line);
  if (status != kRunProgram) return status;
  for (const ParsedOption& option : line.options) {
    switch (option.id) {
      case kDryRun: options->dry_run = true; break;
      case kVerbose: options->verbose = true; break;
      case kOutputDir:
        options->placement.has_output_dir = true;
        options->placement.output_dir = option.value;
        break;
      case kInPlace:
        options->placement.in_place = true;
        options->placement.backup_suffix = option.value;
        break;
      case kAppend: options->append = true; break;
      case kRepack: options->repack = true; break;
      case kSync: options->sync = true; break;
      case kProgress: options->progress = ProgressMode::kAlways; break;
      case kNoProgress: options->progress = ProgressMode::kNever; break;
      case kStrict: options->strict = true; break;
      case kForce: options->force = true; break;
    }
  }
  if (options->placement.in_place && options->placement.has_output_dir) {
    return usage_error("idxmerge: --in-place and --output-dir cannot be used together");
  }
  const int modes = check_modes(*options);
  if (modes != kRunProgram) return modes;
  if (options->repack) {
    options->repack_index = line.operands[0];
    options->repack_data = line.operands[1];
    return kRunProgram;
  }
  // The append writes the destination pair itself, as --in-place does.
  if (options->append) options->placement.in_place = true;
  options->config_path = line.operands[0];
  if (line.operands.size() == 3) {
    options->has_destination = true;
    options->dstidx = line.operands[1];
    options->dstmul = line.operands[2];
    if (options->dstidx.empty() || options->dstmul.empty()) {
      return usage_error(std::string("idxmerge: ") +
                         (options->dstidx.empty() ? "DSTIDX" : "DSTMUL") + " is an empty path");
    }
  }
  return kRunProgram;
}

// Warns of the id lines that change nothing, now that the size of the
// destination index is known.
void report_idle_id_lines(const std::string& config_path, const Config& config,
                          const InputFile& dstidx, Findings* findings) {
  for (const std::string& warning :
       id_line_warnings(config_path, config.id_lines, dstidx.size() / kIndexRecordSize)) {
    findings->Warning(warning);
  }
}

// Known from the size of DSTIDX before the merge: the merge ignores them.
void report_trailing_bytes(const Config& config, const InputFile& dstidx, Findings* findings) {
  const std::uint64_t trailing = dstidx.size() % kIndexRecordSize;
  if (trailing > 0) {
    findings->Warning("DSTIDX '" + config.didxfile + "' ends in " + std::to_string(trailing) +
                      " bytes that are not a whole record; they were ignored");
  }
}

// Tells of each fault that the base check found: a refusal, or with --force
// a warning. True when the run goes on.
bool report_base_check(const BaseCheck& check, bool force) {
  for (const std::string& fault : check.faults) {
    fail(force ? "warning: " + fault + "; applied anyway (--force)" : fault);
  }
  return check.outcome != BaseOutcome::kRefused || force;
}

// Finishes what an interrupted earlier run left beside `paths` (a dry run
// only reports it, and fails: its plan would read a pair that is not whole).
bool settle(const Options& options, const std::vector<std::string>& paths) {
  std::vector<std::string> notices;
  std::string error;
  const bool settled = settle_pending_updates(
      paths, options.dry_run ? PendingAction::kReportOnly : PendingAction::kFinish, &notices,
      &error);
  for (const std::string& notice : notices) fail(notice);
  if (!settled) fail(error);
  return settled;
}

// Writes the merge to temporaries beside the outputs and commits them; the
// inputs are closed first, since Windows cannot replace an open file.
int merge_and_commit(const Options& options, const Config& config, const NamedInput (&inputs)[4],
                     const OutputPaths& outputs, MergeSummary* summary) {
  std::string error;
  OutputFile idx, mul;
  if (!idx.Create(outputs.index, &error) || !mul.Create(outputs.data, &error)) {
    fail(error);
    return kExitFailure;
  }
  write_stdout("Copying file\n");

  Progress progress(options.progress, stderr_is_terminal());
  const MergeProgress report = [&progress](std::uint64_t done, std::uint64_t total,
                                           std::uint64_t bytes) {
    progress.Update(done, total, bytes);
  };
  const MergeInputs merge_inputs{inputs[0].file, inputs[1].file, inputs[2].file, inputs[3].file};
  const bool written = copyart(config.tilemap, merge_inputs, &idx, &mul, CopyMethod::kFastest,
                               summary, &error, report) &&
                       (!options.sync || (idx.Sync(&error) && mul.Sync(&error))) &&
                       idx.Close(&error) && mul.Close(&error);
  progress.Finish(summary->records, inputs[2].file->size() / kIndexRecordSize,
                  summary->data_bytes + summary->records * kIndexRecordSize);
  if (!written) {
    fail(error);
    return kExitFailure;
  }
  for (const NamedInput& input : inputs) input.file->Close();
  CommitOptions commit;
  commit.backups = {outputs.index_backup, outputs.data_backup};
  commit.sync = options.sync;
  commit.inputs = {config.bidxfile, config.bmulfile, config.didxfile, config.dmulfile};
  if (!commit_outputs({&idx, &mul}, commit, &error)) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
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

// Patches the destination pair in place: every bound is checked before a
// byte is appended, the replaced records' data goes to the end of DSTMUL
// (flushed with --sync), the new index to a temporary beside DSTIDX, which
// the commit puts in place. Until then the earlier index describes the pair.
int append_and_commit(const Options& options, const Config& config,
                      const NamedInput (&inputs)[4], const OutputPaths& outputs,
                      AppendPlan* plan) {
  std::string error;
  const MergeInputs in{inputs[0].file, inputs[1].file, inputs[2].file, inputs[3].file};
  if (!plan_append(config.tilemap, in, plan, &error)) {
    fail(error);
    return kExitFailure;
  }
  OutputFile idx, data_backup;
  std::vector<OutputFile*> committed = {&idx};
  const bool keeps_data = !outputs.data_backup.empty();
  if (!idx.Create(outputs.index, &error) ||
      (keeps_data && !back_up_data(options, *in.dstmul, outputs.data_backup, &data_backup, &error))) {
    fail(error);
    return kExitFailure;
  }
  if (keeps_data) committed.push_back(&data_backup);
  write_stdout("Copying file\n");

  AppendFile mul;
  if (!mul.Open(outputs.data, &error)) {
    fail(error);
    return kExitFailure;
  }
  PendingAppend pending;
  if (!pending.Begin(outputs.index, {{&mul, plan->appended_bytes}}, options.sync, &error)) {
    fail(error);
    return kExitFailure;
  }
  std::uint64_t used_bytes = 0;
  const bool written = append_data(*plan, *in.srcmul, &mul, &error) &&
                       (!options.sync || mul.Sync(&error)) && mul.Close(&error) &&
                       write_appended_index(config.tilemap, in, *plan, &idx, &used_bytes, &error) &&
                       (!options.sync || idx.Sync(&error)) && idx.Close(&error);
  if (!written) return abort_append(&pending, error);
  for (const NamedInput& input : inputs) input.file->Close();
  CommitOptions commit;
  commit.backups = {outputs.index_backup};
  commit.sync = options.sync;
  commit.inputs = {config.bidxfile, config.bmulfile, config.didxfile, config.dmulfile};
  commit.append = &pending;
  if (!commit_outputs(committed, commit, &error)) {
    // A recorded update goes forward: the appended bytes are the new index's.
    if (!has_pending_update({outputs.index})) return abort_append(&pending, error);
    pending.MarkCommitted();
    fail(error);
    return kExitFailure;
  }
  pending.MarkCommitted();
  const std::string warning =
      unused_bytes_warning(config.dmulfile, plan->summary.data_bytes, used_bytes);
  if (!warning.empty()) fail(warning);
  return kExitOk;
}

bool check_output_dir(const Options& options) {
  std::string error;
  if (options.placement.has_output_dir &&
      !check_directory(options.placement.output_dir, &error)) {
    fail("output directory " + error);
    return false;
  }
  return true;
}

// Chooses the outputs for the pair `didxfile`/`dmulfile` and settles what an
// earlier run left there; kExitOk or the exit status.
int choose_and_settle_outputs(const Options& options, const std::string& didxfile,
                              const std::string& dmulfile, const InputFile& dstidx,
                              const InputFile& dstmul, const std::vector<std::string>& inputs,
                              OutputPaths* outputs) {
  std::string error;
  const int chosen = choose_outputs(options.placement, didxfile, dmulfile, dstidx, dstmul, inputs,
                                    outputs, &error);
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
  if (!settle(options, {outputs->index, outputs->data, outputs->index_backup,
                        outputs->data_backup})) {
    return kExitFailure;
  }
  return kExitOk;
}

// idxmerge --repack IDX MUL: the pair written anew through the merge's
// writer and the commit.
int run_repack(const Options& options) {
  if (!check_output_dir(options)) return kExitFailure;
  InputFile idx, mul;
  const NamedInput inputs[2] = {
      {"IDX", "index", &options.repack_index, &idx},
      {"MUL", "data file", &options.repack_data, &mul},
  };
  const std::vector<std::string> input_paths = {options.repack_index, options.repack_data};
  // Locked from the first read to the end of the commit, as a merge is.
  const UpdateLock run_lock(
      files_of_run(options.placement, options.repack_index, options.repack_data, input_paths));
  std::string error;
  if (!run_lock.ok(&error)) {
    fail(error);
    return kExitFailure;
  }
  if (!settle(options, input_paths)) return kExitFailure;
  if (!open_inputs("idxmerge --repack", inputs, 2)) return kExitFailure;
  OutputPaths outputs;
  const int chosen = choose_and_settle_outputs(options, options.repack_index, options.repack_data,
                                               idx, mul, input_paths, &outputs);
  if (chosen != kExitOk) return chosen;

  OutputFile out_idx, out_mul;
  RepackSummary summary;
  const bool written = out_idx.Create(outputs.index, &error) &&
                       out_mul.Create(outputs.data, &error) &&
                       repack_pair(&idx, &mul, &out_idx, &out_mul, CopyMethod::kFastest,
                                   &summary, &error) &&
                       (!options.sync || (out_idx.Sync(&error) && out_mul.Sync(&error))) &&
                       out_idx.Close(&error) && out_mul.Close(&error);
  if (!written) {
    fail(error);
    return kExitFailure;
  }
  idx.Close();
  mul.Close();
  CommitOptions commit;
  commit.backups = {outputs.index_backup, outputs.data_backup};
  commit.sync = options.sync;
  commit.inputs = {options.repack_index, options.repack_data};
  if (!commit_outputs({&out_idx, &out_mul}, commit, &error)) {
    fail(error);
    return kExitFailure;
  }
  if (summary.trailing_bytes > 0) {
    fail("warning: IDX '" + options.repack_index + "' ends in " +
         std::to_string(summary.trailing_bytes) +
         " bytes that are not a whole record; they were left out");
  }
  if (options.verbose) {
    const std::string text = std::to_string(summary.records) + " records, " +
                             std::to_string(summary.data_bytes) + " bytes of data, " +
                             std::to_string(summary.dropped_bytes) + " bytes left out\n";
    if (!write_stdout(text)) fail("warning: cannot write the summary to standard output");
  }
  return kExitOk;
}

int run(const Options& options) {
  if (options.repack) return run_repack(options);
  const std::string& config_path = options.config_path;
  std::string error;
  if (!check_output_dir(options)) return kExitFailure;
  Findings findings(options.strict);
  Config config;
  ConfigReport report(config_path, &findings);
  PatchBase base;
  const bool read = parse_file(config_path, &config, &report, &error) &&
                    read_base(config_path, &base, &error);
  findings.EndOfLines(config_path);
  if (!read) {
    fail(error);
    return kExitFailure;
  }
  if (options.has_destination) {
    use_destination_operands(config_path, base, options.dstidx, options.dstmul, &config);
  }
  // A dry run shows nothing but standard output: with its reader gone, it
  // stops here, as at its plan.
  if (options.dry_run && stdout_reader_gone()) end_for_reader_gone();
  if (config.tilemap.empty()) {
    fail(config_path + ": no id line maps an id; nothing to merge");
    return kExitFailure;
  }
  if (findings.StopsTheRun()) return kExitFailure;
  // Before the inputs are opened: an unreadable base may also leave the
  // patch's own files unnamed.
  if (!report_base_check(check_base_lines(config_path, base, config.tilemap), options.force)) {
    return kExitFailure;
  }

  InputFile srcidx, srcmul, dstidx, dstmul;
  const NamedInput inputs[4] = {
      {"SRCIDX", "source index", &config.bidxfile, &srcidx},
      {"SRCMUL", "source data file", &config.bmulfile, &srcmul},
      {"DSTIDX", "destination index", &config.didxfile, &dstidx},
      {"DSTMUL", "destination data file", &config.dmulfile, &dstmul},
  };
  const std::vector<std::string> input_paths = {config.bidxfile, config.bmulfile,
                                                config.didxfile, config.dmulfile};
  // Every directory the run reads or writes is locked at once, from before
  // the inputs are read to the end of the commit: runs take turns.
  const UpdateLock run_lock(
      files_of_run(options.placement, config.didxfile, config.dmulfile, input_paths));
  if (!run_lock.ok(&error)) {
    fail(error);
    return kExitFailure;
  }
  if (!settle(options, input_paths)) return kExitFailure;
  if (!open_inputs(config_path, inputs, 4)) return kExitFailure;
  report_idle_id_lines(config_path, config, dstidx, &findings);
  report_trailing_bytes(config, dstidx, &findings);
  if (findings.StopsTheRun()) return kExitFailure;
  const BaseCheck base_check = check_patch_base(
      config_path, base, config.tilemap, MergeInputs{&srcidx, &srcmul, &dstidx, &dstmul}, config);
  if (!report_base_check(base_check, options.force)) return kExitFailure;
  const bool applied = base_check.outcome == BaseOutcome::kAlreadyApplied;
  const std::string base_line = format_base_outcome(base_check, options.force);
  if (applied && options.placement.in_place && !options.force) {
    return print_requested(options.dry_run ? base_line : already_applied_message(config, true));
  }

  OutputPaths outputs;
  const int chosen = choose_and_settle_outputs(options, config.didxfile, config.dmulfile, dstidx,
                                               dstmul, input_paths, &outputs);
  if (chosen != kExitOk) return chosen;

  if (options.append) {
    AppendPlan plan;
    const MergeInputs in{&srcidx, &srcmul, &dstidx, &dstmul};
    if (options.dry_run) {
      if (!probe_outputs(outputs, &error) || !plan_append(config.tilemap, in, &plan, &error)) {
        fail(error);
        return kExitFailure;
      }
      return print_requested(base_line + format_plan(plan.summary));
    }
    const int status = append_and_commit(options, config, inputs, outputs, &plan);
    if (status != kExitOk) return status;
    if (options.verbose && !write_stdout(base_line + format_plan(plan.summary))) {
      fail("warning: cannot write the plan to standard output; the append is done");
    }
    return kExitOk;
  }

  MergeSummary summary;
  if (options.dry_run) {
    if (!probe_outputs(outputs, &error) ||
        !check_merge(config.tilemap, MergeInputs{&srcidx, &srcmul, &dstidx, &dstmul}, &summary,
                     &error)) {
      fail(error);
      return kExitFailure;
    }
    return print_requested(base_line + format_plan(summary));
  }

  if (applied && print_requested(already_applied_message(config, false)) != kExitOk) {
    return kExitFailure;
  }
  const int status = merge_and_commit(options, config, inputs, outputs, &summary);
  if (status != kExitOk) return status;
  if (options.verbose) {
    // The merge is in place: a plan that cannot be shown does not undo it.
    if (!write_stdout(base_line + format_plan(summary))) {
      fail("warning: cannot write the plan to standard output; the merge is done");
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return run_program(kProgram, argc, argv, read_options, run); }
