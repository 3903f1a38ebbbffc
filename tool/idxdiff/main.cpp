// idxdiff OLDIDX OLDMUL NEWIDX NEWMUL: the patch's own steps over the
// shared core: open the two pairs, find the records that differ, then write
// patch.idx, patch.mul and patch.cfg and commit them (or, in a dry run,
// print the plan that idxmerge would print for the patch).

#include <string>
#include <vector>

#include "cli.h"
#include "commit.h"
#include "console.h"
#include "diff.h"
#include "file_io.h"
#include "inputs.h"
#include "outputs.h"
#include "patch_base.h"
#include "plan.h"

#ifndef IDXMERGE_VERSION
// The fallback has to be a string literal, because kWriter joins it to "idxdiff " by literal
// concatenation; a macro that expands to anything else would not compile there.
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: idxdiff [OPTION]... OLDIDX OLDMUL NEWIDX NEWMUL\n"
    "\n"
    "Writes the patch that turns the old index/data pair into the new one:\n"
    "patch.idx and patch.mul hold the records that differ, patch.cfg maps\n"
    "them. 'idxmerge patch.cfg', run in the directory of the old pair, then\n"
    "writes exactly what a merge writes of the new pair. Both pairs must\n"
    "hold the same number of records.\n"
    "\n"
    "patch.cfg names the old pair by its names alone (DSTIDX, DSTMUL), the\n"
    "patch's own two files relative to the working directory (SRCIDX,\n"
    "SRCMUL), and, in comment lines, the pair the patch was made for (its\n"
    "record count and a digest of the records it replaces, old and new).\n"
    "idxmerge takes the patch's files from beside patch.cfg, so the three\n"
    "files, moved anywhere, are applied to a copy of the old pair with\n"
    "'idxmerge DIR/patch.cfg' in its directory, or 'idxmerge DIR/patch.cfg\n"
    "IDX MUL' from any directory; idxmerge refuses a pair the patch was not\n"
    "made for.\n"
    "\n"
    "Options (before OLDIDX; \"--\" ends them; short ones combine: -no DIR;\n"
    "long ones may be shortened to any unambiguous prefix: --dry):\n"
    "  -n, --dry-run          compare and print the plan of the patch, as\n"
    "                         'idxmerge --dry-run patch.cfg' would; write no file\n"
    "  -o, --output-dir DIR   write the patch into DIR, which must exist\n"
    "  --sync                 flush the patch to the disk before it replaces an\n"
    "                         earlier one (survives a power loss)\n"
    "  -h, --help, /?         show this help\n"
    "  --version              show the version\n"
    "\n"
    "When no record differs, nothing is written, and an earlier patch.cfg in\n"
    "the output directory is named as not made by this run.\n"
    "\n"
    "Exit status: 0 patch written (or no record differs), 1 failed or the\n"
    "pairs cannot be made into a patch (nothing is written), 2 wrong command\n"
    "line. With -n, a reader of standard output that leaves early (| head)\n"
    "ends the run at once, without a message, by SIGPIPE (141 where SIGPIPE\n"
    "was ignored, and on Windows).\n"
    "\n"
    "See also: idxmerge (applies the patch), idxcheck (checks a pair).\n";

const ProgramInfo kProgram = {"idxdiff", IDXMERGE_VERSION, kUsage, "OLDIDX", {4},
                              "idxdiff: expected four files: OLDIDX OLDMUL NEWIDX NEWMUL"};

enum OptionId { kDryRun, kOutputDir, kSync };

const std::vector<KnownOption> kOptions = {
    {kDryRun, 'n', "dry-run", OptionArgument::kNone, nullptr},
    {kOutputDir, 'o', "output-dir", OptionArgument::kRequired, "a directory"},
    {kSync, 0, "sync", OptionArgument::kNone, nullptr},
};

// This text goes into patch.cfg twice: as the writer in the base lines and at the start of the
// heading comment.
const char kWriter[] = "idxdiff " IDXMERGE_VERSION;

