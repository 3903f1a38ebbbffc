// idxcheck IDX MUL [CONFIG]...: the check's own steps over the shared core:
// open the pair, take the data file's size, read the index in pieces and
// print its faults and summary (or, with --list, its records); then the
// state of each patch given against the pair. No file is changed, and no
// data is read but that of the records the patches replace, and the first
// records of a pair with faults' MUL, read as an index, to tell a pair
// given the wrong way round.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "cli.h"
#include "commit.h"
#include "console.h"
#include "file_io.h"
#include "index_record.h"
#include "inputs.h"
#include "patch_states.h"
#include "run_config.h"

#ifndef IDXMERGE_VERSION
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: idxcheck [OPTION]... IDX MUL [CONFIG]...\n"
    "\n"
    "Checks the index IDX against the size of its data file MUL, without\n"
    "reading the data, and changes no file. Prints one line per fault (a\n"
    "record whose data lies beyond the end of MUL, a partial record at the\n"
    "end of IDX), the first 20 and then \"fault: N more\" unless --all is\n"
    "given, then:\n"
    "  records: N (N without data, N with data)\n"
    "  data file: N bytes, N used by records, N used by none\n"
    "  overlaps: N records share data with another\n"
    "  faults: N\n"
    "A pair with faults whose MUL reads as a sound index of IDX is said, on\n"
    "standard error, to look swapped.\n"
    "\n"
    "Then, for each CONFIG (a patch made by idxdiff), one line: CONFIG, \": \"\n"
    "and what the pair holds of it: \"applied\" (its new records), \"not\n"
    "applied\" (the records it replaces), \"partly applied\", \"not for this\n"
    "pair\", \"no base\" (a configuration without base lines) or \"base\n"
    "unreadable\". An id line that holds, per id, the patch's new record or\n"
    "another CONFIG's, some another's, is overridden: \", overridden by OTHER\n"
    "(ids ...)\". Only the records the patches replace are read.\n"
    "\n"
    "Options (before IDX; \"--\" ends them; long ones may be shortened to any\n"
    "unambiguous prefix):\n"
    "  -a, --all       print every fault line, however many there are\n"
    "  -l, --list      print instead a header line and one line per record:\n"
    "                  id, offset, length, extra and none, data or fault,\n"
    "                  separated by tabs\n"
    "  -q, --quiet     print nothing on standard output: the exit status alone\n"
    "                  tells (messages about the files still go to standard\n"
    "                  error)\n"
    "  -h, --help, /?  show this help\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 no fault, 1 a fault, an input that cannot be read (a\n"
    "CONFIG too, or its base) or an interrupted update pending, 2 wrong\n"
    "command line. A reader of standard\n"
    "output that leaves early (| head) ends the check at once, without a\n"
    "message, by SIGPIPE (141 where SIGPIPE was ignored, and on Windows).\n"
    "\n"
    "See also: idxmerge (merges pairs, applies patches), idxdiff (makes a patch).\n";

const ProgramInfo kProgram = {"idxcheck",
                              IDXMERGE_VERSION,
                              kUsage,
                              "IDX",
                              {},
                              "idxcheck: expected IDX MUL, then any configurations",
                              nullptr,
                              -1,
                              0,
                              nullptr,
                              2};

enum OptionId { kAll, kList, kQuiet };

const std::vector<KnownOption> kOptions = {
    {kAll, 'a', "all", OptionArgument::kNone, nullptr},
    {kList, 'l', "list", OptionArgument::kNone, nullptr},
    {kQuiet, 'q', "quiet", OptionArgument::kNone, nullptr},
};

// Records read from the index at a time: the listing and the fault lines
// are written out after each piece, so memory does not grow with them.
constexpr std::size_t kChunkRecords = 65536;

// The bytes of `file` read at once from `at` on.
std::size_t piece_at(const InputFile& file, std::uint64_t at) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(kChunkRecords * kIndexRecordSize, file.size() - at));
}

// Fault lines printed without --all: a pair whose files were swapped has a
// fault in nearly every record, and its lines would bury the summary.
constexpr std::uint64_t kShownFaults = 20;

struct Options {
  bool all = false;
  bool list = false;
  bool quiet = false;
  std::string index_path;
  std::string data_path;
  std::vector<std::string> configs;  // the patches whose state is told
};

