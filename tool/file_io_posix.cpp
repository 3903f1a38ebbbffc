// POSIX implementation of file_io.h.

#include "file_io.h"

#include "console.h"
#include "file_io_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string describe(const std::string& path, int err) {
  return "'" + path + "': " + std::strerror(err);
}

void unlink_path(const char* path) { unlink(path); }

// Where a read of a mapping under read_mapped() goes on when its page has
// no file under it; null outside such a read.
sigjmp_buf* volatile g_mapped_read = nullptr;

// A lock or listing refused for want of resources, which says nothing of
// the file system: the run must fail rather than go on without it.
bool for_want_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// What names a file whatever the path it is reached by: "dev:inode".
std::string identity_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The handlers' cut back of a grown file (see cut_back_open_file).
bool cut_back_descriptor(std::intptr_t handle, std::uint64_t length, std::uint64_t own) {
  std::uint64_t size = 0;
  return file_io_platform::cut_back_open_file(handle, length, own, &size) ==
         file_io_platform::CutBack::kCut;
}

// Removes the directory `path` that the run made, where it is empty and
// still the directory of the descriptor `handle`, and no other run is at
// work in it: the run holds its lock, or the handler takes it now without
// waiting (held by the process until it ends). False where the lock is
// held elsewhere: by another run, or by this one in the moment before it
// notes that it took it. Async-signal-safe.
bool remove_made_directory(const char* path, std::intptr_t handle, const char*, bool locked) {
  const int fd = static_cast<int>(handle);
  if (!locked && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat made, now;
  if (fstat(fd, &made) == 0 && stat(path, &now) == 0 && made.st_dev == now.st_dev &&
      made.st_ino == now.st_ino) {
    rmdir(path);
  }
  return true;
}

extern "C" void remove_temporaries_and_die(int sig) {
  if (sig == SIGBUS && g_mapped_read) siglongjmp(*g_mapped_read, 1);
  const char* append_left =
      file_io_platform::undo_registered_appends(cut_back_descriptor, unlink_path);
  file_io_platform::remove_registered(unlink_path);
  const char* made_left = file_io_platform::remove_made_directories(remove_made_directory);
  // A bus error is no interruption: the run dies of it as any crash.
  if (sig != SIGBUS) {
    file_io_platform::tell_interrupted(write_stderr_at_once, append_left, made_left);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The mode a plain new file gets: 0666 less the umask.
mode_t default_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Writes all `n` bytes to `fd` at its file position.
bool write_fully(int fd, const std::string& path, const void* data, std::size_t n,
                 std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      *error = "cannot write " + describe(path, errno);
      return false;
    }
    if (written == 0) {
      *error = "cannot write '" + path + "': no space was written";
      return false;
    }
    p += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies bytes [offset, offset + length) of `in_fd` by the kernel
// (copy_file_range) to `out_fd` at its file position, in calls of at most
// `max_call` bytes, looping on short copies. *copied tells how many bytes
// were written, also on failure. Where the kernel cannot copy between these
// files *refused is set and false returned with *error untouched.
bool kernel_copy(int in_fd, const std::string& in_path, std::uint64_t offset,
                 std::uint64_t length, std::uint64_t max_call, int out_fd,
                 const std::string& out_path, std::uint64_t* copied, bool* refused,
                 std::string* error) {
  *copied = 0;
  *refused = false;
#if defined(__linux__)
  // One call moves less than 2 GiB whatever is asked.
  max_call = std::min<std::uint64_t>(std::max<std::uint64_t>(max_call, 1), std::uint64_t{1} << 30);
  while (*copied < length) {
    loff_t from = static_cast<loff_t>(offset + *copied);
    const std::size_t n = static_cast<std::size_t>(std::min(length - *copied, max_call));
    const ssize_t moved = ::copy_file_range(in_fd, &from, out_fd, nullptr, n, 0);
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        *refused = true;
        return false;
      }
      *error = "cannot copy from '" + in_path + "' to " + describe(out_path, errno);
      return false;
    }
    if (moved == 0) {
      *error = shrank_message(in_path, offset + *copied);
      return false;
    }
    *copied += static_cast<std::uint64_t>(moved);
  }
  return true;
#else
  (void)in_fd;
  (void)in_path;
  (void)offset;
  (void)max_call;
  (void)out_fd;
  (void)out_path;
  (void)error;
  *refused = length > 0;
  return length == 0;
#endif
}

}  // namespace