// Indexed by operand position, so the order must stay that of the command line; read_options uses
// entry i to name operand i.
const char* const kOperandKeys[4] = {"OLDIDX", "OLDMUL", "NEWIDX", "NEWMUL"};

struct Options {
  bool dry_run = false;
  bool sync = false;
  // Kept apart from output_dir so that an option given with an empty value still goes through
  // check_directory in run, and is not taken for "no option, use the working directory".
  bool has_output_dir = false;
  std::string output_dir;
  // Position carries the meaning: run takes elements 0 and 1 as the old pair and 2 and 3 as the
  // new one.
  std::vector<std::string> inputs;  // OLDIDX OLDMUL NEWIDX NEWMUL
};

// Returns kRunProgram with *options filled, or the exit status.
int read_options(const std::vector<std::string>& args, Options* options) {
  CommandLine line;
  const int status = parse_command_line(kProgram, kOptions, args, &line);
  if (status != kRunProgram) return status;
  for (const ParsedOption& option : line.options) {
    switch (option.id) {
      case kDryRun: options->dry_run = true; break;
      case kOutputDir:
        options->has_output_dir = true;
        // A repeated option overwrites the value before it, so the last directory given wins.
        options->output_dir = option.value;
        break;
      case kSync: options->sync = true; break;
    }
  }
  // The four operands are indexed without a size check, so this relies on parse_command_line
  // having refused any other count. An empty path is a usage error here, before a file is touched.
  for (std::size_t i = 0; i < 4; ++i) {
    if (line.operands[i].empty()) {
      return usage_error(std::string("idxdiff: ") + kOperandKeys[i] + " is an empty path");
    }
  }
  options->inputs = line.operands;
  return kRunProgram;
}

struct OutputNames {
  std::string index, data, config;
};

OutputNames output_names(const Options& options) {
  // Without an output directory the bare names are used, which places the patch in the working
  // directory.
  auto place = [&](const char* name) {
    return options.has_output_dir ? join_path(options.output_dir, name) : std::string(name);
  };
  return OutputNames{place("patch.idx"), place("patch.mul"), place("patch.cfg")};
}

bool settle(const std::vector<std::string>& paths, bool dry_run) {
  std::vector<std::string> notices;
  std::string error;
  // A dry run asks for a report of a pending update and not for its completion, since it must
  // change no file. Notices are printed whether or not the call succeeds, ahead of the error, so
  // what was found or done is told even when the run then stops.
  const bool ok = settle_pending_updates(
      paths, dry_run ? PendingAction::kReportOnly : PendingAction::kFinish, &notices, &error);
  for (const std::string& notice : notices) fail(notice);
  if (!ok) fail(error);
  return ok;
}

// A warning alone: the run goes on and its exit status is not affected. A count of 0, an index
// made of whole records, prints nothing.
void report_trailing_bytes(const char* key, const InputFile& index, std::uint64_t bytes) {
  if (bytes > 0) {
    fail("warning: " + std::string(key) + " '" + index.path() + "' ends in " +
         std::to_string(bytes) + " bytes that are not a whole record; they were ignored");
  }
}

// The patch must not take the place of an input, nor of a directory.
bool check_outputs(const OutputNames& names, const NamedInput (&inputs)[4]) {
  for (const std::string& name : {names.index, names.data, names.config}) {
    if (is_directory(name)) {
      fail("cannot create output '" + name + "': a directory has that name");
      return false;
    }
    // An output name that cannot be opened, as when nothing stands there yet, gives no file to
    // compare and is passed over.
    InputFile existing;
    std::string ignored;
    if (!existing.Open(name, &ignored)) continue;
    for (const NamedInput& input : inputs) {
      // The opened files are compared, not the path texts, so the inputs must still be open when
      // this is called; write_and_commit closes them later.
      if (existing.SameFile(*input.file)) {
        fail("the output '" + name + "' is " + input.key + " '" + *input.path +
             "'; write the patch elsewhere (-o DIR)");
        return false;
      }
    }
  }
  return true;
}

