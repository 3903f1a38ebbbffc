/*
 * Puts a program under strace and runs the whole through run_process. The helpers that kill, fail
 * or delay a call each write one "inject=" expression from a call name and an ordinal, and
 * run_traced sets it before the program's own arguments. file_system_calls instead traces an
 * undisturbed run and counts its calls, which gives the names and the range of ordinals that the
 * other helpers can be asked for.
 */
#include "strace_runs.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const char kStrace[] = "/usr/bin/strace";

}  // namespace

// Tells only that the path exists, not that the system lets strace trace a process.
bool have_strace() { return file_exists(kStrace); }

ProcessResult run_traced(const std::string& exe, const std::vector<std::string>& options,
                         const std::vector<std::string>& args, const std::string& dir) {
  // LeakSanitizer cannot run under ptrace.
  std::vector<std::string> traced = {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"};
  // strace takes its first operand as the program to run, so its options must all come before
  // `exe`; what follows `exe` goes to the program, even where it looks like an option.
  traced.insert(traced.end(), options.begin(), options.end());
  traced.push_back(exe);
  traced.insert(traced.end(), args.begin(), args.end());
  return run_process(kStrace, traced, dir);
}

std::map<std::string, int> file_system_calls(const std::string& exe,
                                             const std::vector<std::string>& args,
                                             const std::string& dir) {
  // The log lies outside `dir`, so the traced run does not find it among its files.
  TempDir logs;
  const std::string log = logs.file("trace.log");
  const ProcessResult r = run_traced(exe, {"-o", log, "-e", "trace=%file,%desc"}, args, dir);
  // A failed run is reported to gtest, but the calls it made are still counted and returned.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, int> calls;
  std::istringstream trace(read_file(log));
  std::string line;
  while (std::getline(trace, line)) {
    // "PID NAME(ARGUMENTS) = RESULT", the process id padded with spaces.
    const std::string::size_type paren = line.find('(');
    if (paren == std::string::npos) continue;
    // In "1234  openat(AT_FDCWD" the parenthesis is at 12 and the last space before it at 5, which
    // leaves the six characters "openat".
    const std::string::size_type space = line.rfind(' ', paren);
    if (space == std::string::npos) continue;
    const std::string name = line.substr(space + 1, paren - space - 1);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                            std::string::npos) {
      continue;  // a resumed or unfinished call's second half
    }
    if (name != "execve") ++calls[name];
  }
  return calls;
}

ProcessResult run_killed_at(const std::string& exe, const std::string& call, int n,
                            const std::vector<std::string>& args, const std::string& dir) {
  return run_traced(exe,
                    {"-o", "/dev/null", "-e",
                     "inject=" + call + ":signal=KILL:when=" + std::to_string(n)},
                    args, dir);
}

// With "write", 3 and "ENOSPC" the expression is "inject=write:error=ENOSPC:when=3".
ProcessResult run_failed_at(const std::string& exe, const std::string& call, int n,
                            const std::string& err, const std::vector<std::string>& args,
                            const std::string& dir) {
  return run_traced(exe,
                    {"-o", "/dev/null", "-e",
                     "inject=" + call + ":error=" + err + ":when=" + std::to_string(n)},
                    args, dir);
}

ProcessResult run_held_at(const std::string& exe, const std::string& call, int n, long micros,
                          const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& more_options) {
  std::vector<std::string> options = {"-o", "/dev/null", "-e",
                                      "inject=" + call + ":delay_enter=" + std::to_string(micros) +
                                          ":when=" + std::to_string(n)};
  // Each option and its value are separate elements, and a last option without its value would
  // take `exe` for it.
  options.insert(options.end(), more_options.begin(), more_options.end());
  return run_traced(exe, options, args, dir);
}
