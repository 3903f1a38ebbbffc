// idxmerge CONFIG: argument check, messages and exit status around the
// configuration reader and the merge.

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

#include "win32_text.h"
#endif

#include "config.h"
#include "console.h"
#include "file_io.h"
#include "merge.h"
#include "plan.h"
#include "progress.h"

#ifndef IDXMERGE_VERSION
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kOutputIndex[] = "idx.wfg";
const char kOutputData[] = "mul.wfg";

const char kUsage[] =
    "usage: idxmerge [OPTION]... CONFIG\n"
    "\n"
    "Copies the destination index/data pair named in CONFIG record by record\n"
    "into idx.wfg and mul.wfg in the working directory, taking the records\n"
    "that CONFIG maps from the source pair instead, and packs all data anew.\n"
    "\n"
    "CONFIG lines (\"//\" starts a comment, keys in any case):\n"
    "  SRCIDX=path   SRCMUL=path   source index and data file\n"
    "  DSTIDX=path   DSTMUL=path   destination index and data file\n"
    "  S = D         destination id D takes source record S\n"
    "  F-L = D       destination ids D, D+1, ... take source records F..L\n"
    "Ids are 0 to 65535, decimal or hexadecimal (0x1F).\n"
    "\n"
    "Options (before CONFIG; \"--\" ends them):\n"
    "  -n, --dry-run          check everything and print the plan; write no file\n"
    "  -v, --verbose          merge, then print the plan of what was replaced\n"
    "  -o, --output-dir DIR   write idx.wfg and mul.wfg into DIR\n"
    "  --in-place[=SUFFIX]    replace DSTIDX and DSTMUL themselves; with SUFFIX\n"
    "                         keep the earlier files as DSTIDX+SUFFIX, DSTMUL+SUFFIX\n"
    "  --sync                 flush the outputs to the disk before they replace\n"
    "                         the earlier ones (survives a power loss)\n"
    "  --progress             show progress on standard error from the start\n"
    "  --no-progress          never show progress (default: on a terminal,\n"
    "                         after the first second)\n"
    "  -h, --help             show this help\n"
    "  --version              show the version\n"
    "\n"
    "Exit status: 0 merged (or would merge), 1 failed (earlier outputs are\n"
    "left as they were, unless the message says otherwise), 2 wrong command\n"
    "line or a refused combination.\n";

const char kHelpPointer[] = "Try 'idxmerge --help' for more information.";

struct Options {
  bool dry_run = false;
  bool verbose = false;
  bool sync = false;
  bool has_output_dir = false;
  std::string output_dir;
  bool in_place = false;
  std::string backup_suffix;  // with in_place; empty: no backup
  ProgressMode progress = ProgressMode::kAuto;
  std::string config_path;
};

void fail(const std::string& message) {
  write_stderr("idxmerge: " + message + "\n");
}

// Prints text that was asked for; a failed write is a failure too.
int print_requested(const std::string& text) {
  if (!write_stdout(text)) {
    fail("cannot write to standard output");
    return kExitFailure;
  }
  return kExitOk;
}

void report_rejected_lines(const std::string& config_path, const Config& config) {
  for (const RejectedLine& line : config.rejected) {
    write_stdout("Error converting id number\n");
    fail(config_path + ":" + std::to_string(line.line_number) + ": " + line.reason +
         "; line ignored: " + line.text);
  }
}

struct NamedInput {
  const char* key;
  const char* what;
  const std::string* path;
  InputFile* file;
};

// Opens all four inputs, each attempted whatever became of the others, and
// reports every one that cannot be opened.
bool open_inputs(const std::string& config_path, const NamedInput (&inputs)[4]) {
  bool all_open = true;
  for (const NamedInput& input : inputs) {
    std::string error;
    if (input.path->empty()) {
      fail(config_path + ": no " + input.key + " line names the " + input.what);
      all_open = false;
    } else if (!input.file->Open(*input.path, &error)) {
      std::string hint;
      if (input.path->front() == ' ' || input.path->front() == '\t') {
        hint = " (the path begins with a blank: write " + std::string(input.key) +
               "=path with no blank after \"=\")";
      }
      fail("cannot open " + std::string(input.what) + " (" + input.key + ") " + error + hint);
      all_open = false;
    }
  }
  return all_open;
}

// Warns of the id lines that change nothing, now that the size of the
// destination index is known.
void report_idle_id_lines(const std::string& config_path, const Config& config,
                          const InputFile& dstidx) {
  for (const std::string& warning :
       id_line_warnings(config_path, config.id_lines, dstidx.size() / kIndexRecordSize)) {
    fail(warning);
  }
}

void report_trailing_bytes(const Config& config, const MergeSummary& summary) {
  if (summary.trailing_bytes > 0) {
    fail("warning: DSTIDX '" + config.didxfile + "' ends in " +
         std::to_string(summary.trailing_bytes) +
         " bytes that are not a whole record; they were ignored");
  }
}

