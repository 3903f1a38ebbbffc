// Standard output and standard error as the tool writes them: its messages,
// with paths from the configuration in them as bytes. Each call writes its
// text and flushes.

#ifndef IDXMERGE_TOOL_CONSOLE_H_
#define IDXMERGE_TOOL_CONSOLE_H_

#include <cstddef>
#include <string>

// False when the text could not be written (a closed pipe, a full device).
bool write_stdout(const std::string& text);
// True once a write to standard output has failed because its reader had
// gone (a pipe closed at the other end); later writes fail as well.
bool stdout_reader_gone();
void write_stderr(const std::string& text);

// The name of the running program ("idxmerge"), which starts every message;
// set once at start.
void set_program_name(const char* name);
const char* program_name();

// Writes "NAME: text" and a line end to standard error.
void write_message(const std::string& text);

// Whether a line without its end stands on standard error (the progress
// line, rewritten in place), which a message written from outside its
// owner must end first. Set by the owner of the line as it draws and ends it.
void set_stderr_line_open(bool open);
bool stderr_line_open();

// Writes `text` to standard error at once, past the C++ streams, and
// allocates nothing on POSIX: for the handler of the cleanup signals (on
// Windows, the console handler's thread). Line ends are as the streams
// write them; failures are ignored.
void write_stderr_at_once(const char* text, std::size_t n);

// `text` with its control bytes escaped ("\r", "\n", "\x1B"; a tab stays),
// so that text from a file cannot move the cursor or end a message's line
// on a terminal.
std::string escape_control_bytes(const std::string& text);

// The most bytes of a file's text that a message quotes: enough to know a
// line again, while a file without line ends still gives a short message.
constexpr std::size_t kQuotedBytes = 80;

// `text` as a message quotes it: its control bytes escaped and, when it is
// longer than kQuotedBytes, only its first bytes up to that many, cut
// between two UTF-8 characters, then "...".
std::string quote_start(const std::string& text);

// True when standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// Whether the tool waits for Enter before it ends: only when its console
// was made for it alone (`console_processes` is 1: started from Explorer, or
// a file dropped on it), so that its messages can be read before the window
// closes. Started from a console of its own, a script, or with a stream
// redirected, it never waits.
bool should_wait_for_enter(unsigned long console_processes, bool stdin_is_console,
                           bool stdout_is_console, bool stderr_is_console);

// On Windows, asks for Enter and waits for it when should_wait_for_enter()
// says so; elsewhere nothing.
void wait_for_enter_if_console_is_own();

#endif  // IDXMERGE_TOOL_CONSOLE_H_
