#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#if defined(_WIN32)
#include <windows.h>

#include "win32_text.h"
#else
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// The standard handle of file descriptor 0, 1 or 2.
HANDLE std_handle(int fd) {
  return GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A console shows UTF-16: a path in UTF-8 or in the ANSI code page is shown
// as its characters rather than as bytes read in the console's code page.
// Redirected output gets the bytes, with CR LF line ends from the runtime.
// (Under Wine in the tests the streams are files, so only that half runs.)
bool write_to_console(HANDLE console, const std::string& text) {
  std::wstring wide;
  for (wchar_t c : widen(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  DWORD written = 0;
  return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written,
                       nullptr) &&
         written == wide.size();
}
#endif

bool g_stdout_reader_gone = false;

// Whether the write that has just failed met a pipe with no reader.
bool write_met_closed_pipe() {
#if defined(_WIN32)
  const DWORD code = GetLastError();
  if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) return true;
#endif
  return errno == EPIPE;
}

bool write_to(std::ostream& stream, int fd, const std::string& text) {
#if defined(_WIN32)
  const HANDLE handle = std_handle(fd);
  if (is_console(handle)) {
    stream.flush();
    return write_to_console(handle, text);
  }
  SetLastError(0);
#endif
  errno = 0;
  stream << text << std::flush;
  if (!stream.fail()) return true;
  // The stream stays failed after its first fault: only that one tells why.
  if (fd == 1 && write_met_closed_pipe()) g_stdout_reader_gone = true;
  return false;
}

const char* g_program_name = "idxmerge";

// Read by a signal handler.
std::atomic<bool> g_stderr_line_open{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads this flag");

}  // namespace

std::string escape_control_bytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote_start(const std::string& text) {
  if (text.size() <= kQuotedBytes) return escape_control_bytes(text);
  // A character is at most four bytes: at most three continuation bytes
  // (10xxxxxx) lie between the cut and the start of the one it falls in.
  std::size_t end = kQuotedBytes;
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++k) {
    --end;
  }
  return escape_control_bytes(text.substr(0, end)) + "...";
}

void set_program_name(const char* name) { g_program_name = name; }
const char* program_name() { return g_program_name; }

void write_message(const std::string& text) {
  write_stderr(std::string(g_program_name) + ": " + text + "\n");
}

bool write_stdout(const std::string& text) { return write_to(std::cout, 1, text); }

bool stdout_reader_gone() { return g_stdout_reader_gone; }

void write_stderr(const std::string& text) { write_to(std::cerr, 2, text); }

void set_stderr_line_open(bool open) { g_stderr_line_open.store(open); }

bool stderr_line_open() { return g_stderr_line_open.load(); }

void write_stderr_at_once(const char* text, std::size_t n) {
#if defined(_WIN32)
  const HANDLE handle = std_handle(2);
  if (is_console(handle)) {
    write_to_console(handle, std::string(text, n));
    return;
  }
  // Redirected, as the runtime's text mode writes it: CR LF.
  for (std::size_t start = 0; start < n;) {
    const char* end = static_cast<const char*>(std::memchr(text + start, '\n', n - start));
    const std::size_t stop = end ? static_cast<std::size_t>(end - text) : n;
    DWORD written = 0;
    if (stop > start) {
      WriteFile(handle, text + start, static_cast<DWORD>(stop - start), &written, nullptr);
    }
    if (end) WriteFile(handle, "\r\n", 2, &written, nullptr);
    start = stop + 1;
  }
#else
  const int saved = errno;  // the interrupted code may be about to read it
  while (n > 0) {
    const ssize_t written = write(2, text, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text += written;
    n -= static_cast<std::size_t>(written);
  }
  errno = saved;
#endif
}

bool stderr_is_terminal() {
#if defined(_WIN32)
  return is_console(std_handle(2));
#else
  return isatty(2) == 1;
#endif
}

bool should_wait_for_enter(unsigned long console_processes, bool stdin_is_console,
                           bool stdout_is_console, bool stderr_is_console) {
  return console_processes == 1 && stdin_is_console && stdout_is_console && stderr_is_console;
}

void wait_for_enter_if_console_is_own() {
#if defined(_WIN32)
  // Under Wine, as in the tests, there is no console window to keep open:
  // the streams are files or pipes and this never waits.
  DWORD processes[2];
  const DWORD count = GetConsoleProcessList(processes, 2);
  if (!should_wait_for_enter(count, is_console(std_handle(0)), is_console(std_handle(1)),
                             is_console(std_handle(2)))) {
    return;
  }
  write_stdout("Press Enter to close this window.\n");
  for (int c = std::cin.get(); c != '\n' && c != EOF; c = std::cin.get()) {
  }
#endif
}
