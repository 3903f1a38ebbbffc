// Where a merge writes its pair: idx.wfg and mul.wfg in the working
// directory or in -o DIR, or the destination pair itself (--in-place), with
// the names under which the earlier files are kept.

#ifndef IDXMERGE_TOOL_OUTPUTS_H_
#define IDXMERGE_TOOL_OUTPUTS_H_

#include <string>
#include <vector>

#include "file_io.h"

struct OutputPlacement {
  bool has_output_dir = false;
  std::string output_dir;
  bool in_place = false;
  std::string backup_suffix;  // with in_place; empty: no backup
  // The option that writes the destination pair itself, as messages name it.
  const char* in_place_option = "--in-place";
};

struct OutputPaths {
  std::string index;
  std::string data;
  std::string index_backup;  // empty: not kept
  std::string data_backup;
};

// Chooses the outputs. With in_place they are the files that the
// destination paths lead to (a symbolic link stays and names the new file).
// Returns 0, or 2 with the message in *error where writing would lose data:
// both destination paths naming one file in place, a backup name that is
// one of the pair or any other of the run's `inputs`, or an output or
// backup that is one of the run's configurations `config_paths`, all
// compared as files, however spelt.
int choose_outputs(const OutputPlacement& placement, const std::string& didxfile,
                   const std::string& dmulfile, const InputFile& dstidx, const InputFile& dstmul,
                   const std::vector<std::string>& inputs,
                   const std::vector<std::string>& config_paths, OutputPaths* outputs,
                   std::string* error);

// The names choose_outputs() gives the outputs and backups, unchecked: what
// the run will write, known before the inputs are opened.
OutputPaths output_names(const OutputPlacement& placement, const std::string& didxfile,
                         const std::string& dmulfile);

// Every file a merge with `placement` may write, outputs and backups, known
// before the inputs are opened, so that a run takes the locks of all its
// directories at once, with those of its `inputs`, and holds them from its
// first read to the end of its commit.
std::vector<std::string> files_of_run(const OutputPlacement& placement,
                                      const std::string& didxfile, const std::string& dmulfile,
                                      const std::vector<std::string>& inputs);

// Creates and removes a temporary beside each output, as the merge creates
// them, so that a dry run fails where the merge could not create its
// outputs (a read-only or full file system, /proc); false with the merge's
// message. The directories are left as they were.
bool probe_outputs(const OutputPaths& outputs, std::string* error);

#endif  // IDXMERGE_TOOL_OUTPUTS_H_
