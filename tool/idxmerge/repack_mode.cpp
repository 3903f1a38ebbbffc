#include "repack_mode.h"

#include <string>
#include <vector>

#include "cli.h"
#include "commit.h"
#include "console.h"
#include "file_io.h"
#include "findings.h"
#include "inputs.h"
#include "outputs.h"
#include "repack.h"
#include "run_steps.h"

namespace {

// Writes the pair anew to temporaries beside the outputs and commits them,
// the inputs closed first, as the merge does.
int repack_and_commit(const Options& options, InputFile* idx, InputFile* mul,
                      const OutputPaths& outputs, RepackSummary* summary) {
  std::string error;
  OutputFile out_idx, out_mul;
  const bool written = out_idx.Create(outputs.index, &error) &&
                       out_mul.Create(outputs.data, &error) &&
                       repack_pair(idx, mul, &out_idx, &out_mul, CopyMethod::kFastest, summary,
                                   &error) &&
                       (!options.sync || (out_idx.Sync(&error) && out_mul.Sync(&error))) &&
                       out_idx.Close(&error) && out_mul.Close(&error);
  if (!written) {
    fail(error);
    return kExitFailure;
  }
  idx->Close();
  mul->Close();
  CommitOptions commit;
  commit.backups = {outputs.index_backup, outputs.data_backup};
  commit.sync = options.sync;
  commit.inputs = {options.repack_index, options.repack_data};
  std::string notice;
  if (!commit_outputs({&out_idx, &out_mul}, commit, &error, &notice)) {
    fail(error);
    return kExitFailure;
  }
  if (!notice.empty()) fail(notice);
  return kExitOk;
}

// With -v, once the pair is in place: what the repack wrote. A summary
// that cannot be shown does not undo it.
void report_repack(const RepackSummary& summary) {
  const std::string text = std::to_string(summary.records) + " records, " +
                           std::to_string(summary.data_bytes) + " bytes of data, " +
                           std::to_string(summary.dropped_bytes) + " bytes left out\n";
  if (!write_stdout(text)) fail("warning: cannot write the summary to standard output");
}

}  // namespace

// The pair written anew through the merge's writer and the commit.
int run_repack_mode(const Options& options) {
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
  Findings findings(options.strict);
  if (!settle(pending_action(options, findings), input_paths)) return kExitFailure;
  if (!open_inputs("idxmerge --repack", inputs, 2)) return kExitFailure;
  report_partial_record("IDX", idx, "left out", &findings);
  OutputPaths outputs;
  int status = choose_checked_outputs(options, options.repack_index, options.repack_data, idx,
                                      mul, input_paths, {}, &outputs);
  if (status == kExitOk) status = settle_outputs_unless_stopped(options, outputs, &findings);
  RepackSummary summary;
  if (status == kExitOk) status = repack_and_commit(options, &idx, &mul, outputs, &summary);
  if (status == kExitOk && options.verbose) report_repack(summary);
  return status;
}
