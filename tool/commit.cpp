// STUB, see commit.h.
#include "commit.h"

#include "file_io_platform.h"

bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error) {
  (void)options;
  for (OutputFile* output : outputs) {
    std::string reason;
    if (!file_io_platform::rename_replacing(output->temp_path(), output->final_path(), &reason)) {
      *error = "cannot rename '" + output->temp_path() + "' to " + reason;
      for (OutputFile* o : outputs) o->Discard();
      return false;
    }
    output->MarkCommitted();
  }
  return true;
}

bool settle_pending_updates(const std::vector<std::string>&, PendingAction,
                            std::vector<std::string>*, std::string*) {
  return true;
}

bool has_pending_update(const std::vector<std::string>&) { return false; }