// Where the two outputs go, and what is kept of the earlier ones.
struct OutputPaths {
  std::string index;
  std::string data;
  CommitOptions commit;
};

std::string join_path(const std::string& dir, const char* name) {
  const char last = dir.empty() ? '/' : dir.back();
  const bool has_separator = last == '/' || last == '\\';
  return dir + (has_separator ? "" : "/") + name;
}

// The outputs replace the destination pair itself: the files its paths
// lead to (a symbolic link stays and names the new file). Refused, with
// status 2, where that would lose data: both paths naming one file, or a
// backup name that is one of the pair.
int choose_in_place_outputs(const Options& options, const Config& config,
                            const InputFile& dstidx, const InputFile& dstmul,
                            OutputPaths* outputs) {
  if (dstidx.SameFile(dstmul)) {
    fail("--in-place: DSTIDX '" + config.didxfile + "' and DSTMUL '" + config.dmulfile +
         "' name the same file");
    return kExitUsage;
  }
  outputs->index = resolve_link(config.didxfile);
  outputs->data = resolve_link(config.dmulfile);
  if (options.backup_suffix.empty()) return kExitOk;
  outputs->commit.first_backup = config.didxfile + options.backup_suffix;
  outputs->commit.second_backup = config.dmulfile + options.backup_suffix;
  const std::string pair[] = {config.didxfile, config.dmulfile, outputs->index, outputs->data};
  for (const std::string& backup : {outputs->commit.first_backup, outputs->commit.second_backup}) {
    for (const std::string& file : pair) {
      if (backup == file || resolve_link(backup) == file) {
        fail("--in-place=" + options.backup_suffix + ": the backup '" + backup +
             "' would replace '" + file + "', one of the destination pair");
        return kExitUsage;
      }
    }
  }
  return kExitOk;
}

int choose_outputs(const Options& options, const Config& config, const InputFile& dstidx,
                   const InputFile& dstmul, OutputPaths* outputs) {
  if (options.in_place) {
    return choose_in_place_outputs(options, config, dstidx, dstmul, outputs);
  }
  outputs->index = options.has_output_dir ? join_path(options.output_dir, kOutputIndex)
                                          : kOutputIndex;
  outputs->data = options.has_output_dir ? join_path(options.output_dir, kOutputData)
                                         : kOutputData;
  return kExitOk;
}

// Flushes the directories whose entries the commit changed.
bool sync_directories(const OutputPaths& outputs, std::string* error) {
  for (const std::string& path : {outputs.index, outputs.data, outputs.commit.first_backup,
                                  outputs.commit.second_backup}) {
    if (!path.empty() && !sync_directory_of(path, error)) return false;
  }
  return true;
}

// Writes the merge to temporaries beside the outputs and renames them into
// place; the inputs are closed first, since Windows cannot replace an open
// file.
int merge_and_commit(const Options& options, const Config& config, const NamedInput (&inputs)[4],
                     const OutputPaths& outputs, MergeSummary* summary) {
  std::string error;
  OutputFile idx, mul;
  if (!idx.Create(outputs.index, &error) || !mul.Create(outputs.data, &error)) {
    fail(error);
    return kExitFailure;
  }
  write_stdout("Copying file\n");

  Progress progress(options.progress, stderr_is_terminal());
  const MergeProgress report = [&progress](std::uint64_t done, std::uint64_t total,
                                           std::uint64_t bytes) {
    progress.Update(done, total, bytes);
  };
  const MergeInputs merge_inputs{inputs[0].file, inputs[1].file, inputs[2].file, inputs[3].file};
  const bool written = copyart(config.tilemap, merge_inputs, &idx, &mul, CopyMethod::kFastest,
                               summary, &error, report) &&
                       (!options.sync || (idx.Sync(&error) && mul.Sync(&error))) &&
                       idx.Close(&error) && mul.Close(&error);
  progress.Finish(summary->records, inputs[2].file->size() / kIndexRecordSize,
                  summary->data_bytes + summary->records * kIndexRecordSize);
  if (!written) {
    fail(error);
    return kExitFailure;
  }
  for (const NamedInput& input : inputs) input.file->Close();
  if (!commit_outputs(&idx, &mul, &error, outputs.commit)) {
    fail(error);
    return kExitFailure;
  }
  if (options.sync && !sync_directories(outputs, &error)) {
    fail(error + "; the merged files are in place, but their names may not survive a power loss");
    return kExitFailure;
  }
  return kExitOk;
}

