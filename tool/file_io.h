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
// that renames in it survive a power loss. Nothing to do on Windows.
bool sync_directory_of(const std::string& path, std::string* error);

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

  // Reads exactly `n` bytes at `offset` into `buffer`. Reaching the end of
  // the file first (the file shrank) is an error.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n, std::string* error) const;

#if IDXMERGE_HAVE_MMAP
  // Maps the whole file read-only and returns its first byte, or nullptr
  // when it cannot be mapped (an empty file, no address space). With
  // `populate` all pages are mapped at once, for a file that will be read
  // almost whole. The mapping is only ever handed to the kernel (writev),
  // never read by this process, so a file that shrinks under it yields
  // EFAULT, not a crash. Later calls return the same mapping.
  const unsigned char* Map(bool populate);
  // Maps in the pages of bytes [offset, offset + length) of the mapping in
  // one go, where the system can; a hint only, that never fails.
  void Prefetch(std::uint64_t offset, std::uint64_t length) const;
#endif

 private:
  std::string path_;
  std::uint64_t size_ = 0;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
#if IDXMERGE_HAVE_MMAP
  void* map_ = nullptr;
#endif
};

// A file being written under a temporary name in the directory of its final
// name. Until Commit succeeds the final name is not touched; a discarded or
// destroyed OutputFile removes its temporary. Temporaries are also removed
// when the process is ended by SIGINT, SIGTERM or SIGHUP.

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
#endif
  // Bytes written so far.
  std::uint64_t size() const { return size_; }

  // Flushes what was written to the disk (fsync; FlushFileBuffers on
  // Windows); a failure is a failed write.
  bool Sync(std::string* error);

  // Closes the temporary; errors that surface only on close are reported.
  bool Close(std::string* error);
  // Closes and removes the temporary.
  void Discard();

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
#else
  int fd_ = -1;
#endif
};

// Makes SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break and
// closing the console) remove the temporaries of live OutputFiles before
// the process ends, and turns SIGXFSZ into a failed write rather than a
// killed process.
void install_signal_cleanup();

#endif  // IDXMERGE_TOOL_FILE_IO_H_