SequentialFile::~SequentialFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SequentialFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    *error = describe(path, errno);
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = describe(path, EISDIR);
    return false;
  }
  return true;
}

bool SequentialFile::Read(void* buffer, std::size_t n, std::size_t* got, std::string* error) {
  for (;;) {
    const ssize_t r = ::read(fd_, buffer, n);
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return true;
    }
    if (errno != EINTR) {
      *error = describe(path_, errno);
      return false;
    }
  }
}

bool probe_directory(const std::string& dir, std::string* error) {
#if defined(O_TMPFILE)
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // EOPNOTSUPP, or EISDIR from a kernel older than unnamed files: the
  // permission is what is left to tell.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *error = describe(dir, errno);
    return false;
  }
#endif
  if (access(dir.c_str(), W_OK | X_OK) == 0) return true;
  *error = describe(dir, errno);
  return false;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool check_directory(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = describe(path, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = describe(path, ENOTDIR);
    return false;
  }
  return true;
}

std::string resolve_link(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  const std::string target = resolved;
  free(resolved);
  return target;
}

bool sync_directory_of(const std::string& path, std::string* error) {
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    *error = "cannot flush the directory " + describe(dir, errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return path;
  std::string dir = cwd;
  free(cwd);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + path;
}

InputFile::~InputFile() { Close(); }

bool InputFile::SameFile(const InputFile& other) const {
  return !identity_.empty() && identity_ == other.identity_;
}

void InputFile::Close() {
  if (parkable_) ParkingLot::Closed(this);
  parkable_ = parked_ = false;
  if (map_) munmap(map_, static_cast<std::size_t>(size_));
  map_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The descriptors open in this process: listed where the system lists them
// (a few calls), else asked of each number below `limit` in turn.
std::size_t descriptors_open(rlim_t limit) {
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::size_t open = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++open;
    }
    closedir(dir);
    return open > 0 ? open - 1 : 0;  // the listing's own
  }
  std::size_t open = 0;
  for (rlim_t fd = 0; fd < limit; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  }
  return open;
}

}  // namespace

std::size_t descriptors_left() {
  struct rlimit limit;
  // Beyond this, no run comes near the limit, and counting would cost more.
  constexpr rlim_t kCountedUpTo = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kCountedUpTo) {
    return SIZE_MAX;
  }
  const std::size_t open = descriptors_open(limit.rlim_cur);
  return static_cast<std::size_t>(limit.rlim_cur) - std::min<std::size_t>(open, limit.rlim_cur);
}

void InputFile::Park() const {
  ::close(fd_);
  fd_ = -1;
}

bool InputFile::Unpark(std::string* error) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + describe(path_, errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || identity_of(st) != identity_ ||
      static_cast<std::uint64_t>(st.st_size) != size_) {
    ::close(fd);
    *error = replaced_message(path_);
    return false;
  }
  fd_ = fd;
  return true;
}

