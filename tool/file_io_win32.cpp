// Windows implementation of file_io.h. Reasons are worded like their POSIX
// counterparts ("No such file or directory"), so that messages read the
// same on both systems. Every name goes to the wide (UTF-16) functions as
// system_name() makes it: the full path in the form that has no length
// limit, so that one name means one file throughout a run, at any length.

#include "file_io.h"

#include "console.h"
#include "file_io_platform.h"
#include "win32_text.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string reason_text(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    default:
      break;
  }
  // As UTF-16, made UTF-8 like every other text of a message.
  wchar_t buffer[256] = {};
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buffer, 256, nullptr);
  std::string text = to_utf8(std::wstring(buffer, n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "system error " + std::to_string(code) : text;
}

std::string describe(const std::string& path, DWORD code) {
  return "'" + path + "': " + reason_text(code);
}

std::string describe_directory(const std::string& path) { return "'" + path + "': Is a directory"; }

// One state shared by the console handler (another thread) and the commit,
// changed atomically: the handler removes the temporaries only from idle,
// and a commit begins only from idle, so the handler either runs before a
// commit begins or waits until it has ended.
enum CleanupState : int { kIdle, kCommitting, kEnding };
std::atomic<int> g_cleanup_state{kIdle};
// The console event whose handler waits for a commit, plus one (0: none),
// and whether the commit took it: the update it came during was finished,
// and the handler lets the process go on.
std::atomic<int> g_waiting_event{0};
std::atomic<bool> g_event_taken{false};

// A read-only file is made writable first: it is one of the run's own.
bool delete_file(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return DeleteFileW(name.c_str()) != 0;
}

void delete_file_quietly(const char* path) { delete_file(system_name(path)); }

bool set_length(HANDLE h, std::uint64_t length);

// The handlers' cut back of a grown file (see cut_back_open_file).
bool cut_back_handle(std::intptr_t handle, std::uint64_t length, std::uint64_t own) {
  std::uint64_t size = 0;
  return file_io_platform::cut_back_open_file(handle, length, own, &size) ==
         file_io_platform::CutBack::kCut;
}

bool remove_made_directory(const char* path, std::intptr_t handle, const char* identity,
                           bool locked);

BOOL WINAPI remove_temporaries(DWORD event) {
  for (;;) {
    if (g_event_taken.exchange(false)) return TRUE;
    int expected = kIdle;
    if (g_cleanup_state.compare_exchange_strong(expected, kEnding)) break;
    if (expected == kEnding) return FALSE;
    // A commit is under way: the pair is never left half renamed.
    g_waiting_event.store(static_cast<int>(event) + 1);
    Sleep(1);
  }
  const char* append_left =
      file_io_platform::undo_registered_appends(cut_back_handle, delete_file_quietly);
  file_io_platform::remove_registered(delete_file_quietly);
  const char* made_left = file_io_platform::remove_made_directories(remove_made_directory);
  file_io_platform::tell_interrupted(write_stderr_at_once, append_left, made_left);
  return FALSE;  // the default handler ends the process
}

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

// Writes all `n` bytes to `h` at its file position; *size grows with every
// byte written (also on failure).
bool write_whole(HANDLE h, const std::string& path, const void* data, std::size_t n,
                 std::uint64_t* size, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(h, p, want, &written, nullptr)) {
      *error = "cannot write " + describe(path, GetLastError());
      return false;
    }
    if (written == 0) {
      *error = "cannot write '" + path + "': no space was written";
      return false;
    }
    p += written;
    n -= written;
    *size += written;
  }
  return true;
}

// What names a file whatever the path it is reached by: the volume serial
// and the file index.
std::string identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