// Returns kRunProgram with *options filled, or the exit status.
int read_options(const std::vector<std::string>& args, Options* options) {
  CommandLine line;
  const int status = parse_command_line(kProgram, kOptions, args, &line);
  if (status != kRunProgram) return status;
  for (const ParsedOption& option : line.options) {
    if (option.id == kAll) options->all = true;
    if (option.id == kList) options->list = true;
    if (option.id == kQuiet) options->quiet = true;
  }
  options->index_path = line.operands[0];
  options->data_path = line.operands[1];
  options->configs.assign(line.operands.begin() + 2, line.operands.end());
  for (const std::string* path : {&options->index_path, &options->data_path}) {
    if (path->empty()) return usage_error("idxcheck: a file name cannot be empty");
  }
  return kRunProgram;
}

// Opens the index, then the data file, stopping at the first that fails:
// one line on standard error.
bool open_pair(const Options& options, InputFile* idx, InputFile* mul) {
  const NamedInput inputs[2] = {
      {"IDX", "index", &options.index_path, idx},
      {"MUL", "data file", &options.data_path, mul},
  };
  return open_inputs("", &inputs[0], 1) && open_inputs("", &inputs[1], 1);
}

// Writes what the check has printed so far, unless the run is quiet. Fails
// with the status when standard output cannot take it; a reader that has
// gone ends the program here.
int flush_output(bool quiet, std::string* text) {
  if (text->empty()) return kExitOk;
  const bool written = quiet || write_stdout(*text);
  text->clear();
  if (written) return kExitOk;
  if (stdout_reader_gone()) end_for_reader_gone();
  fail("cannot write to standard output");
  return kExitFailure;
}

// Feeds the whole index to *checker, writing out *output (fault lines, or
// with `list` a row per record) after each piece. Fails with the status
// when the index cannot be read or standard output cannot be written.
int read_index(const InputFile& idx, const Options& options, PairChecker* checker,
               std::string* output) {
  const PairChecker::RecordVisit add_row = [output](std::uint64_t id, const IndexRecord& record,
                                                    RecordKind kind) {
    *output += format_list_row(id, record, kind);
  };
  if (options.list) *output += format_list_header();
  std::vector<unsigned char> chunk;
  std::string error;
  for (std::uint64_t at = 0; at < idx.size();) {
    // The holes of a sparse index are taken whole, unread, where no row is
    // printed for each record.
    std::uint64_t data = at;
    if (!options.list && !idx.NextData(at, &data, &error)) {
      fail(error);
      return kExitFailure;
    }
    if (data > at) {
      checker->AddZeros(data - at);
      at = data;
      continue;
    }
    const std::size_t n = piece_at(idx, at);
    chunk.resize(n);
    if (!idx.ReadAt(at, chunk.data(), n, &error)) {
      fail(error);
      return kExitFailure;
    }
    checker->Add(chunk.data(), n, options.list && !options.quiet ? add_row : nullptr);
    at += n;
    const int status = flush_output(options.quiet, output);
    if (status != kExitOk) return status;
  }
  return flush_output(options.quiet, output);
}

// Reads the configurations, each told on standard error where it cannot be
// read, and opens their source pairs where they can be: a patch whose own
// files are missing is still judged by its base lines.
std::vector<RunConfig> read_patches(const Options& options, std::deque<InputFile>* files,
                                    MergeInputs* in, bool* all_read) {
  std::vector<RunConfig> configs;
  const DestinationOperands pair{options.index_path, options.data_path};
  std::string error;
  // A few descriptors for what the check opens besides.
  if (options.configs.size() > 1 &&
      !fit_inputs_to_descriptors(2 * options.configs.size(), 8, &error)) {
    fail(error);
    *all_read = false;
    return configs;
  }
  for (const std::string& path : options.configs) {
    RunConfig config;
    if (!read_run_config(path, &pair, nullptr, &config, &error)) {
      fail(error);
      *all_read = false;
      continue;
    }
    check_lines_and_keep_mapping(&config);
    choose_run_source(&config);
    files->emplace_back();
    files->emplace_back();
    InputFile* index = &(*files)[files->size() - 2];
    InputFile* data = &files->back();
    if (index->Open(config.config.bidxfile, &error)) index->AllowParking();
    if (data->Open(config.config.bmulfile, &error)) data->AllowParking();
    in->sources.push_back(SourcePair{index, data});
    configs.push_back(std::move(config));
  }
  return configs;
}

