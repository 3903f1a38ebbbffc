// Files as the merge needs them: inputs that must be regular files and are
// read at absolute positions, and outputs that are written to a temporary
// beside their final name and renamed into place only when complete.
//
// Every failure is returned as false with one line of reason in *error that
// names the file ("'a.idx': No such file or directory").

#ifndef IDXMERGE_TOOL_FILE_IO_H_
#define IDXMERGE_TOOL_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/uio.h>
#define IDXMERGE_HAVE_MMAP 1
#endif

// A file read once from its start to its end, in pieces: a regular file,
// pipe or device, not a directory.
class SequentialFile {
 public:
  SequentialFile() = default;
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  ~SequentialFile();

  bool Open(const std::string& path, std::string* error);
  // Reads up to `n` bytes into `buffer`; *got is 0 at the end of the file.
  bool Read(void* buffer, std::size_t n, std::size_t* got, std::string* error);

 private:
  std::string path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// True when `path` names an existing directory.
bool is_directory(const std::string& path);

// Succeeds when `path` names an existing directory; otherwise the reason
// ("'out': No such file or directory", "'out': Not a directory").
bool check_directory(const std::string& path, std::string* error);

// The file that `path` names in the end, when it is a symbolic link (or a
// chain of them); otherwise, or when that cannot be told, `path` itself.
std::string resolve_link(const std::string& path);

// Flushes to the disk the entries of the directory that holds `path`, so
// that renames in it survive a power loss. Nothing to do on Windows, where
// renames are written through instead.
bool sync_directory_of(const std::string& path, std::string* error);

// `path` made absolute against the working directory (unchanged when it
// cannot be), so that a later run in another directory finds the file.
std::string absolute_path(const std::string& path);

// An absolute `path`, of a file in an existing directory, as the working
// directory reaches it by a relative one ("p1/patch.idx",
// "../p1/patch.idx"), so that the name shows no folders above the two.
// Unchanged when it is relative already, where no relative path leads
// there (another drive or share on Windows), or when that cannot be told.
std::string relative_to_working_directory(const std::string& path);

// The directory part of `path` ("." for a bare name, "/" for "/a").
std::string directory_of(const std::string& path);
// The last component of `path`.
std::string base_name(const std::string& path);
// "dir/name", with no second separator where `dir` ends in one.
std::string join_path(const std::string& dir, const std::string& name);
// `path` with every run of '/' made one, which names the same file: a path
// the configuration can hold, which a "//" would cut short. On Windows a
// leading pair (a UNC path, which a single one would not name) becomes two
// backslashes.
std::string collapse_slashes(const std::string& path);

// True when the directory of `path` holds an entry of its name, of any
// kind: a file, a directory, a link that leads nowhere.
bool name_exists(const std::string& path);
// True when `path` leads to a regular file (through links).
bool is_regular_file(const std::string& path);

// A directory that a run makes for its outputs, one level as mkdir makes
// it (its parent must exist), and removes again when the run leaves it
// empty: a run that fails or is refused after making it, or writes nothing
// there, leaves no trace of it, nor does one that SIGINT, SIGTERM or SIGHUP
// ends (its handler removes it after the temporaries). One that holds
// anything stays, and so does one that another run may be at work in: it
// is removed only while its update lock is to be had without waiting (this
// run holds it, or no other does), and only while its name still leads to
// the directory made. A run that then finds it gone makes it anew.
class MadeDirectory {
 public:
  MadeDirectory() = default;
  MadeDirectory(const MadeDirectory&) = delete;
  MadeDirectory& operator=(const MadeDirectory&) = delete;
  ~MadeDirectory() { Remove(); }

  // Makes `path`; false with the reason ("'u': File exists"). The cleanup
  // signals wait until their handler knows it, so that one that comes as it
  // is made removes it too.
  bool Make(const std::string& path, std::string* error);
  // Removes the directory made, as the class says; nothing where none was.
  void Remove();

