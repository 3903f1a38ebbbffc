/*
 * Works out which two files a merge writes and which names keep the earlier pair, and turns down
 * placements that would overwrite something the run still needs. One routine derives the names
 * from the placement alone, touching no open file. The checks run on its result, with a usage exit
 * code and a message at the first conflict. The list of files to lock and the trial creation of
 * the outputs serve the steps around that choice. The lock list builds its names separately, so a
 * change to the naming must be made in both places.
 */
#include "outputs.h"

#include "cli.h"
#include "commit.h"

namespace {

const char kOutputIndex[] = "idx.wfg";
const char kOutputData[] = "mul.wfg";

// The checks run in order and the first conflict ends them. *outputs is filled before the backup
// checks, so after a usage error it may already hold names that must not be used.
int choose_in_place_outputs(const OutputPlacement& placement, const std::string& didxfile,
                            const std::string& dmulfile, const InputFile& dstidx,
                            const InputFile& dstmul, const std::vector<std::string>& inputs,
                            OutputPaths* outputs, std::string* error) {
  if (dstidx.SameFile(dstmul)) {
    *error = std::string(placement.in_place_option) + ": DSTIDX '" + didxfile + "' and DSTMUL '" +
             dmulfile + "' name the same file";
    return kExitUsage;
  }
  *outputs = output_names(placement, didxfile, dmulfile);
  // Without a suffix both backup names are empty, and everything below compares only backup names.
  if (placement.backup_suffix.empty()) return kExitOk;
  // Every name the commit touches, compared by the file it is or will be,
  // not by spelling ("./d.idx.bak", "D.IDX.BAK" on Windows).
  const std::string pair[] = {didxfile, dmulfile, outputs->index, outputs->data};
  // With DSTIDX "a", DSTMUL "a.bak" and suffix ".bak", the index backup is "a.bak", which is
  // DSTMUL itself. The pair is listed both as written and with links resolved, because a backup
  // could land on either the link or its target.
  for (const std::string& backup : {outputs->index_backup, outputs->data_backup}) {
    for (const std::string& file : pair) {
      if (same_file_name(backup, file)) {
        *error = "--in-place=" + placement.backup_suffix + ": the backup '" + backup +
                 "' would replace '" + file + "', one of the destination pair";
        return kExitUsage;
      }
    }
  }
  // Inputs are never written: a source pair restored from a backup has
  // the backup's very name.
  for (const std::string& backup : {outputs->index_backup, outputs->data_backup}) {
    for (const std::string& input : inputs) {
      // An empty entry names no file, so it is passed over.
      if (!input.empty() && same_file_name(backup, input)) {
        *error = "--in-place=" + placement.backup_suffix + ": the backup '" + backup +
                 "' would replace '" + input + "', an input of this run";
        return kExitUsage;
      }
    }
  }
  for (const std::string& backup : {outputs->index_backup, outputs->data_backup}) {
    // Only the last part of the path counts here; the directory makes no difference.
    if (is_update_file_name(base_name(backup))) {
      *error = "--in-place=" + placement.backup_suffix + ": the backup '" + backup +
               "' would take a name of the kind the update uses for its own files";
      return kExitUsage;
    }
  }
  // Both backups get the same suffix, so differently written paths can still meet in one file, for
  // example through a link.
  if (same_file_name(outputs->index_backup, outputs->data_backup)) {
    *error = "--in-place=" + placement.backup_suffix + ": the backups '" + outputs->index_backup +
             "' and '" + outputs->data_backup + "' name the same file";
    return kExitUsage;
  }
  return kExitOk;
}

// A configuration is read whole before anything is written, yet an output
// or backup put in its place would lose it: unlike the other inputs, it is
// never written over.
int check_configuration_kept(const OutputPlacement& placement, const OutputPaths& outputs,
                             const std::string& config_path, std::string* error) {
  const ResolvedName config = resolve_name(config_path);
  // Outside in-place mode no option is to blame for the output name, so the message starts without
  // one.
  const std::string lead = placement.in_place ? std::string(placement.in_place_option) + ": " : "";
  for (const std::string* output : {&outputs.index, &outputs.data}) {
    if (same_file_name(resolve_name(*output), config)) {
      *error = lead + "the output '" + *output + "' would replace '" + config_path +
               "', the configuration of this run";
      return kExitUsage;
    }
  }
  for (const std::string* backup : {&outputs.index_backup, &outputs.data_backup}) {
    // Backup names stay empty unless the run is in place with a suffix.
    if (!backup->empty() && same_file_name(resolve_name(*backup), config)) {
      *error = "--in-place=" + placement.backup_suffix + ": the backup '" + *backup +
               "' would replace '" + config_path + "', the configuration of this run";
      return kExitUsage;
    }
  }
  return kExitOk;
}

}  // namespace

