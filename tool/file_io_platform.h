// The few file-system operations that the shared part of file_io needs,
// implemented once per platform. Internal to file_io.

#ifndef IDXMERGE_TOOL_FILE_IO_PLATFORM_H_
#define IDXMERGE_TOOL_FILE_IO_PLATFORM_H_

#include <cstddef>
#include <string>

namespace file_io_platform {

// Renames `from` onto `to`, replacing a file that `to` names; false with the
// reason ("'to': Permission denied") on failure.
bool rename_replacing(const std::string& from, const std::string& to, std::string* reason);
// Makes `link` a second name of the file `target`; false where it cannot,
// with the reason ("'link': Invalid cross-device link").
bool hard_link(const std::string& target, const std::string& link, std::string* reason);
bool exists(const std::string& path);
void remove_file(const std::string& path);
// The reason that names `path` as a directory ("'path': Is a directory").
std::string directory_reason(const std::string& path);

// Temporaries that the cleanup signals must remove. The table is fixed and
// its flags are lock-free atomics, so a signal handler (or the console
// handler thread on Windows) may walk it at any time.
// Registers `path`; returns its slot, or -1 when the table is full or the
// path too long (the file is then not removed by a signal).
int register_cleanup(const std::string& path);
void release_cleanup(int slot);
// Calls remove(path) for every registered temporary.
void remove_registered(void (*remove)(const char* path));

// While one lives, the cleanup signals (console events on Windows) wait, so
// that renaming the outputs is never cut in half.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

 private:
  alignas(alignof(std::max_align_t)) unsigned char saved_[256];  // saved signal state
};

}  // namespace file_io_platform

#endif  // IDXMERGE_TOOL_FILE_IO_PLATFORM_H_