 private:
  std::string path_;      // empty: none made
  std::string identity_;  // of the directory made
  int slot_ = -1;         // in the handlers' table
};

// Whether a file could be created in the existing directory `dir`, as a dry
// run checks it where its run would make a directory there: by a file that
// no name holds once the process ends, however it ends (an unnamed file,
// O_TMPFILE, on POSIX; on Windows one the system deletes as it closes it),
// so that even a killed dry run leaves nothing; where the file system has
// no unnamed files (procfs, some network file systems), by the permission
// to write there alone. False with the reason ("'.': Read-only file
// system").
bool probe_directory(const std::string& dir, std::string* error);

// True when `a` and `b` name one file, now or once it exists: the same file
// (through links, hard links or two spellings) where both exist; otherwise
// the same name in the same directory, case-insensitively on Windows.
bool same_file_name(const std::string& a, const std::string& b);
// A name with its link resolved and its file's identity taken, once, for
// comparing it with many others as same_file_name() compares.
struct ResolvedName {
  std::string resolved;  // resolve_link()
  std::string identity;  // of the file there; empty when there is none
};
ResolvedName resolve_name(const std::string& path);
bool same_file_name(const ResolvedName& a, const ResolvedName& b);
// True when `a` and `b` are the same name in the same directory (after
// links), whatever file they hold: two hard links of one file are not.
bool same_path(const std::string& a, const std::string& b);

// Serialises updates: while an UpdateLock holds the directories of some
// paths, no other run commits into them, recovers an interrupted update
// there or creates a temporary there. Locks nest within a process (a second
// UpdateLock on the same directory shares the first one's lock). One
// Acquire takes its directories in one order that every run shares, so two
// runs that each need several never wait for each other; a run takes more
// while it holds some only where the others are already among them. A wait
// longer than a second is said on standard error.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(const std::vector<std::string>& paths) { Acquire(paths); }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() { Release(); }

  // Takes the locks of the directories that hold `paths` (files, which need
  // not exist yet), adding to those already held. A lock refused for want
  // of resources stops it: see ok().
  void Acquire(const std::vector<std::string>& paths);
  // The same without waiting: false, holding nothing more, where another
  // run holds one of them (it is updating files there), or where a lock is
  // refused, which ok() then tells. For a directory a run reaches only
  // through what it finds (a guard), which the one order of Acquire does
  // not cover.
  bool TryAcquire(const std::vector<std::string>& paths);
  void Release();
  // Whether this holds the lock of the directory that `dir` names now (or
  // holds it as one on a file system without locks): false where `dir` is
  // not there, or was removed and made again, or made, since it was
  // locked. A run that must work in `dir` checks this once its locks are
  // held, since the directory it found may have been removed meanwhile by
  // the run that made it.
  bool Holds(const std::string& dir) const;

  // False, with the reason in *error ("cannot lock the directory 'out' for
  // the update: Too many open files"), when a lock could not be taken for
  // want of resources: the caller must not go on as if it were held.
  bool ok(std::string* error) const;

 private:
  // Lets go of the locks this holds from identities_[first] on.
  void ReleaseFrom(std::size_t first);

  std::vector<std::string> identities_;
  std::string refused_;
};

// How many directories an UpdateLock of `paths` locks, each a descriptor
// while it is held.
std::size_t directories_to_lock_count(const std::vector<std::string>& paths);

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens `path` for reading. Fails unless it is a regular file; never
  // blocks, even on a FIFO.
  bool Open(const std::string& path, std::string* error);

  const std::string& path() const { return path_; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }

  // Releases the file (and its mapping). Inputs are closed before outputs
  // are renamed into place: Windows cannot replace a file that is open.
  void Close();

  // True when both name one file (through links, or two spellings of a path).
  bool SameFile(const InputFile& other) const;

  // Lets the file's descriptor go while other inputs are read, where more
  // such inputs are open than set_open_input_limit() allows: it is opened
  // again when it is read next, and must then be the very file opened first
  // (its identity and its size), so that what a run reads of it is what it
  // checked before. A mapping of the file stays. For the source pairs of a
  // run of many configurations.
  void AllowParking();

  // Reads exactly `n` bytes at `offset` into `buffer`. Reaching the end of
  // the file first (the file shrank) is an error, worded as Shrank() says;
  // so is a parked file that is no longer the one opened.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n, std::string* error) const;

  // Where the next bytes at or after `offset` lie that the file system
  // holds as data: bytes before it, from `offset` on, are a hole and read
  // as zeros. `offset` itself where holes cannot be told (no such call on
  // the platform or file system); the size when only holes follow. Fails
  // when the file has shrunk, with the reason worded as Shrank() says.
  bool NextData(std::uint64_t offset, std::uint64_t* data, std::string* error) const;

  // True when the file is now shorter than when it was opened, with the
  // reason in *error: "'b.mul' ended at byte 40 while it was read: " and
  // the words of set_shrink_explanation().
  bool Shrank(std::string* error) const;

