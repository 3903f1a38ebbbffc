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

void OutputFile::MarkCommitted() {
  CloseQuietly();
  temp_path_.clear();
  fp::release_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

