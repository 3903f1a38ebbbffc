// Standard output and standard error as the tool writes them: its messages,
// with paths from the configuration in them as bytes. Each call writes its
// text and flushes.

#ifndef IDXMERGE_TOOL_CONSOLE_H_
#define IDXMERGE_TOOL_CONSOLE_H_

#include <string>

// False when the text could not be written (a closed pipe, a full device).
bool write_stdout(const std::string& text);
void write_stderr(const std::string& text);

// True when standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

#endif  // IDXMERGE_TOOL_CONSOLE_H_