#if IDXMERGE_HAVE_MMAP
  // Maps the whole file read-only and returns its first byte, or nullptr
  // when it cannot be mapped (an empty file, no address space). With
  // `populate` all pages are mapped at once, for a file that will be read
  // almost whole. The mapping is only ever handed to the kernel (writev),
  // never read by this process, so a file that shrinks under it yields
  // EFAULT, not a crash. Later calls return the same mapping.
  const unsigned char* Map(bool populate);
  // Maps in the pages of bytes [offset, offset + length) of the mapping in
  // one go, reading those not cached, where the system can. A hint only:
  // false where nothing was mapped in (an older kernel), and the pages are
  // then mapped in as the writes meet them.
  bool Prefetch(std::uint64_t offset, std::uint64_t length) const;
  // Asks the system to start reading bytes [offset, offset + length) from
  // the disk without waiting for them; a hint only, that never fails.
  void ReadAhead(std::uint64_t offset, std::uint64_t length) const;
  // Asks that pages of the file that the mapping reads from the disk come
  // into the page cache in large pieces, which later mappings of the file
  // cover with few entries; a hint only. False where the system takes no
  // such hint or has large pages turned off; a file system that keeps only
  // small pages takes it and ignores it.
  bool PreferLargePages() const;
  // How many of bytes [offset, offset + length) lie in pages that the page
  // cache holds now, clipped to the file: all of them when every page is
  // there, otherwise fewer (whole pages counted); 0 where the system cannot
  // tell.
  std::uint64_t CachedBytes(std::uint64_t offset, std::uint64_t length) const;
#endif

 private:
  // Copy from the descriptor in the kernel.
  friend class OutputFile;
  friend class ParkingLot;

  // The descriptor is there to be used: a parked file is taken back.
  bool Ready(std::string* error) const;
  // The platform's part of parking: the descriptor closed (a mapping kept),
  // and opened again, checked against identity_ and size_.
  void Park() const;
  bool Unpark(std::string* error) const;

  std::string path_;
  std::uint64_t size_ = 0;
  std::string identity_;  // of the file opened: file_identity() words
  bool parkable_ = false;
  mutable bool parked_ = false;
#if defined(_WIN32)
  mutable void* handle_ = nullptr;
#else
  mutable int fd_ = -1;
#endif
#if IDXMERGE_HAVE_MMAP
  void* map_ = nullptr;
#endif
};

// At most `limit` inputs that allow parking hold a descriptor at once, the
// others parked, those read least lately first; by default, any number.
void set_open_input_limit(std::size_t limit);

// How many more files the process may have open at once, where the system
// limits it (POSIX: the soft limit of RLIMIT_NOFILE, less the descriptors
// open now); SIZE_MAX where it sets no limit a run could meet (Windows).
std::size_t descriptors_left();

// Before a run opens `inputs` more inputs that allow parking, keeping
// `reserve` descriptors for what it opens after them (outputs, the
// commit): where they do not all fit, at most as many as fit hold a
// descriptor at once (set_open_input_limit). False, with the reason in
// *error, where not even one pair of them fits. For a run of several
// source pairs: one pair never needs parking.
bool fit_inputs_to_descriptors(std::size_t inputs, std::size_t reserve, std::string* error);

// How the message about an input that shrank while it was read goes on:
// "it was changed during the merge" unless a program says otherwise.
void set_shrink_explanation(const char* words);
// "'PATH' ended at byte AT while it was read: " and those words.
std::string shrank_message(const std::string& path, std::uint64_t at);
// "'PATH' was replaced or changed while it was read: " and those words.
std::string replaced_message(const std::string& path);
// Why a file that `links` names lead to is not grown in place.
std::string has_other_names(const std::string& path, std::uint64_t links);

