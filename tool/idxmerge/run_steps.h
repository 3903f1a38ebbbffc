// The steps idxmerge's modes share. A run and its dry run call the same
// ones in the same order, so that both meet every check; every check that
// can refuse, and every finding --strict refuses, comes before the first
// write.
//
// The run of a configuration (the merge and the append) takes one road up
// to its mode's own steps:
//
//   OpenRun run(options.strict);
//   const int opened = open_run(options, &run);  // read, settle, open, check
//   if (opened != kRunGoesOn) return opened;     // refused, or nothing to do
//   ...                                          // the mode writes, or plans
//
// The repack takes the settling and the choice of outputs from here too.

#ifndef IDXMERGE_TOOL_IDXMERGE_RUN_STEPS_H_
#define IDXMERGE_TOOL_IDXMERGE_RUN_STEPS_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "commit.h"
#include "config.h"
#include "file_io.h"
#include "findings.h"
#include "inputs.h"
#include "merge.h"
#include "options.h"
#include "outputs.h"
#include "patch_base.h"
#include "run_config.h"

// How an earlier run's interrupted update beside the run's files is met: a
// dry run only reports it, and fails, as its plan would read a pair that is
// not whole; so does a run that --strict stops, which must change nothing.
PendingAction pending_action(const Options& options, const Findings& findings);

// Finishes (or only reports, as `action` says) what an interrupted earlier
// run left beside `paths`; false once told why not.
bool settle(PendingAction action, const std::vector<std::string>& paths);
// The same for every update recorded or guarded in the directories of
// `paths`, whatever files it names.
bool settle_directories(PendingAction action, const std::vector<std::string>& paths);

// A partial record at the end of the index `key` names, known from its size
// before anything is written; `fate` says what the run makes of it.
void report_partial_record(const char* key, const InputFile& index, const char* fate,
                           Findings* findings);

// -o DIR, where given, is a directory, and --undo DIR one or one that can
// be made (check_undo_directory); false once told why not.
bool check_output_dir(const Options& options);

// With --undo, the undo's three files in the order the commit puts them in
// place: patch.idx, patch.mul, then patch.cfg, so that a patch.cfg in place
// finds its files beside it. Empty without --undo.
std::vector<std::string> undo_files_of_run(const Options& options);

// Chooses the outputs for the pair `didxfile`/`dmulfile` and checks them
// (none may replace one of `config_paths`), writing nothing; kExitOk or the
// exit status, once told.
int choose_checked_outputs(const Options& options, const std::string& didxfile,
                           const std::string& dmulfile, const InputFile& dstidx,
                           const InputFile& dstmul, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& config_paths, OutputPaths* outputs);

// The last step before the first write, once every finding is told: --strict
// stops the run here; otherwise what an earlier run left beside the outputs
// (and beside the undo's files, with --undo) is settled. kExitOk or the exit
// status.
int settle_outputs_unless_stopped(const Options& options, const OutputPaths& outputs,
                                  Findings* findings);

// What the run of its configurations works with once its inputs are open
// and checked. The inputs point into it, so it stays where it was made; the
// lock of every directory the run touches is held until it goes, after the
// mode's commit.
struct OpenRun {
  explicit OpenRun(bool strict) : findings(strict) {}
  OpenRun(const OpenRun&) = delete;
  OpenRun& operator=(const OpenRun&) = delete;

  // Each configuration's SRCIDX and SRCMUL, in their order, then DSTIDX
  // and DSTMUL.
  std::vector<std::string> input_paths() const;
  // Those and the configurations: every file the run reads, none of which
  // its commit may take for an abandoned temporary.
  std::vector<std::string> files_read() const;
  // The configurations, as given.
  std::vector<std::string> config_paths() const;
  // Before the outputs are renamed into place: Windows cannot replace a
  // file that is open.
  void close_inputs();
  // How the plan names each source pair: by its configuration, where the
  // run has several; a run of one names none.
  std::vector<std::string> plan_names() const;
  // What standard output says of the patches the destination already
  // holds, before the run writes.
  std::string applied_lines() const;
  // What standard output says of a run whose records the destination holds
  // already, so that it writes nothing.
  std::string nothing_written_lines() const;

  Findings findings;
  std::vector<RunConfig> configs;
  std::string didxfile, dmulfile;  // the destination pair, as named
  // For configuration k, sources[2k] is its source index, sources[2k + 1]
  // its source data file.
  std::deque<InputFile> sources;
  InputFile dstidx, dstmul;
  MergeInputs in;
  RecordMap map;  // the configurations folded into one
  UpdateLock lock;
  // --undo DIR where the run made it: removed, if the run leaves it empty,
  // before the lock is let go of (and by the cleanup signals).
  MadeDirectory undo_dir;
  OutputPaths outputs;
  std::string base_lines;  // the plan's first lines: base lines, conflicts
  std::vector<std::size_t> skipped;  // the patches the destination holds already
  bool applied = false;  // every configuration is such a patch
};

// open_run() returned: the mode goes on with its own steps.
constexpr int kRunGoesOn = -1;

// The road of a run of configurations, in its order: -o DIR and --undo
// DIR checked; each configuration and a patch's base read, with their
// findings; the bases' lines checked; a --undo DIR that is not there
// checked against the run's files; every directory of the run locked,
// --undo DIR made where it is not there (lock_run_directories), and an
// earlier run's update settled; each patch's source pair chosen
// (choose_patch_source); the inputs opened; the outputs chosen and
// checked; each patch's record count checked, first and alone; the
// inputs' findings told; the configurations folded into one map, in
// order, each patch's base checked at its turn and its conflicts told.
// Patches that the pair to be written in place already holds, all of
// them, end the run there, settled, with "already applied" (a dry run
// prints its base lines), and with --undo, "no undo written".
// Returns kRunGoesOn with *run ready for the mode, or the exit status.
int open_run(const Options& options, OpenRun* run);

#endif  // IDXMERGE_TOOL_IDXMERGE_RUN_STEPS_H_