// Opens the existing regular file `path` for `access`, shared with every
// other opener (the run reads and appends to one file through two
// handles); the handle goes to *handle as soon as there is one, for the
// caller to close, and the file's size to *size.
bool open_regular_file(const std::string& path, DWORD access, void** handle, std::uint64_t* size,
                       std::string* error) {
  if (is_directory(path)) {
    *error = describe_directory(path);
    return false;
  }
  const HANDLE h = CreateFileW(system_name(path).c_str(), access,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = describe(path, GetLastError());
    return false;
  }
  *handle = h;
  // Devices (NUL, CON) and pipes are not files with a size.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    *error = "'" + path + "': not a regular file";
    return false;
  }
  LARGE_INTEGER length;
  if (!GetFileSizeEx(h, &length)) {
    *error = describe(path, GetLastError());
    return false;
  }
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

}  // namespace

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// ".tmp-" and six hex digits, another at each call and in each process.
std::string temporary_suffix() {
  static unsigned counter = 0;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%06lx",
                static_cast<unsigned long>((GetCurrentProcessId() * 7919u + GetTickCount() +
                                            ++counter * 104729u) & 0xFFFFFFu));
  return suffix;
}

}  // namespace

bool probe_directory(const std::string& dir, std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = join_path(dir, "probe" + temporary_suffix());
    // Deleted by the system as its handle closes, also when the process
    // is ended outright.
    const HANDLE h = CreateFileW(system_name(name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      *error = describe(dir, code);
      return false;
    }
  }
  *error = "'" + dir + "': every name tried for a probe is taken";
  return false;
}

SequentialFile::~SequentialFile() {
  if (handle_) CloseHandle(as_handle(handle_));
}

bool SequentialFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (is_directory(path)) {
    *error = describe_directory(path);
    return false;
  }
  const HANDLE h = CreateFileW(system_name(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = describe(path, GetLastError());
    return false;
  }
  handle_ = h;
  return true;
}

bool SequentialFile::Read(void* buffer, std::size_t n, std::size_t* got, std::string* error) {
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD read = 0;
  if (!ReadFile(as_handle(handle_), buffer, want, &read, nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_BROKEN_PIPE) {  // a pipe's writer has finished: the end
      *error = describe(path_, code);
      return false;
    }
    read = 0;
  }
  *got = read;
  return true;
}

bool check_directory(const std::string& path, std::string* error) {
  const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = describe(path, GetLastError());
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "'" + path + "': Not a directory";
    return false;
  }
  return true;
}

std::string resolve_link(const std::string& path) {
  const std::wstring wide = system_name(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return path;
  }
  const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  wchar_t buffer[32768];
  const DWORD n = GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= 32768) return path;
  std::wstring target(buffer, n);
  if (target.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    target.replace(0, 8, L"\\\\");  // \\?\UNC\server\share -> \\server\share
  } else if (target.compare(0, 4, L"\\\\?\\") == 0) {
    target.erase(0, 4);
  }
  return to_utf8(target);
}

bool sync_directory_of(const std::string&, std::string*) { return true; }

namespace {

// The full path of `path`, "." and ".." taken from its text as the system
// takes them; false where it cannot be told.
bool full_path_name(const std::string& path, std::string* full_name) {
  const std::wstring wide = widen(path);
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
  if (got == 0 || got >= n) return false;
  full.resize(got);
  *full_name = to_utf8(full);
  return true;
}

}  // namespace

std::string absolute_path(const std::string& path) {
  std::string full;
  return full_path_name(path, &full) ? full : path;
}

InputFile::~InputFile() { Close(); }

bool InputFile::SameFile(const InputFile& other) const {
  return !identity_.empty() && identity_ == other.identity_;
}

void InputFile::Close() {
  if (parkable_) ParkingLot::Closed(this);
  parkable_ = parked_ = false;
  if (handle_) CloseHandle(as_handle(handle_));
  handle_ = nullptr;
}

bool InputFile::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  identity_.clear();
  if (!open_regular_file(path, GENERIC_READ, &handle_, &size_, error)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(as_handle(handle_), &info)) identity_ = identity_of(info);
  return true;
}

void InputFile::Park() const {
  CloseHandle(as_handle(handle_));
  handle_ = nullptr;
}

