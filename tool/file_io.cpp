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