bool InputFile::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  identity_.clear();
  // O_NONBLOCK keeps a FIFO from blocking the open; it is rejected below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *error = describe(path, errno);
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *error = describe(path, errno);
    return false;
  }
  identity_ = identity_of(st);
  if (S_ISDIR(st.st_mode)) {
    *error = describe(path, EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "'" + path + "': not a regular file";
    return false;
  }
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n,
                       std::string* error) const {
  if (!Ready(error)) return false;
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = "cannot read " + describe(path_, errno);
      return false;
    }
    if (got == 0) {
      *error = shrank_message(path_, offset);
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool InputFile::NextData(std::uint64_t offset, std::uint64_t* data, std::string* error) const {
  *data = offset;
#if defined(SEEK_DATA)
  if (offset >= size_) return true;
  if (!Ready(error)) return false;
  const off_t found = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (found >= 0) {
    *data = std::min<std::uint64_t>(static_cast<std::uint64_t>(found), size_);
  } else if (errno == ENXIO) {
    // Nothing but a hole up to the end, or a file that ends sooner now.
    if (Shrank(error)) return false;
    *data = size_;
  }
#endif
  return true;
}

bool InputFile::Shrank(std::string* error) const {
  std::string ignored;
  struct stat st;
  if (!Ready(&ignored) || fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= size_) return false;
  *error = shrank_message(path_, static_cast<std::uint64_t>(st.st_size));
  return true;
}

bool read_mapped(void (*read)(void* context), void* context) {
  sigjmp_buf here;
  sigjmp_buf* const outer = g_mapped_read;
  // The signal mask is not saved, which would cost a system call per read;
  // the one signal that the jump leaves blocked is let through again here.
  if (sigsetjmp(here, 0) != 0) {
    g_mapped_read = outer;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    sigprocmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  g_mapped_read = &here;
  read(context);
  g_mapped_read = outer;
  return true;
}

const unsigned char* InputFile::Map(bool populate) {
  if (map_) return static_cast<const unsigned char*>(map_);
  std::string ignored;
  if (size_ == 0 || size_ > SIZE_MAX || !Ready(&ignored)) return nullptr;
  // Populating maps all pages in one go, far cheaper than faulting them in
  // one by one while they are written out.
  const int flags = MAP_PRIVATE | (populate ? MAP_POPULATE : 0);
  void* p = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, flags, fd_, 0);
  if (p == MAP_FAILED) return nullptr;
  map_ = p;
  return static_cast<const unsigned char*>(map_);
}

bool InputFile::Prefetch(std::uint64_t offset, std::uint64_t length) const {
#ifdef MADV_POPULATE_READ
  if (!map_) return false;
  if (offset >= size_ || length == 0) return true;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t begin = offset / page * page;
  const std::uint64_t end = std::min(size_, offset + length);
  return madvise(static_cast<char*>(map_) + begin, static_cast<std::size_t>(end - begin),
                 MADV_POPULATE_READ) == 0;
#else
  (void)offset;
  (void)length;
  return false;
#endif
}

namespace {

// False where transparent huge pages are turned off ("[never]").
bool large_pages_allowed() {
  static const bool allowed = [] {
    const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return got > 0 && std::strstr(text, "[never]") == nullptr;
  }();
  return allowed;
}

}  // namespace

bool InputFile::PreferLargePages() const {
#ifdef MADV_HUGEPAGE
  return map_ && large_pages_allowed() &&
         madvise(map_, static_cast<std::size_t>(size_), MADV_HUGEPAGE) == 0;
#else
  return false;
#endif
}

void InputFile::ReadAhead(std::uint64_t offset, std::uint64_t length) const {
#ifdef POSIX_FADV_WILLNEED
  if (fd_ < 0 || offset >= size_) return;
  posix_fadvise(fd_, static_cast<off_t>(offset),
                static_cast<off_t>(std::min(length, size_ - offset)), POSIX_FADV_WILLNEED);
#else
  (void)offset;
  (void)length;
#endif
}

namespace {

#if defined(__linux__)
// cachestat(2) (Linux 6.5): how many pages of a range the page cache holds,
// counted folio by folio, with no mapping needed; -1 where the kernel does
// not have it.
constexpr long kCachestatCall = 451;

struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};

struct Cachestat {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

std::int64_t cached_pages(int fd, std::uint64_t offset, std::uint64_t length) {
  static bool missing = false;
  if (missing) return -1;
  CachestatRange range{offset, length};
  Cachestat stat{};
  if (syscall(kCachestatCall, fd, &range, &stat, 0) == 0) {
    return static_cast<std::int64_t>(stat.cached);
  }
  if (errno == ENOSYS) missing = true;
  return -1;
}
#else
std::int64_t cached_pages(int, std::uint64_t, std::uint64_t) { return -1; }
#endif

}  // namespace

std::uint64_t InputFile::CachedBytes(std::uint64_t offset, std::uint64_t length) const {
  std::string ignored;
  if (offset >= size_ || length == 0 || size_ > SIZE_MAX || !Ready(&ignored)) return 0;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t end = std::min(size_, offset + length);
  const std::uint64_t first_page = offset / page, pages = (end + page - 1) / page - first_page;
  const std::int64_t counted = cached_pages(fd_, first_page * page, pages * page);
  if (counted >= 0) {
    // Whole when every page is there; otherwise fewer bytes than asked.
    const std::uint64_t cached = static_cast<std::uint64_t>(counted);
    return cached >= pages ? end - offset : std::min(end - offset - 1, cached * page);
  }
  if (!map_) {
    // A mapping of its own, so that the one the copy uses starts afresh:
    // measured, a mapping that was asked first and populated after copied
    // from at a fraction of the speed now and then.
    void* p = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return 0;
    InputFile* self = const_cast<InputFile*>(this);
    self->map_ = p;
    const std::uint64_t cached = CachedBytes(offset, length);
    self->map_ = nullptr;
    munmap(p, static_cast<std::size_t>(size_));
    return cached;
  }
  // A fixed table, asked in pieces: the answer costs no memory that grows
  // with the file.
  constexpr std::size_t kPagesPerCall = 4096;
#if defined(__linux__)
  unsigned char resident[kPagesPerCall];
#else
  char resident[kPagesPerCall];
#endif
  std::uint64_t cached = 0;
  for (std::uint64_t first = offset / page * page; first < end;) {
    const std::uint64_t span = std::min<std::uint64_t>(end - first, kPagesPerCall * page);
    if (mincore(static_cast<char*>(map_) + first, static_cast<std::size_t>(span), resident) != 0) {
      return 0;
    }
    const std::size_t pages = static_cast<std::size_t>((span + page - 1) / page);
    for (std::size_t i = 0; i < pages; ++i) {
      if (!(resident[i] & 1)) continue;
      const std::uint64_t begin = std::max(offset, first + i * page);
      cached += std::min(end, first + (i + 1) * page) - begin;
    }
    first += span;
  }
  return cached;
}

namespace {

// Gives the new file `fd` what the file at `final_path` has now: its
// permission bits, and its owner and group where this process may set
// them. A new name gets the usual mode of a new file.
void take_mode_of_replaced_file(int fd, const std::string& final_path) {
  struct stat st;
  if (stat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not ours to give away: the file stays the run's own.
    }
    fchmod(fd, st.st_mode & 07777);
    return;
  }
  static const mode_t mode = default_file_mode();
  fchmod(fd, mode);  // mkstemp makes it private; outputs get the usual mode
}

// Opens `path` again and takes its lock, which this process then holds
// until the descriptor is closed. Read and write, since some network file
// systems lock only a descriptor open for writing. Where the file system
// has no locks at all the temporary goes without one (*lock_fd -1): it is
// then never taken for abandoned. kTaken when the name no longer leads to
// the file `fd`, or another process holds its lock; kRefused (with errno)
// when descriptors or memory ran out.
enum class TemporaryLock { kHeld, kTaken, kRefused };

TemporaryLock lock_temporary(const std::string& path, int fd, int* lock_fd) {
  *lock_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (*lock_fd < 0) {
    // Cannot be locked: goes without, unless that is for want of resources.
    return for_want_of_resources(errno) ? TemporaryLock::kRefused : TemporaryLock::kHeld;
  }
  struct stat by_name, by_fd;
  if (fstat(*lock_fd, &by_name) != 0 || fstat(fd, &by_fd) != 0) {
    // The file just made cannot be told from another: it is removed, and
    // the run fails, rather than left behind for another name.
    const int err = errno;
    ::close(*lock_fd);
    *lock_fd = -1;
    errno = err;
    return TemporaryLock::kRefused;
  }
  if (by_name.st_dev != by_fd.st_dev || by_name.st_ino != by_fd.st_ino) {
    ::close(*lock_fd);
    *lock_fd = -1;
    return TemporaryLock::kTaken;
  }
  if (flock(*lock_fd, LOCK_EX | LOCK_NB) == 0) return TemporaryLock::kHeld;
  const int err = errno;
  ::close(*lock_fd);
  *lock_fd = -1;
  errno = err;
  if (err == EWOULDBLOCK) return TemporaryLock::kTaken;
  return for_want_of_resources(err) ? TemporaryLock::kRefused : TemporaryLock::kHeld;
}

}  // namespace