bool InputFile::Unpark(std::string* error) const {
  void* handle = nullptr;
  std::uint64_t size = 0;
  std::string reason;
  if (!open_regular_file(path_, GENERIC_READ, &handle, &size, &reason)) {
    if (handle) CloseHandle(as_handle(handle));
    *error = "cannot read " + reason;
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(as_handle(handle), &info) || identity_of(info) != identity_ ||
      size != size_) {
    CloseHandle(as_handle(handle));
    *error = replaced_message(path_);
    return false;
  }
  handle_ = handle;
  return true;
}

std::size_t descriptors_left() { return SIZE_MAX; }

bool InputFile::NextData(std::uint64_t offset, std::uint64_t* data, std::string* error) const {
  // Holes are not looked for: every byte is read.
  (void)error;
  *data = offset;
  return true;
}

bool InputFile::Shrank(std::string* error) const {
  std::string ignored;
  LARGE_INTEGER size;
  if (!Ready(&ignored) || !GetFileSizeEx(as_handle(handle_), &size) ||
      static_cast<std::uint64_t>(size.QuadPart) >= size_) {
    return false;
  }
  *error = shrank_message(path_, static_cast<std::uint64_t>(size.QuadPart));
  return true;
}

bool InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n,
                       std::string* error) const {
  if (!Ready(error)) return false;
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), p, want, &got, &at)) {
      const DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF) {
        *error = "cannot read " + describe(path_, code);
        return false;
      }
      got = 0;
    }
    if (got == 0) {
      *error = shrank_message(path_, offset);
      return false;
    }
    p += got;
    n -= got;
    offset += got;
  }
  return true;
}


