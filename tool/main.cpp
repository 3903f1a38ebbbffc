// idxmerge CONFIG: argument check, messages and exit status around the
// configuration reader and the merge.

#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "config.h"
#include "file_io.h"
#include "merge.h"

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
    "usage: idxmerge CONFIG\n"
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
    "Exit status: 0 merged, 1 failed (earlier outputs are left as they were),\n"
    "2 wrong command line.\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n";

void fail(const std::string& message) {
  std::cerr << "idxmerge: " << message << std::endl;
}

// Prints text that was asked for; a failed write is a failure too.
int print_requested(const char* text) {
  std::cout << text << std::flush;
  if (!std::cout) {
    fail("cannot write to standard output");
    return kExitFailure;
  }
  return kExitOk;
}

void report_rejected_lines(const std::string& config_path, const Config& config) {
  for (const RejectedLine& line : config.rejected) {
    std::cout << "Error converting id number" << std::endl;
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

int run(const std::string& config_path) {
  Config config;
  std::string error;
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

  for (const char* name : {kOutputIndex, kOutputData}) {
    if (is_directory(name)) {
      fail(std::string("cannot create output '") + name + "': a directory has that name");
      return kExitFailure;
    }
  }
  OutputFile idx, mul;
  if (!idx.Create(kOutputIndex, &error) || !mul.Create(kOutputData, &error)) {
    fail(error);
    return kExitFailure;
  }
  std::cout << "Copying file" << std::endl;

  MergeSummary summary;
  const MergeInputs merge_inputs{&srcidx, &srcmul, &dstidx, &dstmul};
  if (!copyart(config.tilemap, merge_inputs, &idx, &mul, CopyMethod::kFastest, &summary,
               &error) ||
      !idx.Close(&error) || !mul.Close(&error)) {
    fail(error);
    return kExitFailure;
  }
  for (const NamedInput& input : inputs) input.file->Close();
  if (!commit_outputs(&idx, &mul, &error)) {
    fail(error);
    return kExitFailure;
  }
  if (summary.trailing_bytes > 0) {
    fail("warning: DSTIDX '" + config.didxfile + "' ends in " +
         std::to_string(summary.trailing_bytes) +
         " bytes that are not a whole record; they were ignored");
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_cleanup();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return print_requested(kUsage);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    return print_requested("idxmerge " IDXMERGE_VERSION "\n");
  }
  if (argc != 2) {
    std::cerr << "No configuration file specified" << std::endl;
    return kExitUsage;
  }
  // The one exception the tool can meet is the library's own allocation
  // failure; it ends the run like any other failure. Unwinding to here runs
  // the destructors that remove the temporaries.
  try {
    return run(argv[1]);
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(std::string("cannot go on: ") + e.what());
  }
  return kExitFailure;
}