bool OutputFile::Create(const std::string& final_path, std::string* error) {
  final_path_ = final_path;
  // No run removes an abandoned temporary while this one is made and locked.
  const UpdateLock creating({final_path});
  if (!creating.ok(error)) return false;
  // A signal waits until the temporary is registered for removal: one that
  // came between its creation and then would leave it behind.
  const file_io_platform::CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = final_path + ".tmp-XXXXXX";
    fd_ = mkostemp(&name[0], O_CLOEXEC);
    if (fd_ < 0) {
      *error = "cannot create a temporary for " + describe(final_path, errno);
      return false;
    }
    const TemporaryLock locked = lock_temporary(name, fd_, &lock_fd_);
    if (locked == TemporaryLock::kRefused) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      unlink(name.c_str());
      *error = "cannot lock the temporary " + describe(name, err);
      return false;
    }
    if (locked == TemporaryLock::kTaken) {
      ::close(fd_);
      fd_ = -1;
      continue;  // another run has it: that name is not ours to use
    }
    temp_path_ = name;
    cleanup_slot_ = file_io_platform::register_cleanup(temp_path_);
    if (cleanup_slot_ < 0) {
      Discard();
      *error = "cannot create a temporary for '" + final_path +
               "': too many temporaries for the cleanup on signals";
      return false;
    }
    take_mode_of_replaced_file(fd_, final_path);
    size_ = 0;
    return true;
  }
  *error = "cannot create a temporary for '" + final_path + "': every name tried was taken";
  return false;
}