bool OutputFile::Create(const std::string& final_path, std::string* error) {
  final_path_ = final_path;
  const DWORD replaced = GetFileAttributesW(system_name(final_path).c_str());
  kept_attributes_ = replaced != INVALID_FILE_ATTRIBUTES && !(replaced & FILE_ATTRIBUTE_DIRECTORY)
                         ? replaced
                         : 0;
  // No run removes an abandoned temporary while this one is made and locked.
  const UpdateLock creating({final_path});
  if (!creating.ok(error)) return false;
  // A signal waits until the temporary is registered for removal: one that
  // came between its creation and then would leave it behind.
  const file_io_platform::CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = final_path + temporary_suffix();
    // Shared for deletion, so that the console handler can remove it while
    // it is open.
    const HANDLE h = CreateFileW(system_name(name).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = h;
      temp_path_ = name;
      // The lock: a second handle that lives until the temporary is gone.
      // Another run's open that shares nothing fails while it is open.
      const HANDLE lock = CreateFileW(system_name(name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (lock == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        Discard();
        *error = "cannot lock the temporary " + describe(name, code);
        return false;
      }
      lock_handle_ = lock;
      cleanup_slot_ = file_io_platform::register_cleanup(temp_path_);
      if (cleanup_slot_ < 0) {
        Discard();
        *error = "cannot create a temporary for '" + final_path +
                 "': too many temporaries for the cleanup on signals";
        return false;
      }
      size_ = 0;
      return true;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      *error = "cannot create a temporary for " + describe(final_path, code);
      return false;
    }
  }
  *error = "cannot create a temporary for '" + final_path + "': every name tried is taken";
  return false;
}

void OutputFile::LetGo() {
  if (lock_handle_) CloseHandle(as_handle(lock_handle_));
  lock_handle_ = nullptr;
  file_io_platform::release_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

bool OutputFile::Write(const void* data, std::size_t n, std::string* error) {
  return write_whole(as_handle(handle_), temp_path_, data, n, &size_, error);
}

bool OutputFile::Sync(std::string* error) {
  if (FlushFileBuffers(as_handle(handle_))) return true;
  *error = "cannot write " + describe(temp_path_, GetLastError()) + " (flushing it to the disk)";
  return false;
}

bool OutputFile::Close(std::string* error) {
  if (!handle_) return true;
  const BOOL ok = CloseHandle(as_handle(handle_));
  handle_ = nullptr;
  if (!ok) {
    *error = "cannot write " + describe(temp_path_, GetLastError());
    return false;
  }
  // The attributes of the file it replaces, read-only included, now that
  // nothing more is written.
  if (kept_attributes_ != 0 && !SetFileAttributesW(system_name(temp_path_).c_str(), kept_attributes_)) {
    *error = "cannot set the attributes of " + describe(temp_path_, GetLastError());
    return false;
  }
  return true;
}

void OutputFile::CloseQuietly() {
  if (handle_) CloseHandle(as_handle(handle_));
  handle_ = nullptr;
}

bool OutputFile::CloneFrom(const InputFile&, bool* refused, std::string*) {
  *refused = true;  // copy-on-write clones need a call of their own per file system
  return false;
}

// --- AppendFile ----------------------------------------------------------------

namespace {

// Makes the file of handle `h` end at `length`.
bool set_length(HANDLE h, std::uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

std::string truncate_reason(const std::string& path, std::uint64_t length, DWORD code) {
  return "cannot truncate " + describe(path, code) + " back to " + std::to_string(length) +
         " bytes";
}

}  // namespace

AppendFile::~AppendFile() {
  if (handle_) CloseHandle(as_handle(handle_));
}

bool AppendFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  // Appending only: the system puts every write at the end of the file.
  if (!open_regular_file(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &handle_,
                         &size_, error)) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(as_handle(handle_), &info)) return true;
  if (info.nNumberOfLinks > 1) {
    *error = has_other_names(path, info.nNumberOfLinks);
    return false;
  }
  identity_ = identity_of(info);
  return true;
}

bool AppendFile::WriteAtEnd(const void* data, std::size_t n, std::size_t* written,
                            std::uint64_t* end, std::string* error) {
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD done = 0;
  if (!WriteFile(as_handle(handle_), data, want, &done, nullptr)) {
    *error = "cannot write " + describe(path_, GetLastError());
    return false;
  }
  if (done == 0) {
    *error = "cannot write '" + path_ + "': no space was written";
    return false;
  }
  // Where the file ends now: right after this write, unless another
  // program's bytes came before it (or after it, already).
  LARGE_INTEGER size;
  if (!GetFileSizeEx(as_handle(handle_), &size)) {
    *error = "cannot tell where the bytes written to '" + path_ + "' went: " +
             reason_text(GetLastError());
    return false;
  }
  *written = done;
  *end = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool AppendFile::Sync(std::string* error) {
  if (FlushFileBuffers(as_handle(handle_))) return true;
  *error = "cannot write " + describe(path_, GetLastError()) + " (flushing it to the disk)";
  return false;
}

bool AppendFile::Close(std::string* error) {
  if (!handle_) return true;
  const BOOL ok = CloseHandle(as_handle(handle_));
  handle_ = nullptr;
  if (!ok) {
    *error = "cannot write " + describe(path_, GetLastError());
    return false;
  }
  return true;
}

bool truncate_file(const std::string& path, std::uint64_t length, std::string* error) {
  const HANDLE h = CreateFileW(system_name(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = truncate_reason(path, length, GetLastError());
    return false;
  }
  const bool ok = set_length(h, length);
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) *error = truncate_reason(path, length, code);
  return ok;
}

namespace file_io_platform {

bool retry_while_busy(const std::function<bool()>& operation) {
  DWORD delay = 1;
  DWORD waited = 0;
  for (;;) {
    if (operation()) return true;
    const DWORD code = GetLastError();
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) ||
        waited >= kBusyRetryMilliseconds) {
      SetLastError(code);
      return false;
    }
    Sleep(delay);
    waited += delay;
    delay = delay * 2 > 250 ? 250 : delay * 2;
  }
}

bool rename_replacing(const std::string& from, const std::string& to, std::string* reason,
                      bool write_through) {
  const std::wstring source = system_name(from), target = system_name(to);
  // A read-only file cannot be replaced; its replacement carries the
  // attribute on.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
  if (read_only) SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0);
  if (retry_while_busy(
          [&] { return MoveFileExW(source.c_str(), target.c_str(), flags) != 0; })) {
    return true;
  }
  const DWORD code = GetLastError();
  if (read_only) SetFileAttributesW(target.c_str(), attributes);
  *reason = describe(to, code);
  return false;
}

