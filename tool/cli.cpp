// Shared command line of the programs; see cli.h.

#include "cli.h"

#include <algorithm>
#include <exception>
#include <new>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

#include "win32_text.h"
#endif

#include "console.h"
#include "file_io.h"

namespace {

std::string help_pointer() {
  return std::string("Try '") + program_name() + " --help' for more information.";
}

const KnownOption* find_long(const std::vector<KnownOption>& known, const std::string& name) {
  for (const KnownOption& option_info : known) {
    if (option_info.long_name && name == option_info.long_name) return &option_info;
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
  const KnownOption* option_info = find_long(known, argv[i].substr(2));
  if (!option_info || option_info->argument != OptionArgument::kOptional ||
      i + 1 >= argv.size()) {
    return std::string();
  }
  const std::string& next = argv[i + 1];
  if (next.size() < 2 || (next[0] != '.' && next[0] != '~') || names_a_file(next)) {
    return std::string();
  }
  return std::string(program_name()) + ": '" + next + "' names no file; did you mean " +
         argv[i] + "=" + next + "? (" + (option_info->argument_name ? option_info->argument_name
                                                                     : "its value") +
         " follows \"=\")";
}

// Reads one "--name" or "--name=value" at argv[*i]; may take argv[*i + 1].
int read_long_option(const std::vector<KnownOption>& known, const std::vector<std::string>& argv,
                     std::size_t* i, CommandLine* line) {
  const std::string& arg = argv[*i];
  const std::string::size_type eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const KnownOption* option_info = find_long(known, name);
  if (!option_info) return usage_error(std::string(program_name()) + ": unknown option '" + arg + "'");
  ParsedOption option;
  option.id = option_info->id;
  if (eq != std::string::npos) {
    if (option_info->argument == OptionArgument::kNone) {
      return usage_error(std::string(program_name()) + ": option '--" + name +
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
    fail("cannot write to standard output");
    return kExitFailure;
  }
  return kExitOk;
}

int parse_command_line(const ProgramInfo& program, const std::vector<KnownOption>& known,
                       const std::vector<std::string>& argv, CommandLine* line) {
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
    if (!looks_like_option(arg)) break;
    if (arg == "-h" || arg == "--help") return print_requested(program.usage);
    if (arg == "--version") {
      return print_requested(std::string(program.name) + " " + program.version + "\n");
    }
    if (arg[1] == '-' && arg.find('=') == std::string::npos && hint.empty()) {
      hint = optional_value_hint(known, argv, i);
    }
    const int status = arg[1] == '-' ? read_long_option(known, argv, &i, line)
                                     : read_short_options(known, argv, &i, line);
    if (status != kRunProgram) return status;
  }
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
  const std::vector<std::size_t>& counts = program.operand_counts;
  if (std::find(counts.begin(), counts.end(), line->operands.size()) == counts.end()) {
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
