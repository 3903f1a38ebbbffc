#include "console.h"

#include <cstdio>
#include <iostream>

#if defined(_WIN32)
#include <windows.h>

#include "win32_text.h"
#else
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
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

bool write_to(std::ostream& stream, int which, const std::string& text) {
#if defined(_WIN32)
  const HANDLE handle = GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    stream.flush();
    return write_to_console(handle, text);
  }
#else
  (void)which;
#endif
  stream << text << std::flush;
  return !stream.fail();
}

}  // namespace

bool write_stdout(const std::string& text) { return write_to(std::cout, 1, text); }

void write_stderr(const std::string& text) { write_to(std::cerr, 2, text); }

bool stderr_is_terminal() {
#if defined(_WIN32)
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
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
  DWORD mode = 0;
  const bool in = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  const bool out = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  const bool err = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  if (!should_wait_for_enter(count, in, out, err)) return;
  write_stdout("Press Enter to close this window.\n");
  for (int c = std::cin.get(); c != '\n' && c != EOF; c = std::cin.get()) {
  }
#endif
}
