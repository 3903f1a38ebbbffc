// The few file-system operations that the shared part of file_io needs,
// implemented once per platform. Internal to file_io.

#ifndef IDXMERGE_TOOL_FILE_IO_PLATFORM_H_
#define IDXMERGE_TOOL_FILE_IO_PLATFORM_H_

#include <cstddef>
#include <string>

#if defined(_WIN32)
#include <functional>
#endif

namespace file_io_platform {

// Renames `from` onto `to`, replacing a file that `to` names; false with the
// reason ("'to': Permission denied") on failure. On Windows this and
// remove_file() try again for a while when the file is in use (see
// retry_while_busy).
bool rename_replacing(const std::string& from, const std::string& to, std::string* reason);
// Makes `link` a second name of the file `target`; false where it cannot,
// with the reason ("'link': Invalid cross-device link").
bool hard_link(const std::string& target, const std::string& link, std::string* reason);
bool exists(const std::string& path);
// Removes `path`; a file that is not there, or cannot be removed, stays as
// it is without a word.
void remove_file(const std::string& path);
#if defined(_WIN32)
// How long retry_while_busy() tries, in milliseconds.
constexpr unsigned long kBusyRetryMilliseconds = 2000;
// Runs `operation`, which sets the last error when it fails, until it
// succeeds, fails for another reason than a sharing violation or denied
// access, or has been tried for kBusyRetryMilliseconds, with waits that
// grow from 1 to 250 ms. Indexers and virus scanners open a file for a
// moment after it was written, so a rename or delete right after it meets
// a file in use; the error is then that of the last try.
bool retry_while_busy(const std::function<bool()>& operation);
#endif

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