int run(const Options& options) {
  const std::string& config_path = options.config_path;
  std::string error;
  if (options.has_output_dir && !check_directory(options.output_dir, &error)) {
    fail("output directory " + error);
    return kExitFailure;
  }
  Config config;
  if (!parse_file(config_path, &config, &error)) {
    fail(error);
    return kExitFailure;
  }
  report_rejected_lines(config_path, config);
  if (config.tilemap.empty()) {
    fail(config_path + ": no id line maps an id; nothing to merge");
    return kExitFailure;
  }

  InputFile srcidx, srcmul, dstidx, dstmul;
  const NamedInput inputs[4] = {
      {"SRCIDX", "source index", &config.bidxfile, &srcidx},
      {"SRCMUL", "source data file", &config.bmulfile, &srcmul},
      {"DSTIDX", "destination index", &config.didxfile, &dstidx},
      {"DSTMUL", "destination data file", &config.dmulfile, &dstmul},
  };
  if (!open_inputs(config_path, inputs)) return kExitFailure;
  report_idle_id_lines(config_path, config, dstidx);

  OutputPaths outputs;
  const int chosen = choose_outputs(options, config, dstidx, dstmul, &outputs);
  if (chosen != kExitOk) return chosen;
  for (const std::string& name : {outputs.index, outputs.data}) {
    if (is_directory(name)) {
      fail("cannot create output '" + name + "': a directory has that name");
      return kExitFailure;
    }
  }

  MergeSummary summary;
  if (options.dry_run) {
    if (!check_merge(config.tilemap, MergeInputs{&srcidx, &srcmul, &dstidx, &dstmul}, &summary,
                     &error)) {
      fail(error);
      return kExitFailure;
    }
    const int status = print_requested(format_plan(summary));
    report_trailing_bytes(config, summary);
    return status;
  }

  const int status = merge_and_commit(options, config, inputs, outputs, &summary);
  if (status != kExitOk) return status;
  report_trailing_bytes(config, summary);
  if (options.verbose) {
    // The merge is in place: a plan that cannot be shown does not undo it.
    if (!write_stdout(format_plan(summary))) {
      fail("warning: cannot write the plan to standard output; the merge is done");
    }
  }
  return kExitOk;
}

int usage_error(const std::string& message) {
  write_stderr(message + "\n" + kHelpPointer + "\n");
  return kExitUsage;
}

// Reads the options before CONFIG into *options. Returns kRunMerge, or the
// exit status when the command line has been dealt with (help, version, a
// usage error).
constexpr int kRunMerge = -1;
int parse_command_line(const std::vector<std::string>& argv, Options* options) {
  const std::size_t argc = argv.size();
  std::size_t i = 1;
  for (; i < argc; ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // CONFIG ("-" alone is a name too)
    if (arg == "-h" || arg == "--help") return print_requested(kUsage);
    if (arg == "--version") return print_requested("idxmerge " IDXMERGE_VERSION "\n");
    if (arg == "-n" || arg == "--dry-run") {
      options->dry_run = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "-o" || arg == "--output-dir") {
      if (i + 1 >= argc) return usage_error("idxmerge: option '" + arg + "' needs a directory");
      options->has_output_dir = true;
      options->output_dir = argv[++i];
    } else if (arg.compare(0, 13, "--output-dir=") == 0) {
      options->has_output_dir = true;
      options->output_dir = arg.substr(13);
    } else if (arg == "--in-place") {
      options->in_place = true;
      options->backup_suffix.clear();
    } else if (arg.compare(0, 11, "--in-place=") == 0) {
      options->in_place = true;
      options->backup_suffix = arg.substr(11);
    } else if (arg == "--sync") {
      options->sync = true;
    } else if (arg == "--progress") {
      options->progress = ProgressMode::kAlways;
    } else if (arg == "--no-progress") {
      options->progress = ProgressMode::kNever;
    } else {
      return usage_error("idxmerge: unknown option '" + arg + "'");
    }
  }
  if (options->in_place && options->has_output_dir) {
    return usage_error("idxmerge: --in-place and --output-dir cannot be used together");
  }
  if (argc - i != 1) return usage_error("No configuration file specified");
  options->config_path = argv[i];
  return kRunMerge;
}

// The arguments as the tool's bytes. On Windows they are taken as UTF-16
// from the system and made UTF-8, so that a configuration name of any
// characters reaches the file functions whole, not only those of the ANSI
// code page.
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

int run_command_line(int argc, char** argv) {
  // The one exception the tool can meet is the library's own allocation
  // failure; it ends the run like any other failure. Unwinding to here runs
  // the destructors that remove the temporaries.
  try {
    Options options;
    const int status = parse_command_line(arguments(argc, argv), &options);
    if (status != kRunMerge) return status;
    return run(options);
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(std::string("cannot go on: ") + e.what());
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_cleanup();
  const int status = run_command_line(argc, argv);
  wait_for_enter_if_console_is_own();
  return status;
}
