// The command line, messages and exit statuses that every program of the
// family shares. A program names itself, its help text and its options; the
// reader takes the options before the operands, as GNU tools do:
//
//   prog -n -v FILE      prog -nv FILE        combined short options
//   prog -o DIR FILE     prog -oDIR FILE      prog --output-dir=DIR FILE
//   prog -- -odd-name    "--" ends the options; "-" alone is an operand
//   prog /?              the help, as --help; an operand after "--" or after
//                        the first operand ("prog -- /?")
//   prog --dry FILE      a long option may be shortened to any prefix that
//                        no other long option shares ("--dry-run"); an
//                        exact name wins over longer ones
//
// An option written after the first operand is refused, with a message that
// says why ("prog: options come before CONFIG: '-n'"), rather than being
// taken for an operand.
// An unknown long option is refused with the known one nearest to it, where
// one is near: "prog: unknown option '--dryrun' (did you mean '--dry-run'?)".

#ifndef IDXMERGE_TOOL_CLI_H_
#define IDXMERGE_TOOL_CLI_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

enum class OptionArgument {
  kNone,      // --sync
  kRequired,  // -o DIR, -oDIR, --output-dir DIR, --output-dir=DIR
  kOptional,  // --in-place, --in-place=SUFFIX (only with "=")
};

struct KnownOption {
  int id;                   // the program's own number for the option
  char short_name;          // 0: none
  const char* long_name;    // without "--"
  OptionArgument argument;
  const char* argument_name;  // for messages: "a directory"; "SUFFIX"
  bool exact_only = false;  // never abbreviated
  // Where set, a value it returns a message for is a usage error, told
  // before the operands are counted: a slip that misplaces an operand
  // gets its own line rather than the count's.
  std::string (*refuses_value)(const std::string& value) = nullptr;
};

struct ParsedOption {
  int id = 0;
  bool has_value = false;
  std::string value;
};

struct ProgramInfo {
  const char* name;     // "idxmerge": starts every message
  const char* version;  // "1.0.0"
  const char* usage;    // the whole --help text
  // The first operand as the message about a late option names it
  // ("CONFIG", "OLDIDX").
  const char* first_operand;
  // The counts of operands that the program takes ({4}; {1, 3}).
  std::vector<std::size_t> operand_counts;
  // The usage error for any other count of operands.
  const char* wrong_operand_count;
  // Where set, a second line follows it: "NAME: 2 operands given; expected
  // " and this ("CONFIG or CONFIG DSTIDX DSTMUL").
  const char* expected_operands = nullptr;
  // A mode whose option, given, takes its own count of operands instead
  // (idxmerge --repack IDX MUL); any other count is refused with
  // "NAME: `mode_operands_error`; N given". Option id -1: no such mode.
  int mode_option = -1;
  std::size_t mode_operands = 0;
  const char* mode_operands_error = nullptr;
  // Any count from this one on is taken too (0: none): idxmerge's
  // CONFIG... DSTIDX DSTMUL.
  std::size_t operands_from = 0;
};

struct CommandLine {
  std::vector<ParsedOption> options;  // in the order given
  std::vector<std::string> operands;
};

// The usage error for `given` operands, as parse_command_line reports it;
// returns 2.
int operand_count_error(const ProgramInfo& program, std::size_t given);

// parse_command_line() returned: the program goes on with its work.
constexpr int kRunProgram = -1;

// Reads `argv` (argv[0] is the program) into *line. Returns kRunProgram, or
// the exit status when the command line has been dealt with: --help and
// --version printed (1 when standard output cannot take them), or a usage
// error reported (2). -h/--help and --version are every program's own and
// need no entry in `known`. A word right after a bare option whose value is
// optional that looks like such a value (it begins with "." or "~" and names
// no file: "--in-place .bak") is a usage error too, which says "did you mean
// --in-place=.bak?".
int parse_command_line(const ProgramInfo& program, const std::vector<KnownOption>& known,
                       const std::vector<std::string>& argv, CommandLine* line);

// Writes "NAME: message" to standard error, NAME being the running
// program's (set by run_program).
void fail(const std::string& message);

// Prints `message` and the pointer to --help on standard error; returns 2.
int usage_error(const std::string& message);

// Prints text that was asked for; a failed write is a failure (status 1).
// When the reader of standard output has gone, the program ends at once and
// says nothing, as end_for_reader_gone() does.
int print_requested(const std::string& text);

// The exit status of a program that ended because the reader of its output
// left, where it cannot be ended by SIGPIPE (on Windows, or where SIGPIPE
// was ignored when the program started): what a shell shows for SIGPIPE.
constexpr int kExitReaderGone = 141;

// Ends a program whose only output is standard output, once its reader has
// gone: by SIGPIPE, as other command-line tools end, or with
// kExitReaderGone where SIGPIPE was inherited as ignored or does not exist.
// No message: nothing is wrong with the program's work.
[[noreturn]] void end_for_reader_gone();

// The whole life of a program: installs the cleanup of temporaries on
// signals, takes the arguments (as UTF-16 from the system on Windows, made
// UTF-8), turns an allocation failure into a message and status 1, and
// waits for Enter where the console was made for this program alone.
int run_program(const ProgramInfo& program, int argc, char** argv,
                const std::function<int(const std::vector<std::string>& args)>& run);

// The same, for a program that reads its command line into Options with
// `read_options` (kRunProgram, or the exit status) and then does `run`.
template <typename Options>
int run_program(const ProgramInfo& program, int argc, char** argv,
                int (*read_options)(const std::vector<std::string>&, Options*),
                int (*run)(const Options&)) {
  return run_program(program, argc, argv, [=](const std::vector<std::string>& args) {
    Options options;
    const int status = read_options(args, &options);
    return status != kRunProgram ? status : run(options);
  });
}

#endif  // IDXMERGE_TOOL_CLI_H_