void OutputFile::LetGo() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  file_io_platform::release_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

bool OutputFile::Write(const void* data, std::size_t n, std::string* error) {
  if (!write_fully(fd_, temp_path_, data, n, error)) return false;
  size_ += n;
  return true;
}

bool OutputFile::WriteGather(struct iovec* iov, int count, std::string* error) {
  int i = 0;
  while (i < count) {
    const int batch = count - i < IOV_MAX ? count - i : IOV_MAX;
    const ssize_t written = ::writev(fd_, iov + i, batch);
    if (written < 0) {
      if (errno == EINTR) continue;
      *error = "cannot write " + describe(temp_path_, errno);
      if (errno == EFAULT) *error += " (an input file shrank while it was read)";
      return false;
    }
    if (written == 0) {
      *error = "cannot write '" + temp_path_ + "': no space was written";
      return false;
    }
    size_ += static_cast<std::uint64_t>(written);
    // Step over what was written, possibly part way into a buffer.
    std::size_t left = static_cast<std::size_t>(written);
    while (i < count && left >= iov[i].iov_len) {
      left -= iov[i].iov_len;
      ++i;
    }
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

bool OutputFile::CopyFrom(const InputFile& in, std::uint64_t offset, std::uint64_t length,
                          std::uint64_t max_call, std::uint64_t* copied, bool* refused,
                          std::string* error) {
  *copied = 0;
  if (!in.Ready(error)) return false;
  const bool ok = kernel_copy(in.fd_, in.path_, offset, length, max_call, fd_,
                              temp_path_, copied, refused, error);
  size_ += *copied;
  return ok;
}

bool OutputFile::Sync(std::string* error) {
  if (fsync(fd_) == 0) return true;
  *error = "cannot write " + describe(temp_path_, errno) + " (flushing it to the disk)";
  return false;
}

bool OutputFile::Close(std::string* error) {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    *error = "cannot write " + describe(temp_path_, errno);
    return false;
  }
  return true;
}

void OutputFile::CloseQuietly() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool OutputFile::CloneFrom(const InputFile& in, bool* refused, std::string* error) {
  *refused = false;
#if defined(__linux__) && defined(FICLONE)
  if (!in.Ready(error)) return false;
  if (ioctl(fd_, FICLONE, in.fd_) == 0) {
    size_ = in.size_;
    return true;
  }
  if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY ||
      errno == ENOSYS || errno == EPERM) {
    *refused = true;
    return false;
  }
  *error = "cannot copy " + describe(in.path_, errno) + " to '" + temp_path_ + "'";
  return false;
#else
  (void)in;
  (void)error;
  *refused = true;
  return false;
#endif
}