#if IDXMERGE_HAVE_MMAP
// Runs read(context), which reads bytes of mappings of input files in this
// process. False when a page it touched had no file under it any more (the
// file shrank under its mapping: SIGBUS), having left `read` where it was;
// so `read` must hold nothing that needs to be released.
bool read_mapped(void (*read)(void* context), void* context);
#endif

// A file being written under a temporary name in the directory of its final
// name ("idx.wfg.tmp-XXXXXX"). Until the commit renames it the final name is
// not touched; a discarded or destroyed OutputFile removes its temporary.
// Temporaries are also removed when the process is ended by SIGINT, SIGTERM
// or SIGHUP. While the OutputFile lives it holds a lock on its temporary
// (flock on POSIX, an open handle that shares nothing with a new opener on
// Windows); a run killed outright leaves the file with no lock, and the next
// run that writes beside it removes it (settle_pending_updates).
//
// The new file takes the permission bits, owner and group (POSIX) or the
// attributes, read-only included (Windows), of the file that its final name
// holds when it is created, so that replacing a file keeps what it was.

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates a new, empty temporary for `final_path`.
  bool Create(const std::string& final_path, std::string* error);

  // Writes all `n` bytes; a short write (a full disk, a file-size limit) is
  // an error.
  bool Write(const void* data, std::size_t n, std::string* error);
#if !defined(_WIN32)
  // Writes all bytes of the `count` buffers, in order.
  bool WriteGather(struct iovec* iov, int count, std::string* error);
  // Appends bytes [offset, offset + length) of `in`, copied by the kernel
  // without passing through this process (copy_file_range), in calls of at
  // most `max_call` bytes, looping on short copies. *copied tells how many
  // bytes were appended, also on failure. Reaching the end of `in` first
  // (the file shrank) fails with the wording of InputFile::ReadAt. Where the
  // kernel cannot copy between these files (another file system, an older
  // kernel, FUSE, no such call on the platform) *refused is set and false
  // returned with *error untouched: the caller writes the rest itself.
  bool CopyFrom(const InputFile& in, std::uint64_t offset, std::uint64_t length,
                std::uint64_t max_call, std::uint64_t* copied, bool* refused, std::string* error);
#endif
  // Makes the empty temporary a copy-on-write clone of the whole of `in`
  // (FICLONE). Where the file system has no such clones (or on Windows)
  // *refused is set and false returned with *error untouched.
  bool CloneFrom(const InputFile& in, bool* refused, std::string* error);
  // Bytes written so far.
  std::uint64_t size() const { return size_; }

  // Flushes what was written to the disk (fsync; FlushFileBuffers on
  // Windows); a failure is a failed write.
  bool Sync(std::string* error);

  // Closes the temporary; errors that surface only on close are reported.
  bool Close(std::string* error);
  // Closes and removes the temporary.
  void Discard();
  // Closes the temporary and lets go of it, leaving the file where it is:
  // an update record names it and a later run finishes the update.
  void Abandon();

  const std::string& temp_path() const { return temp_path_; }
  const std::string& final_path() const { return final_path_; }

  // The temporary has been renamed onto the final name: nothing is left to
  // remove.
  void MarkCommitted();

 private:
  // Closes the file, if open, without looking at errors.
  void CloseQuietly();

  std::string final_path_;
  std::string temp_path_;
  std::uint64_t size_ = 0;
  int cleanup_slot_ = -1;
#if defined(_WIN32)
  void* handle_ = nullptr;
  void* lock_handle_ = nullptr;        // held until the temporary is gone
  unsigned long kept_attributes_ = 0;  // of the file replaced; 0: none
#else
  int fd_ = -1;
  int lock_fd_ = -1;  // holds the flock until the temporary is gone
#endif
  // Releases the lock and the signal-cleanup slot.
  void LetGo();
};

