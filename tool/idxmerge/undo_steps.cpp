#include "undo_steps.h"

#include "cli.h"
#include "console.h"

#ifndef IDXMERGE_VERSION
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

const char kWriter[] = "idxmerge " IDXMERGE_VERSION;

// The pair the run writes, as the user names it: the destination's paths as
// given when it is written in place (a link stays and names the new file),
// else idx.wfg and mul.wfg where they go.
UndoPaths undo_paths(const Options& options, const OpenRun& run) {
  if (options.placement.in_place) {
    return UndoPaths{options.undo_dir, run.didxfile, run.dmulfile};
  }
  return UndoPaths{options.undo_dir, run.outputs.index, run.outputs.data};
}

// Every file the run reads or writes (`outputs` among them), none of which
// the undo may replace.
std::vector<RunFile> files_of(const Options& options, const OpenRun& run,
                              const OutputPaths& outputs) {
  std::vector<RunFile> files;
  for (const std::string& config : options.configs) files.push_back({"configuration", config});
  for (const RunConfig& config : run.configs) {
    files.push_back({"SRCIDX", config.config.bidxfile});
    files.push_back({"SRCMUL", config.config.bmulfile});
  }
  files.push_back({"DSTIDX", run.didxfile});
  files.push_back({"DSTMUL", run.dmulfile});
  files.push_back({"output", outputs.index});
  files.push_back({"output", outputs.data});
  if (!outputs.index_backup.empty()) files.push_back({"backup of DSTIDX", outputs.index_backup});
  if (!outputs.data_backup.empty()) files.push_back({"backup of DSTMUL", outputs.data_backup});
  return files;
}

// Where DIR holds none of the pair's files, the commit puts a guard beside
// the undo's first file there; a file of the user's at that name is found
// before anything is written. (Where DIR holds one, the guard, if any, goes
// beside that file, and the commit itself tells of a name taken.)
bool guard_name_is_free(const std::string& first_undo_file, const OutputPaths& outputs,
                        std::string* error) {
  const std::string dir = directory_of(first_undo_file);
  for (const std::string* file :
       {&outputs.index, &outputs.data, &outputs.index_backup, &outputs.data_backup}) {
    if (!file->empty() && same_file_name(dir, directory_of(*file))) return true;
  }
  const std::string guard = first_undo_file + ".commit";
  const std::string record = record_of_live_guard(guard);
  if (!record.empty()) {
    *error = "cannot write the undo: '" + guard + "' guards an update of another run, still at "
             "work in '" + directory_of(record) + "'; try again once it is done";
    return false;
  }
  std::string ignored;
  if (record_name_is_free(first_undo_file, &ignored)) return true;
  *error = "cannot write the undo: '" + guard +
           "', which the update needs for its guard there, is taken by a file that is "
           "not one of its own; move it away or name another directory for the undo";
  return false;
}

}  // namespace

bool check_undo_directory_free(const Options& options, const OpenRun& run) {
  if (!options.undo) return true;
  const OutputPaths outputs =
      output_names(options.placement, run.didxfile, run.dmulfile);
  std::string error;
  if (check_undo_directory_name(options.undo_dir, files_of(options, run, outputs), &error)) {
    return true;
  }
  fail(error);
  return false;
}

int plan_checked_undo(const Options& options, const OpenRun& run, ResultDigests digests,
                      RunUndo* undo) {
  if (!options.undo) return kExitOk;
  undo->wanted = true;
  undo->paths = undo_paths(options, run);
  std::string error;
  if (!plan_undo(run.map, run.in, digests, &undo->plan, &error)) {
    fail(error);
    return kExitFailure;
  }
  if (!undo->writes()) return kExitOk;
  // Any update that puts files into DIR goes first, another pair's too: an
  // undo it puts there is one this run must never replace.
  // A DIR a dry run would make holds nothing yet.
  const UndoFiles files = undo_files(undo->paths.dir);
  if (is_directory(undo->paths.dir) &&
      !settle_directories(pending_action(options, run.findings), {files.index})) {
    return kExitFailure;
  }
  const bool checked = guard_name_is_free(files.index, run.outputs, &error) &&
                       check_undo_target(undo->paths, files_of(options, run, run.outputs),
                                         &error) &&
                       (!options.dry_run || probe_undo_directory(undo->paths.dir, &error));
  if (!checked) {
    fail(error);
    return kExitFailure;
  }
  return kExitOk;
}

std::string undo_line(const RunUndo& undo) {
  if (!undo.wanted) return std::string();
  return undo.writes() ? undo_plan_line(undo.paths.dir) : no_undo_line();
}

void report_finished_run(const Options& options, const std::string& base_line, const RunUndo& undo,
                         const std::string& plan_lines, const char* run) {
  if (options.verbose) {
    if (!write_stdout(base_line + undo_line(undo) + plan_lines)) {
      fail(std::string("warning: cannot write the plan to standard output; the ") + run +
           " is done");
    }
  } else if (undo.wanted && !undo.writes() && !write_stdout(undo_line(undo))) {
    fail(std::string("warning: cannot write to standard output that no undo was written; the ") +
         run + " is done");
  }
}

bool UndoOutputs::Create(const RunUndo& undo, std::string* error) {
  if (!undo.writes()) return true;
  const UndoFiles files = undo_files(undo.paths.dir);
  created_ = index_.Create(files.index, error) && data_.Create(files.data, error) &&
             config_.Create(files.config, error);
  return created_;
}

bool UndoOutputs::Write(const RunUndo& undo, InputFile* dstmul, bool sync, std::string* error) {
  return WriteData(undo, dstmul, sync, error) && WriteConfig(undo, sync, error);
}

bool UndoOutputs::WriteData(const RunUndo& undo, InputFile* dstmul, bool sync,
                            std::string* error) {
  if (!created_) return true;
  return write_undo_data(undo.plan, dstmul, &index_, &data_, &written_, error) &&
         (!sync || (index_.Sync(error) && data_.Sync(error))) && index_.Close(error) &&
         data_.Close(error);
}

bool UndoOutputs::WriteConfig(const RunUndo& undo, bool sync, std::string* error) {
  if (!created_) return true;
  return write_undo_config(undo.plan, written_, undo.paths, kWriter, &config_, error) &&
         (!sync || config_.Sync(error)) && config_.Close(error);
}

void UndoOutputs::AddTo(std::vector<OutputFile*>* committed) {
  if (!created_) return;
  committed->push_back(&index_);
  committed->push_back(&data_);
  committed->push_back(&config_);
}

void UndoOutputs::ProtectIn(CommitOptions* commit) const {
  if (!created_) return;
  for (const OutputFile* file : {&index_, &data_, &config_}) {
    commit->never_replaced.push_back(file->final_path());
  }
}