// --- AppendFile ----------------------------------------------------------------

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot open '" + path + "' for appending: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *error = describe(path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "'" + path + "': not a regular file";
    return false;
  }
  if (st.st_nlink > 1) {
    *error = has_other_names(path, static_cast<std::uint64_t>(st.st_nlink));
    return false;
  }
  identity_ = identity_of(st);
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool AppendFile::WriteAtEnd(const void* data, std::size_t n, std::size_t* written,
                            std::uint64_t* end, std::string* error) {
  ssize_t w = 0;
  do {
    w = ::write(fd_, data, std::min<std::size_t>(n, std::size_t{1} << 30));
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    *error = "cannot write " + describe(path_, errno);
    return false;
  }
  if (w == 0) {
    *error = "cannot write '" + path_ + "': no space was written";
    return false;
  }
  // The descriptor's position is where this very write ended, whatever
  // another program writes after it.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) {
    *error = "cannot tell where the bytes written to '" + path_ + "' went: " +
             std::strerror(errno);
    return false;
  }
  *written = static_cast<std::size_t>(w);
  *end = static_cast<std::uint64_t>(at);
  return true;
}

bool AppendFile::Sync(std::string* error) {
  if (fsync(fd_) == 0) return true;
  *error = "cannot write " + describe(path_, errno) + " (flushing it to the disk)";
  return false;
}

bool AppendFile::Close(std::string* error) {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    *error = "cannot write " + describe(path_, errno);
    return false;
  }
  return true;
}

bool truncate_file(const std::string& path, std::uint64_t length, std::string* error) {
  if (::truncate(path.c_str(), static_cast<off_t>(length)) == 0) return true;
  *error = "cannot truncate " + describe(path, errno) + " back to " + std::to_string(length) +
           " bytes";
  return false;
}

namespace file_io_platform {

bool rename_replacing(const std::string& from, const std::string& to, std::string* reason,
                      bool /*write_through: the caller flushes the directory*/) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *reason = describe(to, errno);
  return false;
}

bool hard_link(const std::string& target, const std::string& link_name, std::string* reason) {
  if (link(target.c_str(), link_name.c_str()) == 0) return true;
  *reason = describe(link_name, errno);
  return false;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool remove_file(const std::string& path, std::string* reason) {
  if (unlink(path.c_str()) == 0) return true;
  if (reason) *reason = describe(path, errno);
  return false;
}

bool make_directory(const std::string& path, std::string* reason) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  *reason = describe(path, errno);
  return false;
}

void remove_empty_directory(const std::string& path) { rmdir(path.c_str()); }

bool open_made_directory(const std::string& path, std::intptr_t* handle, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  *handle = fd;
  return true;
}

void close_made_directory(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

bool full_directory(const std::string& dir, std::string* full) {
  char* resolved = realpath(dir.c_str(), nullptr);
  if (!resolved) return false;
  *full = resolved;
  free(resolved);
  return true;
}

std::string directory_reason(const std::string& path) { return describe(path, EISDIR); }

bool is_read_only(const std::string&) { return false; }
void make_read_only(const std::string&) {}

bool list_directory(const std::string& dir, std::vector<std::string>* names, std::string* reason) {
  names->clear();
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *reason = describe(dir, errno);
    return false;
  }
  errno = 0;
  while (const struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
    errno = 0;
  }
  const int err = errno;
  closedir(d);
  if (err != 0) {
    *reason = describe(dir, err);
    return false;
  }
  return true;
}