// Bytes a run appended to a file in one piece: their length and digest
// (piece_digest), by which the run and a later one tell them from bytes
// another program wrote.
struct AppendedPiece {
  std::uint64_t length = 0;
  std::uint64_t digest = 0;
};
// XXH3-64 of `n` bytes.
std::uint64_t piece_digest(const void* data, std::size_t n);
// True when bytes [from, to) of the file `path` are the first of `pieces`,
// each whole and with its digest; false where they are not, or cannot be
// read.
bool file_holds_pieces(const std::string& path, std::uint64_t from, std::uint64_t to,
                       const std::vector<AppendedPiece>& pieces);

// A data file that a run grows in place: opened for appending, so that the
// system puts every write at the end of the file as it is then, appended
// to and flushed. The bytes it held when opened are never written, and
// neither are bytes another program appends meanwhile: after each write the
// file layer checks where the bytes went, and a write that did not go right
// after the run's own earlier bytes fails the run (the kernel cannot copy
// into such a file, so every byte passes through the process).
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens the existing regular file `path` for appending. A file with other
  // names (hard links) is refused: the pairs behind those names would share
  // its growth and its cutting back, under the locks of other directories.
  bool Open(const std::string& path, std::string* error);

  const std::string& path() const { return path_; }
  // The length the run gave it: when opened, plus the bytes it appended,
  // each write found right after the one before.
  std::uint64_t size() const { return size_; }
  // What names the file opened, whatever becomes of its name (as
  // file_identity() gives it); empty where that cannot be told.
  const std::string& identity() const { return identity_; }
  // The run's appended bytes, a piece per write, in order: the proof that
  // the bytes past the length it was opened at are the run's own.
  const std::vector<AppendedPiece>& written() const { return written_; }

  // Appends all `n` bytes; a short write (a full disk, a file-size limit)
  // is an error. So is a write that another program's bytes came before
  // ("cannot append to 'd.mul': another program wrote to it while this run
  // appended (it ended at byte 5013 after this run's write, not at byte
  // 5010)"): nothing is appended after it, and the other program's bytes
  // are left as they are. While a write is made and checked the cleanup
  // signals wait, and the undo they do (register_append_undo) learns the
  // length the run has given the file.
  bool Write(const void* data, std::size_t n, std::string* error);
  // Flushes what was appended to the disk.
  bool Sync(std::string* error);
  // Closes the file; errors that surface only on close are reported.
  bool Close(std::string* error);

 private:
  // One write of the system at the end of the file: *written bytes, and
  // where the file ended just after (*end), or false with the reason.
  bool WriteAtEnd(const void* data, std::size_t n, std::size_t* written, std::uint64_t* end,
                  std::string* error);

  std::string path_;
  std::uint64_t size_ = 0;
  std::string identity_;
  std::vector<AppendedPiece> written_;
  bool overtaken_ = false;  // another program's bytes came before a write
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Cuts the file `path` back to `length` bytes; false with the reason
// ("cannot truncate 'd.mul' to 80 bytes: ...") where it cannot.
bool truncate_file(const std::string& path, std::uint64_t length, std::string* error);

// Appends bytes [offset, offset + length) of `in` to `out`: by the kernel
// where it can, otherwise read and written through a buffer of at most
// 256 KiB. An input that ends first (it shrank) is an error naming it.
bool append_range(const InputFile& in, std::uint64_t offset, std::uint64_t length,
                  OutputFile* out, std::string* error);

// Fills the empty `out` with the whole of `in`: a copy-on-write clone
// (FICLONE) where the file system makes one, so that no data is copied;
// otherwise a copy. Never a second name of the same file.
bool clone_or_copy(const InputFile& in, OutputFile* out, std::string* error);

// Makes SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break and
// closing the console) remove the temporaries of live OutputFiles before
// the process ends, and turns SIGXFSZ into a failed write rather than a
// killed process.
void install_signal_cleanup();

// Whether SIGPIPE was ignored when the program started (as a parent that
// wants write errors instead of the signal leaves it); false on Windows,
// which has no such signal. Known once install_signal_cleanup() has run.
bool sigpipe_ignored_at_start();

#endif  // IDXMERGE_TOOL_FILE_IO_H_
