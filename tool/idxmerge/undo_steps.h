// The undo of a merge or an append (--undo DIR), in the run's steps:
//
//   RunUndo undo;
//   plan_checked_undo(options, run, ResultDigests::kReadNow, &undo);  // after the settling,
//                                                                     // before any write
//   ... undo_line(undo) in the plan ...
//   UndoOutputs outputs;
//   outputs.Create(undo, &error);              // with the pair's outputs
//   outputs.Write(undo, &run.dstmul, sync, &error);  // before the inputs close
//
// The append, whose undo digests the bytes it moves (kFromTheAppend),
// writes patch.idx and patch.mul before it, patch.cfg after:
//
//   outputs.WriteData(undo, &run.dstmul, sync, &error);
//   ... the append, its AppendedResultDigester finished ...
//   outputs.WriteConfig(undo, sync, &error);
//   outputs.AddTo(&committed);                 // one commit with the pair
//   outputs.ProtectIn(&commit_options);        // never over an earlier undo
//
// A run that changes no record writes no undo, and DIR's files are then not
// looked at: the run is as without --undo but for the line that says so.

#ifndef IDXMERGE_TOOL_IDXMERGE_UNDO_STEPS_H_
#define IDXMERGE_TOOL_IDXMERGE_UNDO_STEPS_H_

#include <string>
#include <vector>

#include "commit.h"
#include "file_io.h"
#include "options.h"
#include "run_steps.h"
#include "undo.h"

struct RunUndo {
  bool wanted = false;  // --undo given
  UndoPaths paths;
  UndoPlan plan;

  bool writes() const { return wanted && !plan.changes_nothing(); }
};

// With --undo, once the configuration is read: a DIR that is not there
// takes the name of none of the run's files (check_undo_directory_name),
// before the run makes it. False once told why not.
bool check_undo_directory_free(const Options& options, const OpenRun& run);

// With --undo: plans the undo of the run and, where it changes records,
// checks DIR and the undo's files against the run's (check_undo_target); a
// dry run also makes sure temporaries can be created in DIR. kExitOk or the
// exit status, once told.
int plan_checked_undo(const Options& options, const OpenRun& run, ResultDigests digests,
                      RunUndo* undo);

// The plan's line of the undo: "undo: DIR/patch.cfg", or the line that says
// no undo is written; empty without --undo.
std::string undo_line(const RunUndo& undo);

// Once the run's outputs are in place: with -v the plan, `base_line` and
// `plan_lines` about the undo's line; otherwise only the line that says no
// undo was written, where that is so. A line that cannot be shown is a
// warning: it does not undo the `run` ("merge", "append").
void report_finished_run(const Options& options, const std::string& base_line, const RunUndo& undo,
                         const std::string& plan_lines, const char* run);

// The undo's three files as outputs of the run's commit; nothing where the
// run writes no undo.
class UndoOutputs {
 public:
  bool Create(const RunUndo& undo, std::string* error);
  // Writes the undo (flushed with `sync`) and closes its files; `dstmul` is
  // the destination's data file, still holding the replaced records' data.
  bool Write(const RunUndo& undo, InputFile* dstmul, bool sync, std::string* error);
  // Write in two steps: patch.idx and patch.mul, then patch.cfg, once the
  // plan's result digests are known.
  bool WriteData(const RunUndo& undo, InputFile* dstmul, bool sync, std::string* error);
  bool WriteConfig(const RunUndo& undo, bool sync, std::string* error);
  // After the pair's outputs, in the order of undo_files_of_run().
  void AddTo(std::vector<OutputFile*>* committed);
  // The undo's names, which the commit may not replace.
  void ProtectIn(CommitOptions* commit) const;

 private:
  bool created_ = false;
  OutputFile index_, data_, config_;
  UndoData written_;
};

#endif  // IDXMERGE_TOOL_IDXMERGE_UNDO_STEPS_H_