bool is_plain_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_size(const std::string& path, std::uint64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool temporary_is_abandoned(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool abandoned =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return abandoned;
}

LockHandle lock_directory(const std::string& dir, bool wait, bool* busy, std::string* refused) {
  *busy = false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A directory that is not there holds nothing to serialise (the input
    // in it is missing and is reported as such); one that is there but
    // cannot be opened would let the run go on unlocked.
    if (errno != ENOENT && errno != ENOTDIR) *refused = std::strerror(errno);
    return kNoLock;
  }
  for (;;) {
    if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return fd;
    if (errno == EINTR) continue;
    *busy = errno == EWOULDBLOCK;
    if (for_want_of_resources(errno)) *refused = std::strerror(errno);
    ::close(fd);
    return kNoLock;
  }
}

void unlock_directory(LockHandle lock) {
  if (lock != kNoLock) ::close(static_cast<int>(lock));
}

bool lock_is_on(LockHandle lock, const std::string& dir) {
  struct stat held, now;
  return fstat(static_cast<int>(lock), &held) == 0 && stat(dir.c_str(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

std::string file_identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  return identity_of(st);
}

std::string file_stamp(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  return identity_of(st) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool open_for_cut_back(const std::string& path, std::intptr_t* handle, std::string* identity,
                       std::string* reason) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *reason = "cannot open " + describe(path, errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *reason = "'" + path + "': not a regular file";
    return false;
  }
  *handle = fd;
  *identity = identity_of(st);
  return true;
}

void close_for_cut_back(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

CutBack cut_back_open_file(std::intptr_t handle, std::uint64_t length, std::uint64_t own,
                           std::uint64_t* size) {
  const int fd = static_cast<int>(handle);
  struct stat st;
  if (fstat(fd, &st) != 0) return CutBack::kFailed;
  *size = static_cast<std::uint64_t>(st.st_size);
  if (*size == length) return CutBack::kCut;
  if (*size != own) return CutBack::kOtherLength;
  return ftruncate(fd, static_cast<off_t>(length)) == 0 ? CutBack::kCut : CutBack::kFailed;
}

std::string cut_back_failure(const std::string& path) { return describe(path, errno); }

std::string directory_identity(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return std::string();
  return identity_of(st);
}

static_assert(sizeof(sigset_t) <= 256, "the saved signal mask must fit");

CleanupSignalsHeld::CleanupSignalsHeld() {
  sigset_t cleanup_signals;
  sigemptyset(&cleanup_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanup_signals, sig);
  sigprocmask(SIG_BLOCK, &cleanup_signals, reinterpret_cast<sigset_t*>(saved_));
}

CleanupSignalsHeld::~CleanupSignalsHeld() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

namespace {

// The cleanup signal that is pending and would end the process once let
// through: held, and not ignored (a blocked signal is kept pending even
// where it is ignored, and then dropped when let through). 0: none.
int waiting_cleanup_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigismember(&pending, sig) == 1 && sigaction(sig, nullptr, &current) == 0 &&
        current.sa_handler != SIG_IGN) {
      return sig;
    }
  }
  return 0;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

}  // namespace

bool cleanup_signal_waiting() { return waiting_cleanup_signal() != 0; }

std::string take_waiting_signal() {
  const int first = waiting_cleanup_signal();
  if (first == 0) return std::string();
  // Each one pending, taken from the queue so that none is delivered.
  const struct timespec now = {0, 0};
  for (int sig = first; sig != 0; sig = waiting_cleanup_signal()) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    if (sigtimedwait(&one, nullptr, &now) != sig) break;
  }
  return signal_name(first);
}

void let_waiting_signal_end_the_process() {}

}  // namespace file_io_platform

namespace {
bool g_sigpipe_ignored_at_start = false;
}  // namespace

bool sigpipe_ignored_at_start() { return g_sigpipe_ignored_at_start; }

void install_signal_cleanup() {
  struct sigaction inherited;
  g_sigpipe_ignored_at_start =
      sigaction(SIGPIPE, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = remove_temporaries_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) {
    // A signal the parent ignored (nohup, a shell's background job) stays
    // ignored: the run was asked to outlive it.
    struct sigaction inherited;
    if (sig != SIGBUS && sigaction(sig, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
  // Standard output only carries messages: a reader that has gone must not
  // end the merge half way. Writes to it then fail, and are ignored; a run
  // whose only output is standard output ends then (end_for_reader_gone).
  signal(SIGPIPE, SIG_IGN);
}