// The state of each patch of `options` against the pair, a line each into
// *output; false where a configuration or its base cannot be read.
bool tell_patch_states(const Options& options, InputFile* idx, InputFile* mul,
                       std::string* output) {
  if (options.configs.empty()) return true;
  bool all_read = true;
  std::deque<InputFile> files;
  MergeInputs in;
  in.dstidx = idx;
  in.dstmul = mul;
  const std::vector<RunConfig> configs = read_patches(options, &files, &in, &all_read);
  const PairLabels pair{"IDX '" + options.index_path + "'", "MUL '" + options.data_path + "'"};
  for (std::size_t k = 0; k < configs.size(); ++k) {
    const PatchState state = patch_state(configs, in, pair, k);
    for (const std::string& fault : state.faults) fail(fault);
    all_read = all_read && !state.unreadable;
    *output += state.line;
  }
  return all_read;
}

// Whether the data file reads as a sound index of the index: the pair was
// given the wrong way round. A real data file fails within its first
// records, so only those are read; a file that cannot be read tells nothing.
bool looks_swapped(const InputFile& idx, const InputFile& mul) {
  SwapProbe probe(idx.size(), mul.size());
  std::vector<unsigned char> chunk;
  std::string ignored;
  for (std::uint64_t at = 0; at < mul.size() && !probe.Failed();) {
    const std::size_t n = piece_at(mul, at);
    chunk.resize(n);
    if (!mul.ReadAt(at, chunk.data(), n, &ignored)) return false;
    probe.Add(chunk.data(), n);
    at += n;
  }
  return !probe.Failed() && probe.Sound();
}

int run(const Options& options) {
  set_shrink_explanation("another program changed it");
  InputFile idx, mul;
  {
    // The pair is opened whole: no commit comes between its two files.
    const UpdateLock reading({options.index_path, options.data_path});
    std::string error;
    if (!reading.ok(&error)) {
      fail(error);
      return kExitFailure;
    }
    if (!check_no_pending_update({options.index_path, options.data_path}, &error)) {
      fail(error);
      return kExitFailure;
    }
    if (!open_pair(options, &idx, &mul)) return kExitFailure;
  }
  // Only the size of the data file is needed, but for the records the
  // patches replace and for telling a pair given the wrong way round.
  const std::uint64_t data_size = mul.size();

  // Fault lines are printed as they are found, the first kShownFaults of
  // them unless --all asks for every one; none in the listing, whose rows
  // say which records are faults.
  std::string output;
  std::uint64_t fault_lines = 0;
  PairChecker checker(data_size, [&](const std::string& line) {
    if (!options.list && (options.all || fault_lines < kShownFaults)) output += line;
    ++fault_lines;
  });
  int status = read_index(idx, options, &checker, &output);
  if (status != kExitOk) return status;
  const CheckReport report = checker.Finish();
  if (!options.list && !options.all && fault_lines > kShownFaults) {
    output += "fault: " + std::to_string(fault_lines - kShownFaults) +
              " more (--all shows them)\n";
  }
  if (options.list) {
    // The partial record has no row of its own; say why the status is 1.
    if (report.trailing_bytes > 0) {
      fail("the index ends in " + std::to_string(report.trailing_bytes) +
           " bytes that are not a whole record");
    }
  } else {
    output += format_summary(report);
  }
  status = flush_output(options.quiet, &output);
  if (status != kExitOk) return status;
  if (report.faults() > 0 && looks_swapped(idx, mul)) {
    fail("IDX '" + options.index_path + "' and MUL '" + options.data_path +
         "' look swapped: the other way round they are a sound pair");
  }
  const bool states_told = tell_patch_states(options, &idx, &mul, &output);
  status = flush_output(options.quiet, &output);
  if (status != kExitOk) return status;
  return report.faults() > 0 || !states_told ? kExitFailure : kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return run_program(kProgram, argc, argv, read_options, run); }
