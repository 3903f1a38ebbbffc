// The part of file_io that is the same on every platform.

#include "file_io.h"

#include "file_io_platform.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace fp = file_io_platform;

namespace {

constexpr int kCleanupSlots = 8;
constexpr std::size_t kCleanupPathBytes = 1024;
char g_cleanup_paths[kCleanupSlots][kCleanupPathBytes];
std::atomic<bool> g_cleanup_used[kCleanupSlots];
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers read these flags");

}  // namespace

int fp::register_cleanup(const std::string& path) {
  if (path.size() >= kCleanupPathBytes) return -1;
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (!g_cleanup_used[i].load()) {
      std::memcpy(g_cleanup_paths[i], path.c_str(), path.size() + 1);
      g_cleanup_used[i].store(true);
      return i;
    }
  }
  return -1;
}

void fp::release_cleanup(int slot) {
  if (slot >= 0) g_cleanup_used[slot].store(false);
}

void fp::remove_registered(void (*remove)(const char* path)) {
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (g_cleanup_used[i].load()) remove(g_cleanup_paths[i]);
  }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  CloseQuietly();
  if (!temp_path_.empty()) {
    fp::remove_file(temp_path_);
    temp_path_.clear();
  }
  fp::release_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

namespace {

// An earlier output file to be kept under a backup name: first as a second
// name beside the backup (made before anything is renamed, so that failing
// to make it changes nothing), renamed onto the backup name once both
// outputs are in place.
struct Backup {
  std::string final_path;
  std::string name;    // the backup name
  std::string staged;  // the second name, while it exists
};

bool stage_backup(const OutputFile& output, const std::string& final_path,
                  const std::string& name, Backup* backup, std::string* error) {
  backup->final_path = final_path;
  backup->name = name;
  if (name.empty() || !fp::exists(final_path)) return true;
  // The temporary's unique suffix keeps runs from meeting.
  backup->staged = name + output.temp_path().substr(final_path.size());
  fp::remove_file(backup->staged);
  std::string reason;
  if (!fp::hard_link(final_path, backup->staged, &reason)) {
    backup->staged.clear();
    *error = "cannot keep the earlier '" + final_path + "' as '" + name + "': " + reason +
             "; nothing was changed";
    return false;
  }
  return true;
}

void drop_backup(Backup* backup) {
  if (!backup->staged.empty()) fp::remove_file(backup->staged);
  backup->staged.clear();
}

bool finish_backup(Backup* backup, std::string* error) {
  if (backup->staged.empty()) return true;
  std::string reason;
  if (fp::rename_replacing(backup->staged, backup->name, &reason)) {
    backup->staged.clear();
    return true;
  }
  drop_backup(backup);
  *error = "the merged files are in place, but the earlier '" + backup->final_path +
           "' could not be kept: cannot rename to " + reason;
  return false;
}

}  // namespace

bool commit_outputs(OutputFile* first, OutputFile* second, std::string* error,
                    const CommitOptions& options) {
  for (const OutputFile* f : {first, second}) {
    if (is_directory(f->final_path_)) {
      *error = fp::directory_reason(f->final_path_) + "; the output cannot replace it";
      return false;
    }
  }
  const fp::CleanupSignalsHeld held;

  Backup backups[2];
  if (!stage_backup(*first, first->final_path_, options.first_backup, &backups[0], error) ||
      !stage_backup(*second, second->final_path_, options.second_backup, &backups[1], error)) {
    for (Backup& b : backups) drop_backup(&b);
    first->Discard();
    second->Discard();
    return false;
  }

  // Keep the first output's earlier file under a second name until both
  // renames are done, so that it can be put back if the second one fails.
  const bool had_first = fp::exists(first->final_path_);
  std::string kept;
  if (had_first) {
    kept = first->temp_path_ + ".old";
    fp::remove_file(kept);
    std::string ignored;
    if (!fp::hard_link(first->final_path_, kept, &ignored)) kept.clear();
  }

  bool renamed = false;
  std::string reason;
  if (!fp::rename_replacing(first->temp_path_, first->final_path_, &reason)) {
    *error = "cannot rename '" + first->temp_path_ + "' to " + reason;
  } else if (!fp::rename_replacing(second->temp_path_, second->final_path_, &reason)) {
    *error = "cannot rename '" + second->temp_path_ + "' to " + reason;
    bool restored = false;
    if (!kept.empty()) {
      std::string ignored;
      restored = fp::rename_replacing(kept, first->final_path_, &ignored);
      if (restored) kept.clear();
    } else if (!had_first) {
      fp::remove_file(first->final_path_);
      restored = true;
    }
    if (!restored) {
      *error += "; '" + first->final_path_ + "' could not be given back its earlier file";
    }
  } else {
    renamed = true;
  }
  if (!kept.empty()) fp::remove_file(kept);
  bool ok = renamed;
  for (Backup& b : backups) {
    if (renamed) {
      ok = finish_backup(&b, error) && ok;
    } else {
      drop_backup(&b);
    }
  }
  // A renamed temporary is gone; Discard() then has nothing to remove.
  if (renamed) {
    first->temp_path_.clear();
    second->temp_path_.clear();
  }
  first->Discard();
  second->Discard();
  return ok;
}
