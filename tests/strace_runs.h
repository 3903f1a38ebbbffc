// Runs of a program under strace, for the tests that stop a run at each of
// the file-system calls it makes, or that read which bytes of a file it
// read. POSIX only, where /usr/bin/strace is installed.

#ifndef IDXMERGE_TESTS_STRACE_RUNS_H_
#define IDXMERGE_TESTS_STRACE_RUNS_H_

#include <map>
#include <string>
#include <vector>

#include "test_util.h"

bool have_strace();

// Runs `exe` with `args` in `dir` under strace with `options` (its
// children followed, its own messages quiet).
ProcessResult run_traced(const std::string& exe, const std::vector<std::string>& options,
                         const std::vector<std::string>& args, const std::string& dir);

// The file-system calls a run of `exe` with `args` in `dir` makes, by name,
// with how often each is made; the program's own start (execve), where
// strace cannot stop it, left out. The run must succeed.
std::map<std::string, int> file_system_calls(const std::string& exe,
                                             const std::vector<std::string>& args,
                                             const std::string& dir);

// Runs `exe` in `dir` killed at the `n`th call of `call`.
ProcessResult run_killed_at(const std::string& exe, const std::string& call, int n,
                            const std::vector<std::string>& args, const std::string& dir);

// Runs `exe` in `dir` with the `n`th call of `call` failed with the error
// `err` ("ENOSPC"), not made.
ProcessResult run_failed_at(const std::string& exe, const std::string& call, int n,
                            const std::string& err, const std::vector<std::string>& args,
                            const std::string& dir);

// Runs `exe` in `dir`, held for `micros` microseconds as it enters the `n`th
// call of `call`; `more_options` go to strace too ("-e", "inject=...").
ProcessResult run_held_at(const std::string& exe, const std::string& call, int n, long micros,
                          const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& more_options = {});

#endif  // IDXMERGE_TESTS_STRACE_RUNS_H_
