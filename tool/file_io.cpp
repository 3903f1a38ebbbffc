// The part of file_io that is the same on every platform.

#include "file_io.h"

#include "file_io_platform.h"

namespace fp = file_io_platform;

bool commit_outputs(OutputFile* first, OutputFile* second, std::string* error) {
  for (const OutputFile* f : {first, second}) {
    if (is_directory(f->final_path_)) {
      *error = fp::directory_reason(f->final_path_) + "; the output cannot replace it";
      return false;
    }
  }
  const fp::CleanupSignalsHeld held;

  // Keep the first output's earlier file under a second name until both
  // renames are done, so that it can be put back if the second one fails.
  const bool had_first = fp::exists(first->final_path_);
  std::string backup;
  if (had_first) {
    backup = first->temp_path_ + ".old";
    fp::remove_file(backup);
    if (!fp::hard_link(first->final_path_, backup)) backup.clear();
  }

  bool ok = false;
  std::string reason;
  if (!fp::rename_replacing(first->temp_path_, first->final_path_, &reason)) {
    *error = "cannot rename '" + first->temp_path_ + "' to " + reason;
  } else if (!fp::rename_replacing(second->temp_path_, second->final_path_, &reason)) {
    *error = "cannot rename '" + second->temp_path_ + "' to " + reason;
    bool restored = false;
    if (!backup.empty()) {
      std::string ignored;
      restored = fp::rename_replacing(backup, first->final_path_, &ignored);
      if (restored) backup.clear();
    } else if (!had_first) {
      fp::remove_file(first->final_path_);
      restored = true;
    }
    if (!restored) {
      *error += "; '" + first->final_path_ + "' could not be given back its earlier file";
    }
  } else {
    ok = true;
  }
  if (!backup.empty()) fp::remove_file(backup);
  // A renamed temporary is gone; Discard() then has nothing to remove.
  if (ok) {
    first->temp_path_.clear();
    second->temp_path_.clear();
  }
  first->Discard();
  second->Discard();
  return ok;
}