bool hard_link(const std::string& target, const std::string& link_name, std::string* reason) {
  if (CreateHardLinkW(system_name(link_name).c_str(), system_name(target).c_str(), nullptr)) {
    return true;
  }
  *reason = describe(link_name, GetLastError());
  return false;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(system_name(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool remove_file(const std::string& path, std::string* reason) {
  const std::wstring name = system_name(path);
  if (retry_while_busy([&] { return delete_file(name); })) return true;
  if (reason) *reason = describe(path, GetLastError());
  return false;
}

bool make_directory(const std::string& path, std::string* reason) {
  if (CreateDirectoryW(system_name(path).c_str(), nullptr)) return true;
  *reason = describe(path, GetLastError());
  return false;
}

void remove_empty_directory(const std::string& path) {
  RemoveDirectoryW(system_name(path).c_str());
}

bool open_made_directory(const std::string&, std::intptr_t* handle, std::string*) {
  *handle = 0;
  return true;
}

void close_made_directory(std::intptr_t) {}

bool full_directory(const std::string& dir, std::string* full) {
  return is_directory(dir) && full_path_name(dir, full);
}

std::string directory_reason(const std::string& path) { return describe_directory(path); }

bool is_read_only(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

void make_read_only(const std::string& path) {
  const std::wstring name = system_name(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(name.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
  }
}

bool list_directory(const std::string& dir, std::vector<std::string>* names, std::string* reason) {
  names->clear();
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW(system_name(dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    *reason = describe(dir, GetLastError());
    return false;
  }
  do {
    const std::string name = to_utf8(found.cFileName);
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileW(h, &found));
  const DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) {
    *reason = describe(dir, code);
    return false;
  }
  return true;
}

bool is_plain_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                         FILE_ATTRIBUTE_DEVICE));
}

bool file_size(const std::string& path, std::uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(system_name(path).c_str(), GetFileExInfoStandard, &data)) return false;
  *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool temporary_is_abandoned(const std::string& path) {
  // Sharing nothing, this open fails while the writer's handles are open.
  const HANDLE h = CreateFileW(system_name(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

namespace {

// A name for the kernel object that locks `identity`: Windows has no lock
// on a directory, and a lock file would outlive a killed run.
std::wstring lock_name(const std::string& identity) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : identity) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"idxmerge-update-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

LockHandle lock_directory(const std::string& dir, bool wait, bool* busy, std::string* refused) {
  *busy = false;
  const std::string identity = directory_identity(dir);
  if (identity.empty()) return kNoLock;
  // In the global namespace, so that runs of other sessions (a service, a
  // scheduled task) take turns too; where that is refused, this session's.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Global\\" + lock_name(identity)).c_str());
  if (!mutex) mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + lock_name(identity)).c_str());
  if (!mutex) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
        code == ERROR_NO_SYSTEM_RESOURCES || code == ERROR_TOO_MANY_OPEN_FILES) {
      *refused = reason_text(code);
    }
    return kNoLock;
  }
  const DWORD got = WaitForSingleObject(mutex, wait ? INFINITE : 0);
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
    return reinterpret_cast<LockHandle>(mutex);
  }
  *busy = got == WAIT_TIMEOUT;
  CloseHandle(mutex);
  return kNoLock;
}