// The one line of a run that finds no record differing. A patch.cfg that
// stands where this run would have written one is named: it was not made
// by this run, and the pairs may since have changed.
std::string nothing_differs_line(const OutputNames& names) {
  std::string line = "idxdiff: no record differs; no patch written";
  InputFile earlier;
  std::string ignored;
  // Opening serves just to learn whether a file is there; its content is not read, and a failure
  // to open leaves the line as it stands.
  if (earlier.Open(names.config, &ignored)) {
    line += "; '" + names.config + "' is from an earlier run, not from this one";
  }
  return line + "\n";
}

// Starts with "//" so that the line is a comment in patch.cfg, and has no line end of its own.
// With 3 changed records out of 100, lying in 2 runs, it reads "3 of 100 records differ, in 2 id
// lines".
std::string heading(const PairDiff& diff, const MergeSummary& summary, const Patch& patch) {
  return std::string("// ") + kWriter + ": " +
         std::to_string(diff.changed.size()) + " of " + std::to_string(diff.records) +
         " records differ, in " + std::to_string(summary.runs.size()) + " id lines; patch.mul holds " +
         std::to_string(patch.data_bytes) + " bytes";
}

// What 'idxmerge --dry-run patch.cfg' prints for the patch, which finds the
// old pair to be its base.
std::string dry_run_plan(const PairDiff& diff) {
  const MergeSummary summary = patch_summary(diff);
  // Filled in by hand, not by a check: the records to be replaced were just read from the old pair
  // itself, so the outcome is known to be a match, and no patch file exists to check.
  BaseCheck check;
  check.outcome = BaseOutcome::kMatches;
  check.records = diff.records;
  check.replaced = summary.replaced;
  check.runs = summary.runs.size();
  return format_base_outcome(check, false) + format_plan(summary);
}

// Writes the three files to temporaries beside their names and commits them
// as one; the inputs are closed first, since Windows cannot replace an open
// file.
int write_and_commit(const Options& options, const PairDiff& diff, const std::string& path_lines,
                     const OutputNames& names, const NamedInput (&inputs)[4],
                     const DiffInputs& pairs) {
  std::string error;
  Patch patch;
  // Needs NEWMUL, inputs[3], still open, as does write_patch below, which is given the same file
  // and compare method.
  if (!build_patch(diff, inputs[3].file, CompareMethod::kFastest, &patch, &error)) {
    fail(error);
    return kExitFailure;
  }
  const MergeSummary summary = patch_summary(diff);
  PatchBase base;
  base.writer = kWriter;
  // The base lines get the names without their directory, so they stay true when the three files
  // are moved together.
  base.source_index = base_name(names.index);
  base.source_data = base_name(names.data);
  std::string base_lines;
  // The base is worked out from both pairs while they are open, and before any output is created,
  // so a failure here leaves no output begun.
  if (!describe_base(summary.runs, diff.records, pairs, &base, &error) ||
      !format_base_lines(base, &base_lines, &error)) {
    fail(error);
    return kExitFailure;
  }
  const std::string config =
      patch_config_text(base_lines + heading(diff, summary, patch), path_lines, diff);
  OutputFile idx, mul, cfg;
  // The chain stops at the first step that fails, with its message in error. All three files are
  // created before one is written, the flush comes after the writes and before the close, and each
  // close is checked because a write error may surface only there. Nothing has been committed yet,
  // so on failure the final names are left as they were.
  const bool written =
      idx.Create(names.index, &error) && mul.Create(names.data, &error) &&
      cfg.Create(names.config, &error) &&
      write_patch(patch, inputs[3].file, CompareMethod::kFastest, &idx, &mul, &error) &&
      cfg.Write(config.data(), config.size(), &error) &&
      (!options.sync || (idx.Sync(&error) && mul.Sync(&error) && cfg.Sync(&error))) &&
      idx.Close(&error) && mul.Close(&error) && cfg.Close(&error);
  if (!written) {
    fail(error);
    return kExitFailure;
  }
  // Must come after write_patch, which still reads NEWMUL, and before the commit.
  for (const NamedInput& input : inputs) input.file->Close();
  CommitOptions commit;
  commit.sync = options.sync;
  for (const NamedInput& input : inputs) commit.inputs.push_back(*input.path);
  std::string notice;
  // The three files go in one call, so that an index is not put in place without the data and
  // configuration that belong to it.
  if (!commit_outputs({&idx, &mul, &cfg}, commit, &error, &notice)) {
    fail(error);
    return kExitFailure;
  }
  // A notice that comes with a successful commit is told on standard error, but the patch is in
  // place, so the status stays kExitOk.
  if (!notice.empty()) fail(notice);
  return kExitOk;
}

