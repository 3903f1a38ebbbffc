// Shared command line of the programs; see cli.h.

#include "cli.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

#include "win32_text.h"
#endif

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "console.h"
#include "file_io.h"
#include "nearest_name.h"

namespace {

std::string help_pointer() {
  return std::string("Try '") + program_name() + " --help' for more information.";
}

// -h/--help and --version, which every program has: ids no program uses.
constexpr int kHelpOption = -1;
constexpr int kVersionOption = -2;
const char kWindowsHelp[] = "/?";

std::vector<KnownOption> with_common_options(const std::vector<KnownOption>& known) {
  std::vector<KnownOption> all = known;
  all.push_back({kHelpOption, 'h', "help", OptionArgument::kNone, nullptr});
  all.push_back({kVersionOption, 0, "version", OptionArgument::kNone, nullptr});
  return all;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The options that `name` may stand for: the one it names whole, else those
// it is a prefix of (*whole_only: one that must be written whole).
std::vector<const KnownOption*> long_candidates(const std::vector<KnownOption>& known,
                                                const std::string& name,
                                                const KnownOption** whole_only) {
  std::vector<const KnownOption*> candidates;
  *whole_only = nullptr;
  for (const KnownOption& option_info : known) {
    if (!option_info.long_name) continue;
    if (name == option_info.long_name) return {&option_info};
    if (name.empty() || !starts_with(option_info.long_name, name)) continue;
    if (option_info.exact_only) {
      *whole_only = &option_info;
    } else {
      candidates.push_back(&option_info);
    }
  }
  return candidates;
}

// For a name that no option begins with: " (did you mean '--dry-run'?)"
// where one lies within a few edits ("dryrun"), else nothing. A short name
// is near every other short name, so the edits must leave most of the
// suggested name as written ("--x" suggests nothing).
std::string nearest_option_hint(const std::vector<KnownOption>& known, const std::string& name) {
  constexpr std::size_t kMostEdits = 3;
  std::vector<const char*> names;
  for (const KnownOption& option_info : known) {
    if (option_info.long_name) names.push_back(option_info.long_name);
  }
  const NearestName nearest = nearest_name(name, names);
  if (!nearest.name || nearest.edits > kMostEdits ||
      2 * nearest.edits >= std::string(nearest.name).size()) {
    return std::string();
  }
  return std::string(" (did you mean '--") + nearest.name + "'?)";
}

// The long option that `name` means: its whole name, or else a prefix of
// exactly one name (one that may be abbreviated). Otherwise nullptr and the
// usage error's status in *status.
const KnownOption* find_long(const std::vector<KnownOption>& known, const std::string& name,
                             const std::string& arg, int* status) {
  const KnownOption* whole_only = nullptr;
  const std::vector<const KnownOption*> candidates = long_candidates(known, name, &whole_only);
  const std::string shown = "'" + arg.substr(0, arg.find('=')) + "'";
  if (candidates.size() == 1) return candidates[0];
  if (candidates.size() > 1) {
    std::string names;
    for (const KnownOption* candidate : candidates) {
      names += std::string(" '--") + candidate->long_name + "'";
    }
    *status = usage_error(std::string(program_name()) + ": option " + shown +
                          " is ambiguous; possibilities:" + names);
  } else if (whole_only) {
    *status = usage_error(std::string(program_name()) + ": unknown option " + shown +
                          "; '--" + whole_only->long_name + "' must be written whole");
  } else {
    *status = usage_error(std::string(program_name()) + ": unknown option '" + arg + "'" +
                          nearest_option_hint(known, name));
  }
  return nullptr;
}

const KnownOption* find_short(const std::vector<KnownOption>& known, char c) {
  for (const KnownOption& option_info : known) {
    if (option_info.short_name == c) return &option_info;
  }
  return nullptr;
}

bool looks_like_option(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

bool names_a_file(const std::string& path) {
  InputFile file;
  std::string ignored;
  return is_directory(path) || file.Open(path, &ignored);
}

// The hint for argv[i], a bare long option: where its value is optional and
// the next word looks like one, "NAME: did you mean --in-place=.bak?".
std::string optional_value_hint(const std::vector<KnownOption>& known,
                                const std::vector<std::string>& argv, std::size_t i) {
  const KnownOption* whole_only = nullptr;
  const std::vector<const KnownOption*> candidates =
      long_candidates(known, argv[i].substr(2), &whole_only);
  const KnownOption* option_info = candidates.size() == 1 ? candidates[0] : nullptr;
  if (!option_info || option_info->argument != OptionArgument::kOptional ||
      i + 1 >= argv.size()) {
    return std::string();
  }
  const std::string& next = argv[i + 1];
  // A suffix is part of a name: a word with a directory in it is a path.
  const bool has_directory = next.find_first_of("/\\") != std::string::npos;
  if (next.size() < 2 || (next[0] != '.' && next[0] != '~') || has_directory ||
      names_a_file(next)) {
    return std::string();
  }
  return std::string(program_name()) + ": '" + next + "' names no file; did you mean " +
         argv[i] + "=" + next + "? (" + (option_info->argument_name ? option_info->argument_name
                                                                     : "its value") +
         " follows \"=\")";
}

// The message of the first option value that its option refuses, if any.
std::string refused_value(const std::vector<KnownOption>& known, const CommandLine& line) {
  for (const ParsedOption& option : line.options) {
    for (const KnownOption& option_info : known) {
      if (option_info.id != option.id || !option_info.refuses_value) continue;
      const std::string message = option_info.refuses_value(option.value);
      if (!message.empty()) return message;
    }
  }
  return std::string();
}

// Reads one "--name" or "--name=value" at argv[*i]; may take argv[*i + 1].
int read_long_option(const std::vector<KnownOption>& known, const std::vector<std::string>& argv,
                     std::size_t* i, CommandLine* line) {
  const std::string& arg = argv[*i];
  const std::string::size_type eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  int status = kRunProgram;
  const KnownOption* option_info = find_long(known, name, arg, &status);
  if (!option_info) return status;
  ParsedOption option;
  option.id = option_info->id;
  if (eq != std::string::npos) {
    if (option_info->argument == OptionArgument::kNone) {
      return usage_error(std::string(program_name()) + ": option '--" + option_info->long_name +
                         "' takes no value");
    }
    option.has_value = true;
    option.value = arg.substr(eq + 1);
  } else if (option_info->argument == OptionArgument::kRequired) {
    if (*i + 1 >= argv.size()) {
      return usage_error(std::string(program_name()) + ": option '" + arg + "' needs " +
                         option_info->argument_name);
    }
    option.has_value = true;
    option.value = argv[++*i];
  }
  line->options.push_back(option);
  return kRunProgram;
}

// Reads a cluster of short options ("-nv", "-oDIR") at argv[*i]; an option
// that takes a value takes the rest of the cluster, or the next argument.
int read_short_options(const std::vector<KnownOption>& known, const std::vector<std::string>& argv,
                       std::size_t* i, CommandLine* line) {
  const std::string& arg = argv[*i];
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const KnownOption* option_info = find_short(known, arg[k]);
    if (!option_info) {
      const std::string shown = k == 1 ? arg : std::string("-") + arg[k];
      return usage_error(std::string(program_name()) + ": unknown option '" + shown + "'");
    }
    ParsedOption option;
    option.id = option_info->id;
    if (option_info->argument == OptionArgument::kRequired) {
      option.has_value = true;
      if (k + 1 < arg.size()) {
        option.value = arg.substr(k + 1);
      } else if (*i + 1 < argv.size()) {
        option.value = argv[++*i];
      } else {
        return usage_error(std::string(program_name()) + ": option '-" + arg[k] + "' needs " +
                           option_info->argument_name);
      }
      line->options.push_back(option);
      return kRunProgram;
    }
    line->options.push_back(option);
  }
  return kRunProgram;
}

// The arguments as the programs' bytes. On Windows they are taken as UTF-16
// from the system and made UTF-8, so that a file name of any characters
// reaches the file functions whole, not only those of the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv) {
#if defined(_WIN32)
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

// The lines of the usage error for `given` operands, each ended by "\n".
std::string operand_count_message(const ProgramInfo& program, std::size_t given) {
  std::string message = std::string(program.wrong_operand_count) + "\n";
  if (program.expected_operands) {
    message += std::string(program.name) + ": " +
               (given == 0 ? std::string("no operand")
                             : std::to_string(given) + (given == 1 ? " operand" : " operands")) +
               " given; expected " + program.expected_operands + "\n";
  }
  return message;
}

}  // namespace

void fail(const std::string& message) { write_message(message); }

int usage_error(const std::string& message) {
  write_stderr(message + "\n" + help_pointer() + "\n");
  return kExitUsage;
}

int print_requested(const std::string& text) {
  if (!write_stdout(text)) {
    if (stdout_reader_gone()) end_for_reader_gone();
    fail("cannot write to standard output");
    return kExitFailure;
  }
  return kExitOk;
}

void end_for_reader_gone() {
#if !defined(_WIN32)
  if (!sigpipe_ignored_at_start()) {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    std::raise(SIGPIPE);
  }
#endif
  std::_Exit(kExitReaderGone);
}

int parse_command_line(const ProgramInfo& program, const std::vector<KnownOption>& known,
                       const std::vector<std::string>& argv, CommandLine* line) {
  const std::vector<KnownOption> all = with_common_options(known);
  std::size_t i = 1;
  bool options_ended = false;
  std::string hint;
  for (; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      ++i;
      options_ended = true;
      break;
    }
    // The help as Windows programs give it; where an operand stands, after
    // "--" or after the first operand, "/?" is a file name like any other.
    if (arg == kWindowsHelp) return print_requested(program.usage);
    if (!looks_like_option(arg)) break;
    if (arg[1] == '-' && arg.find('=') == std::string::npos && hint.empty()) {
      hint = optional_value_hint(all, argv, i);
    }
    const std::size_t taken = line->options.size();
    const int status = arg[1] == '-' ? read_long_option(all, argv, &i, line)
                                     : read_short_options(all, argv, &i, line);
    if (status != kRunProgram) return status;
    // Help or the version, met in this argument ("-nh" as "-n -h"), is
    // printed at once, as the rest of the command line no longer matters.
    for (std::size_t k = taken; k < line->options.size(); ++k) {
      if (line->options[k].id == kHelpOption) return print_requested(program.usage);
      if (line->options[k].id == kVersionOption) {
        return print_requested(std::string(program.name) + " " + program.version + "\n");
      }
    }
  }
  const std::string refused = refused_value(all, *line);
  if (!refused.empty()) return usage_error(refused);
  for (; i < argv.size(); ++i) {
    if (!options_ended && looks_like_option(argv[i]) && !line->operands.empty()) {
      return usage_error(std::string(program.name) + ": options come before " +
                         program.first_operand + ": '" + argv[i] + "'");
    }
    if (!options_ended && argv[i] == "--") {
      options_ended = true;
      continue;
    }
    line->operands.push_back(argv[i]);
  }
  const bool in_mode = std::any_of(line->options.begin(), line->options.end(),
                                   [&program](const ParsedOption& option) {
                                     return option.id == program.mode_option;
                                   });
  if (program.mode_option >= 0 && in_mode) {
    if (line->operands.size() != program.mode_operands) {
      return usage_error(std::string(program.name) + ": " + program.mode_operands_error + "; " +
                         std::to_string(line->operands.size()) + " given");
    }
    return kRunProgram;
  }
  const std::vector<std::size_t>& counts = program.operand_counts;
  const std::size_t given = line->operands.size();
  const bool counted = std::find(counts.begin(), counts.end(), given) != counts.end() ||
                       (program.operands_from > 0 && given >= program.operands_from);
  if (!counted) {
    if (hint.empty()) return operand_count_error(program, line->operands.size());
    write_stderr(operand_count_message(program, line->operands.size()));
    return usage_error(hint);
  }
  if (!hint.empty()) return usage_error(hint);
  return kRunProgram;
}

int operand_count_error(const ProgramInfo& program, std::size_t given) {
  std::string message = operand_count_message(program, given);
  message.pop_back();
  return usage_error(message);
}

int run_program(const ProgramInfo& program, int argc, char** argv,
                const std::function<int(const std::vector<std::string>& args)>& run) {
  set_program_name(program.name);
  install_signal_cleanup();
  int status = kExitFailure;
  // The one exception a program can meet is the library's own allocation
  // failure; it ends the run like any other failure. Unwinding to here runs
  // the destructors that remove the temporaries.
  try {
    status = run(arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(std::string("cannot go on: ") + e.what());
  }
  wait_for_enter_if_console_is_own();
  return status;
}
