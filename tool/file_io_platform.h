// The few file-system operations that the shared part of file_io needs,
// implemented once per platform. Internal to file_io.

#ifndef IDXMERGE_TOOL_FILE_IO_PLATFORM_H_
#define IDXMERGE_TOOL_FILE_IO_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <functional>
#endif

class InputFile;

// The inputs that allow parking and hold their descriptor, those read last
// first, and how many may (file_io.cpp); InputFile tells it of its own.
class ParkingLot {
 public:
  static void Opened(const InputFile* file);
  static void Closed(const InputFile* file);
  // Makes `file` the one read last, taking back its descriptor if parked.
  static bool Use(const InputFile* file, std::string* error);
  static void SetLimit(std::size_t limit);

 private:
  static void MakeRoom(std::size_t coming);

  static std::vector<const InputFile*> open_;
  static std::size_t limit_;
};

namespace file_io_platform {

// Renames `from` onto `to`, replacing a file that `to` names; false with the
// reason ("'to': Permission denied") on failure. With `write_through` the
// rename is on the disk when it returns, where the system offers that per
// call (Windows); elsewhere the caller flushes the directory. On Windows
// this and remove_file() try again for a while when the file is in use
// (see retry_while_busy).
bool rename_replacing(const std::string& from, const std::string& to, std::string* reason,
                      bool write_through = false);
// Makes `link` a second name of the file `target`; false where it cannot,
// with the reason ("'link': Invalid cross-device link").
bool hard_link(const std::string& target, const std::string& link, std::string* reason);
bool exists(const std::string& path);
// Makes the directory `path`, whose parent must exist; false with the
// reason ("'u': File exists").
bool make_directory(const std::string& path, std::string* reason);
// Removes the directory `path` where it is empty; anything else stays as
// it is, without a word.
void remove_empty_directory(const std::string& path);
// The absolute path by which the system reaches the existing directory
// `dir` from its root: on POSIX with every link resolved, since ".." there
// leads to the parent of where a link points; on Windows, where ".." is
// taken from the text, the full path. False where it cannot be told.
bool full_directory(const std::string& dir, std::string* full);
// Removes `path`; a file that is not there, or cannot be removed, stays as
// it is without a word.
// Removes the file `path`; false with the reason (when `reason` is given)
// where it cannot.
bool remove_file(const std::string& path, std::string* reason = nullptr);
// Whether the file `path` is read-only (Windows: the attribute; POSIX:
// never, the mode stays with the file), and making it so again: replacing
// a read-only file clears the attribute of that file, which a backup
// keeps under another name.
bool is_read_only(const std::string& path);
void make_read_only(const std::string& path);

// The names of the entries of directory `dir` ("." and ".." left out);
// false with the reason ("'dir': Too many open files") when it cannot be
// read.
bool list_directory(const std::string& dir, std::vector<std::string>* names, std::string* reason);

// True when `path` itself (not a link to it) is a regular file: nothing
// else is ever opened as an update record, so that a FIFO cannot block.
bool is_plain_file(const std::string& path);
// The size of the file `path`; false where it cannot be told.
bool file_size(const std::string& path, std::uint64_t* size);

// True when nothing holds the lock of the temporary `path`: the run that
// wrote it has ended. False when a live run holds it, or it cannot be told.
bool temporary_is_abandoned(const std::string& path);

// The update lock of one directory, held by the process while it lives: an
// open descriptor with flock() on POSIX, a named mutex on Windows. The
// system drops it when the process ends, however it ends; no file is left.
using LockHandle = std::intptr_t;
constexpr LockHandle kNoLock = -1;
// Takes the lock of `dir`; with `wait` false, returns kNoLock at once when
// another process holds it (*busy true). Where the directory cannot be
// locked at all (a file system without locks) returns kNoLock with *busy
// false: the update goes on unserialised, as it would without the lock. A
// lock refused for want of resources (descriptors, memory) is no such
// file system: kNoLock with the reason in *refused, and the run fails; so
// is a directory that exists but cannot be opened to be locked.
LockHandle lock_directory(const std::string& dir, bool wait, bool* busy, std::string* refused);
void unlock_directory(LockHandle lock);
// Whether the lock `lock` is that of the directory `dir` names now: on
// POSIX the very directory its descriptor was opened on (one removed and
// made again under that name since is another); on Windows, where a lock
// is named by the identity its caller found `dir` to have, always.
bool lock_is_on(LockHandle lock, const std::string& dir);
// What names a directory whatever its spelling, through links (its
// file_identity(); on Windows, where the directory cannot be opened, the
// lower-cased full path); empty when it does not exist.
std::string directory_identity(const std::string& dir);

// What names a file whatever the path it is reached by (device and inode,
// volume and file index); empty when it does not exist.
std::string file_identity(const std::string& path);

// The identity of the file at `path` with its size and time of last change
// ("dev:ino size mtime"): another text once it has been replaced, written
// to or copied over; empty when it does not exist.
std::string file_stamp(const std::string& path);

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
// Registers `path`, of any length; returns its slot, or -1 when all slots
// are taken (a run registers a handful; the caller refuses the file then).
int register_cleanup(const std::string& path);
void release_cleanup(int slot);
// Calls remove(path) for every registered temporary.
void remove_registered(void (*remove)(const char* path));

// The undo of a begun append that the cleanup signals do before the
// process ends, before they remove the temporaries: each grown file is cut
// back to its earlier length through a descriptor (a handle on Windows) of
// its own, held open from before the first byte is appended, so that only
// the very file that was grown is cut, whatever its name leads to by then,
// and only while it has the very length the run gave it (each of its
// writes checked to have gone right after the last), as cut_back_open_file()
// tells it: no byte another program appended before that look is cut, but
// bytes appended between it and the cut, the next call, would be; and
// only when every one was cut back are the
// append's own files (its update record, then its guards) removed, so
// that a file that cannot be cut back keeps the record by which the next
// run settles it.
//
// Registered before the append begins, released once the commit has put
// its own record in place (that update goes forward) or the run has undone
// the append itself. Both with the cleanup signals held
// (CleanupSignalsHeld), so that a handler never meets an entry half made.
struct AppendUndoFile {
  std::string path;
  std::uint64_t length = 0;  // before the append
  std::string identity;      // as file_identity() says; the file opened must be this one
};
// Returns the token of the undo (never 0, never given twice), or 0 with
// the reason in *reason when a file cannot be opened, is not the one its
// identity names, or all the table's entries are taken.
int register_append_undo(const std::vector<AppendUndoFile>& files,
                         const std::vector<std::string>& remove_after, std::string* reason);
// Lets go of the undo `token` (nothing when it was let go of already).
void release_append_undo(int token);
// The file of identity `identity` now has the length `length`, all of it
// past its earlier length the run's own. With the cleanup signals held.
void note_appended_length(const std::string& identity, std::uint64_t length);
// How a cut back of a grown file ended: cut (or at its earlier length
// already), or left as it is, being another file than the one the run grew
// or of another length than `own`, or failed.
enum class CutBack : char { kCut, kOtherFile, kOtherLength, kFailed };
// Cuts the file open as `handle` (open_for_cut_back) back to `length`
// bytes, unless it is that long already, and only while it holds exactly
// `own` bytes: its length is told on `handle` (*size) by the call right
// before the one that cuts. No call of the system cuts a file only at a
// given length, so bytes another program appends between those two calls
// would be cut with the run's; that window, two system calls wide, is the
// one no check can close. Async-signal-safe: the handlers cut through it.
CutBack cut_back_open_file(std::intptr_t handle, std::uint64_t length, std::uint64_t own,
                           std::uint64_t* size);
// The reason of a cut_back_open_file() of `path` that failed, told right
// after it ("'d.mul': Input/output error").
std::string cut_back_failure(const std::string& path);
// cut_back_open_file() through a descriptor of its own, opened for this
// cut, and only where it is the file of `identity` (any, where empty).
// *reason says why where it fails ("cannot cut back 'd.mul': Input/output
// error").
CutBack cut_back_file(const std::string& path, const std::string& identity, std::uint64_t length,
                      std::uint64_t own, std::uint64_t* size, std::string* reason);

// What the handlers do: cut_back(handle, length, own) for each grown file
// of each registered undo (`own`: the length the run gave it), then, where
// all succeeded, remove(path) for its own files. Allocates nothing. Returns
// the record of an undo that could not cut back every file (it stays, for
// the next run), or null.
const char* undo_registered_appends(bool (*cut_back)(std::intptr_t handle, std::uint64_t length,
                                                     std::uint64_t own),
                                    void (*remove)(const char* path));

// The directories the run made (MadeDirectory) that the cleanup signals
// remove, once the temporaries are gone, where the run leaves them empty.
// A directory another run is at work in is never removed: the handler
// removes one only while the run holds its update lock, or where it takes
// that lock without waiting. Each entry keeps the directory's identity
// and, on POSIX, a descriptor of it, held open so that its identity names
// no other directory and the handler can lock it. Registered and released
// with the cleanup signals held, so that a handler never meets an entry
// half made; returns the slot, or -1 with the reason.
int register_made_directory(const std::string& path, const std::string& identity,
                            std::string* reason);
void release_made_directory(int slot);
// The run has taken (`locked`) or let go of the update lock of the
// directory of identity `identity`.
void note_directory_lock(const std::string& identity, bool locked);
// Whether `identity` is that of a registered directory whose lock the run
// holds.
bool made_directory_locked(const std::string& identity);
// What the handlers do: remove(path, handle, identity, locked) for each
// registered directory, which removes it where it is empty, is still the
// directory made and no other run holds its lock, and returns false where
// it leaves it because its lock could not be had. The path of one so
// left, or null. Allocates nothing.
const char* remove_made_directories(bool (*remove)(const char* path, std::intptr_t handle,
                                                   const char* identity, bool locked));
// The platform's part: the handle an entry keeps of the directory `path`
// (a descriptor on POSIX; none on Windows, whose locks are named by the
// identity), and closing it again.
bool open_made_directory(const std::string& path, std::intptr_t* handle, std::string* reason);
void close_made_directory(std::intptr_t handle);

// What a run that the cleanup signals end leaves: the handler says it in
// one line on standard error once it has done its work, after ending a
// line left open there (the progress line):
//   kNothingChanged  "NAME: interrupted: nothing changed"
//   kUpdateRecorded  "NAME: interrupted: the update is recorded in 'PATH', and
//                     the next run that reads or writes these files finishes it"
//   kUpdateDone      "NAME: interrupted: the new files are in place"
//   kAppendLeft      "NAME: interrupted: 'PATH' is left as it is, and what this
//                     run appended to it is not cut back"
// and, whatever was noted, where the handler's undo of an append could not
// cut back a file (`append_left`, its record):
//                    "NAME: interrupted: what this run appended is not cut
//                     back; the update stays recorded in 'PATH'"
// A directory the run made that the handler left (`made_left`, see
// remove_made_directories) is told too: "nothing changed" becomes
//                    "nothing changed but for the empty directory 'DIR',
//                     which this run made; it stays, since another run may
//                     be at work in it"
// and after any other line "; the empty directory 'DIR', which this run
// made, stays, since another run may be at work in it" is added.
// The steps that make one of these true note it as they make it so, with the
// cleanup signals held or before the change that it names.
enum class Interrupted : char { kNothingChanged, kUpdateRecorded, kUpdateDone, kAppendLeft };
void note_interrupted(Interrupted what, const std::string& path = std::string());
// Writes the line through `write`, which the handler makes async-signal-safe.
void tell_interrupted(void (*write)(const char* text, std::size_t n), const char* append_left,
                      const char* made_left);
// The platform's part: opening a file for an undo (a regular file, its
// identity told as file_identity() words it), and closing it again.
bool open_for_cut_back(const std::string& path, std::intptr_t* handle, std::string* identity,
                       std::string* reason);
void close_for_cut_back(std::intptr_t handle);

// While one lives, the cleanup signals (console events on Windows) wait, so
// that renaming the outputs is never cut in half. Holds nest.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

 private:
  alignas(alignof(std::max_align_t)) unsigned char saved_[256];  // saved signal state
};

// While the cleanup signals are held: whether one of them has come and
// waits to end the process (a signal the process ignores does not count).
bool cleanup_signal_waiting();
// Takes the signal that waits, which then does not end the process: what it
// came during was finished. Its name for a message ("SIGTERM"; "Ctrl+C" on
// Windows); empty where none waited. Called with the signals held.
std::string take_waiting_signal();
// Once the hold is let go: a signal that waited has ended the process (on
// POSIX when the hold ended; on Windows this waits for the console
// handler, which ends it). Returns where none waited.
void let_waiting_signal_end_the_process();

}  // namespace file_io_platform

#endif  // IDXMERGE_TOOL_FILE_IO_PLATFORM_H_
