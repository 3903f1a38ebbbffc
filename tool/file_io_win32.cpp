// Windows implementation of file_io.h. Reasons are worded like their POSIX
// counterparts ("No such file or directory"), so that messages read the
// same on both systems. Every name goes to the wide (UTF-16) functions as
// system_name() makes it: the full path in the form that has no length
// limit, so that one name means one file throughout a run, at any length.

#include "file_io.h"
#include "file_io_platform.h"
#include "win32_text.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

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

std::atomic<bool> g_committing{false};

BOOL WINAPI remove_temporaries(DWORD) {
  // While the outputs are renamed the process is not ended here, so that the
  // pair is never left half renamed; the default handler ends it after.
  while (g_committing.load()) Sleep(1);
  file_io_platform::remove_registered(
      [](const char* path) { DeleteFileW(system_name(path).c_str()); });
  return FALSE;
}

HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(system_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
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

InputFile::~InputFile() { Close(); }

bool InputFile::SameFile(const InputFile& other) const {
  BY_HANDLE_FILE_INFORMATION a, b;
  return GetFileInformationByHandle(as_handle(handle_), &a) &&
         GetFileInformationByHandle(as_handle(other.handle_), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

void InputFile::Close() {
  if (handle_) CloseHandle(as_handle(handle_));
  handle_ = nullptr;
}

bool InputFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (is_directory(path)) {
    *error = describe_directory(path);
    return false;
  }
  const HANDLE h = CreateFileW(system_name(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = describe(path, GetLastError());
    return false;
  }
  handle_ = h;
  // Devices (NUL, CON) and pipes are not files with a size.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    *error = "'" + path + "': not a regular file";
    return false;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    *error = describe(path, GetLastError());
    return false;
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n,
                       std::string* error) const {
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
      *error = "'" + path_ + "' ended at byte " + std::to_string(offset) +
               " while it was read: it was changed during the merge";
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
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%06lx",
                  static_cast<unsigned long>((GetCurrentProcessId() * 7919u + GetTickCount() +
                                              ++counter * 104729u) & 0xFFFFFFu));
    const std::string name = final_path + suffix;
    // Shared for deletion, so that the console handler can remove it while
    // it is open.
    const HANDLE h = CreateFileW(system_name(name).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = h;
      temp_path_ = name;
      cleanup_slot_ = file_io_platform::register_cleanup(temp_path_);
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

bool OutputFile::Write(const void* data, std::size_t n, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), p, want, &written, nullptr)) {
      *error = "cannot write " + describe(temp_path_, GetLastError());
      return false;
    }
    if (written == 0) {
      *error = "cannot write '" + temp_path_ + "': no space was written";
      return false;
    }
    p += written;
    n -= written;
    size_ += written;
  }
  return true;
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
  return true;
}

void OutputFile::CloseQuietly() {
  if (handle_) CloseHandle(as_handle(handle_));
  handle_ = nullptr;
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

bool rename_replacing(const std::string& from, const std::string& to, std::string* reason) {
  const std::wstring source = system_name(from), target = system_name(to);
  if (retry_while_busy([&] {
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      })) {
    return true;
  }
  *reason = describe(to, GetLastError());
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

void remove_file(const std::string& path) {
  const std::wstring name = system_name(path);
  retry_while_busy([&] { return DeleteFileW(name.c_str()) != 0; });
}

std::string directory_reason(const std::string& path) { return describe_directory(path); }

CleanupSignalsHeld::CleanupSignalsHeld() { g_committing.store(true); }
CleanupSignalsHeld::~CleanupSignalsHeld() { g_committing.store(false); }

}  // namespace file_io_platform

void install_signal_cleanup() { SetConsoleCtrlHandler(remove_temporaries, TRUE); }