int run(const Options& options) {
  set_shrink_explanation("another program changed it");
  std::string error;
  if (options.has_output_dir && !check_directory(options.output_dir, &error)) {
    fail("output directory " + error);
    return kExitFailure;
  }
  const OutputNames names = output_names(options);
  const std::vector<std::string>& paths = options.inputs;
  // Refused before anything is read: a path that patch.cfg cannot name.
  std::string path_lines;
  // Only the old pair's paths are passed: the new pair is not named in patch.cfg, so its paths
  // cannot cause a refusal here.
  if (!format_patch_paths(shared_patch_paths(names.index, names.data, paths[0], paths[1]),
                          &path_lines, &error)) {
    fail(error);
    return kExitFailure;
  }
  // Outputs are listed with the inputs because the same list serves the lock and the search for
  // pending updates, and both must cover the directory the patch is written to.
  const std::vector<std::string> files = {paths[0],    paths[1],   paths[2],    paths[3],
                                          names.index, names.data, names.config};
  // Both pairs are read, and the patch committed, under the locks of all
  // their directories, taken at once: no other run's commit comes between.
  const UpdateLock run_lock(files);
  if (!run_lock.ok(&error)) {
    fail(error);
    return kExitFailure;
  }
  // Done under the lock and before the inputs are opened: finishing an interrupted update may
  // replace one of them, and a file opened earlier would then be the outdated one.
  if (!settle(files, options.dry_run)) return kExitFailure;

  InputFile oldidx, oldmul, newidx, newmul;
  // The order is relied on elsewhere: write_and_commit takes inputs[3] to be the new data file.
  const NamedInput inputs[4] = {
      {"OLDIDX", "old index", &paths[0], &oldidx},
      {"OLDMUL", "old data file", &paths[1], &oldmul},
      {"NEWIDX", "new index", &paths[2], &newidx},
      {"NEWMUL", "new data file", &paths[3], &newmul},
  };
  if (!open_inputs("idxdiff", inputs, 4)) return kExitFailure;

  PairDiff diff;
  const DiffInputs pairs{&oldidx, &oldmul, &newidx, &newmul};
  const bool compared = diff_pairs(pairs, CompareMethod::kFastest, &diff, &error);
  // The warnings come before the result of the comparison is looked at, so they are printed even
  // when it failed. The remainder of the size by the record size is the length of the partial
  // record at the end.
  report_trailing_bytes("OLDIDX", oldidx, oldidx.size() % kIndexRecordSize);
  report_trailing_bytes("NEWIDX", newidx, newidx.size() % kIndexRecordSize);
  if (!compared) {
    fail(error);
    return kExitFailure;
  }
  // Decided before check_outputs: with no patch to write, an output name that clashes with an
  // input does no harm, and the run succeeds.
  if (diff.changed.empty()) return print_requested(nothing_differs_line(names));
  // Comes before the dry-run branch, so a dry run refuses the same output names as a real run, not
  // printing a plan that could not be carried out.
  if (!check_outputs(names, inputs)) return kExitFailure;
  if (options.dry_run) return print_requested(dry_run_plan(diff));
  return write_and_commit(options, diff, path_lines, names, inputs, pairs);
}

}  // namespace

int main(int argc, char** argv) { return run_program(kProgram, argc, argv, read_options, run); }