int choose_outputs(const OutputPlacement& placement, const std::string& didxfile,
                   const std::string& dmulfile, const InputFile& dstidx, const InputFile& dstmul,
                   const std::vector<std::string>& inputs,
                   const std::vector<std::string>& config_paths, OutputPaths* outputs,
                   std::string* error) {
  if (placement.in_place) {
    const int chosen = choose_in_place_outputs(placement, didxfile, dmulfile, dstidx, dstmul,
                                               inputs, outputs, error);
    if (chosen != kExitOk) return chosen;
  } else {
    *outputs = output_names(placement, didxfile, dmulfile);
  }
  // Applies to both modes. Outside in-place mode this is the only comparison made, so other inputs
  // are not checked against the outputs.
  for (const std::string& config_path : config_paths) {
    const int kept = check_configuration_kept(placement, *outputs, config_path, error);
    if (kept != kExitOk) return kept;
  }
  return kExitOk;
}

OutputPaths output_names(const OutputPlacement& placement, const std::string& didxfile,
                         const std::string& dmulfile) {
  OutputPaths outputs;
  if (!placement.in_place) {
    outputs.index =
        placement.has_output_dir ? join_path(placement.output_dir, kOutputIndex) : kOutputIndex;
    outputs.data =
        placement.has_output_dir ? join_path(placement.output_dir, kOutputData) : kOutputData;
    return outputs;
  }
  // The output follows a link but the backup does not: if d.idx links to store/real.idx and the
  // suffix is ".bak", the new file goes to store/real.idx and the backup is d.idx.bak, beside the
  // link.
  outputs.index = resolve_link(didxfile);
  outputs.data = resolve_link(dmulfile);
  if (!placement.backup_suffix.empty()) {
    outputs.index_backup = didxfile + placement.backup_suffix;
    outputs.data_backup = dmulfile + placement.backup_suffix;
  }
  return outputs;
}

bool probe_outputs(const OutputPaths& outputs, std::string* error) {
  for (const std::string& name : {outputs.index, outputs.data}) {
    OutputFile probe;
    if (!probe.Create(name, error)) return false;
    // Discarded before the next name is tried, so a failure on the data file leaves no probe of
    // the index behind.
    probe.Discard();
  }
  return true;
}

std::vector<std::string> files_of_run(const OutputPlacement& placement,
                                      const std::string& didxfile, const std::string& dmulfile,
                                      const std::vector<std::string>& inputs) {
  // Starts from the inputs and only appends, so a file may appear twice when an input is also a
  // destination.
  std::vector<std::string> files = inputs;
  if (!placement.in_place) {
    // The working directory is spelled out as "." here, where output_names() leaves the bare file
    // name.
    const std::string dir = placement.has_output_dir ? placement.output_dir : ".";
    files.push_back(join_path(dir, kOutputIndex));
    files.push_back(join_path(dir, kOutputData));
    return files;
  }
  for (const std::string& path : {didxfile, dmulfile}) {
    // An empty path with suffix ".bak" would otherwise add a file called just ".bak".
    if (path.empty()) continue;
    files.push_back(resolve_link(path));
    // A backup that is a link leads the commit into another directory.
    if (!placement.backup_suffix.empty()) files.push_back(path + placement.backup_suffix);
  }
  return files;
}