void unlock_directory(LockHandle lock) {
  if (lock == kNoLock) return;
  const HANDLE mutex = reinterpret_cast<HANDLE>(lock);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

bool lock_is_on(LockHandle, const std::string&) { return true; }

namespace {

// "volume:index high:index low": what names a file whatever its path.
std::string identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

}  // namespace

std::string file_identity(const std::string& path) {
  const HANDLE h = CreateFileW(system_name(path).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known) return std::string();
  return identity_of(info);
}

bool open_for_cut_back(const std::string& path, std::intptr_t* handle, std::string* identity,
                       std::string* reason) {
  void* h = nullptr;
  std::uint64_t size = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!open_regular_file(path, GENERIC_WRITE, &h, &size, reason)) {
    if (h) CloseHandle(as_handle(h));
    return false;
  }
  if (!GetFileInformationByHandle(as_handle(h), &info)) {
    *reason = describe(path, GetLastError());
    CloseHandle(as_handle(h));
    return false;
  }
  *handle = reinterpret_cast<std::intptr_t>(h);
  *identity = identity_of(info);
  return true;
}

void close_for_cut_back(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

CutBack cut_back_open_file(std::intptr_t handle, std::uint64_t length, std::uint64_t own,
                           std::uint64_t* size) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(h, &bytes)) return CutBack::kFailed;
  *size = static_cast<std::uint64_t>(bytes.QuadPart);
  if (*size == length) return CutBack::kCut;
  if (*size != own) return CutBack::kOtherLength;
  return set_length(h, length) ? CutBack::kCut : CutBack::kFailed;
}

std::string cut_back_failure(const std::string& path) { return describe(path, GetLastError()); }

std::string file_stamp(const std::string& path) {
  const HANDLE h = CreateFileW(system_name(path).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known) return std::string();
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const std::uint64_t written = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
  return identity_of(info) + " " + std::to_string(size) + " " + std::to_string(written);
}

std::string directory_identity(const std::string& dir) {
  const DWORD attributes = GetFileAttributesW(system_name(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::string();
  }
  // The directory itself, reached through junctions and links as the
  // system resolves them; where it cannot be opened, its full path.
  const std::string identity = file_identity(dir);
  if (!identity.empty()) return identity;
  std::wstring full = widen(absolute_path(dir));
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  CharLowerBuffW(&full[0], static_cast<DWORD>(full.size()));
  return to_utf8(full);
}

// How deeply the holds of this thread nest: only the outermost one takes
// and gives back the state.
thread_local int t_held_depth = 0;

CleanupSignalsHeld::CleanupSignalsHeld() {
  if (t_held_depth++ > 0) return;
  for (;;) {
    int expected = kIdle;
    if (g_cleanup_state.compare_exchange_strong(expected, kCommitting)) return;
    // The console handler is ending the process: no commit may begin.
    if (expected == kEnding) Sleep(INFINITE);
    Sleep(1);
  }
}

CleanupSignalsHeld::~CleanupSignalsHeld() {
  if (--t_held_depth == 0) g_cleanup_state.store(kIdle);
}

bool cleanup_signal_waiting() { return g_waiting_event.load() != 0; }

std::string take_waiting_signal() {
  const int waiting = g_waiting_event.exchange(0);
  if (waiting == 0) return std::string();
  g_event_taken.store(true);
  switch (static_cast<DWORD>(waiting - 1)) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "the console's closing";
    default: return "the end of the session";
  }
}

void let_waiting_signal_end_the_process() {
  if (g_waiting_event.load() != 0) Sleep(INFINITE);
}

}  // namespace file_io_platform

namespace {

// Removes the directory `path` that the run made, where it is empty and
// still of identity `identity`, and no other run is at work in it: the run
// holds its lock (its main thread, which lets go of it only with the
// console events held, and so never while this handler works), or this
// handler's thread takes it now without waiting (held until the process
// ends). False where the lock is held elsewhere.
bool remove_made_directory(const char* path, std::intptr_t, const char* identity, bool locked) {
  if (!locked) {
    bool busy = false;
    std::string refused;
    file_io_platform::lock_directory(path, false, &busy, &refused);
    if (busy) return false;
  }
  if (file_io_platform::directory_identity(path) == identity) {
    RemoveDirectoryW(system_name(path).c_str());
  }
  return true;
}

}  // namespace

void install_signal_cleanup() { SetConsoleCtrlHandler(remove_temporaries, TRUE); }

bool sigpipe_ignored_at_start() { return false; }
