// idxcheck IDX MUL: the check's own steps over the shared core: open the
// pair, take the data file's size, read the index in pieces and print its
// faults and summary (or, with --list, its records). No file is changed and
// no data is read.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "commit.h"
#include "console.h"
#include "file_io.h"
#include "index_record.h"
#include "inputs.h"

#ifndef IDXMERGE_VERSION
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: idxcheck [OPTION]... IDX MUL\n"
    "\n"
    "Checks the index IDX against the size of its data file MUL, without\n"
    "reading the data, and changes no file. Prints one line per fault (a\n"
    "record whose data lies beyond the end of MUL, a partial record at the\n"
    "end of IDX), then:\n"
    "  records: N (N without data, N with data)\n"
    "  data file: N bytes, N used by records, N used by none\n"
    "  overlaps: N records share data with another\n"
    "  faults: N\n"
    "\n"
    "Options (before IDX; \"--\" ends them):\n"
    "  -l, --list      print instead a header line and one line per record:\n"
    "                  id, offset, length, extra and none, data or fault,\n"
    "                  separated by tabs\n"
    "  -h, --help      show this help\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 no fault, 1 a fault, an input that cannot be read or an\n"
    "interrupted update pending, 2 wrong command line.\n"
    "\n"
    "See also: idxmerge (merges pairs, applies patches), idxdiff (makes a patch).\n";

const ProgramInfo kProgram = {"idxcheck", IDXMERGE_VERSION, kUsage, "IDX", {2},
                              "idxcheck: expected two files: IDX MUL"};

enum OptionId { kList };

const std::vector<KnownOption> kOptions = {
    {kList, 'l', "list", OptionArgument::kNone, nullptr},
};

// Records read from the index at a time: the listing is written out after
// each piece, so memory does not grow with it.
constexpr std::size_t kChunkRecords = 4096;

struct Options {
  bool list = false;
  std::string index_path;
  std::string data_path;
};

// Returns kRunProgram with *options filled, or the exit status.
int read_options(const std::vector<std::string>& args, Options* options) {
  CommandLine line;
  const int status = parse_command_line(kProgram, kOptions, args, &line);
  if (status != kRunProgram) return status;
  for (const ParsedOption& option : line.options) {
    if (option.id == kList) options->list = true;
  }
  options->index_path = line.operands[0];
  options->data_path = line.operands[1];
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

// Feeds the whole index to *checker; with `list`, writes a row per record
// as it goes. Fails with the status when the index cannot be read or the
// listing cannot be written.
int read_index(const InputFile& idx, bool list, PairChecker* checker) {
  std::string rows;
  const PairChecker::RecordVisit add_row = [&rows](std::uint64_t id, const IndexRecord& record,
                                                   RecordKind kind) {
    rows += format_list_row(id, record, kind);
  };
  if (list && !write_stdout(format_list_header())) {
    fail("cannot write to standard output");
    return kExitFailure;
  }
  std::vector<unsigned char> chunk;
  std::string error;
  for (std::uint64_t at = 0; at < idx.size();) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunkRecords * kIndexRecordSize, idx.size() - at));
    chunk.resize(n);
    if (!idx.ReadAt(at, chunk.data(), n, &error)) {
      fail(error);
      return kExitFailure;
    }
    checker->Add(chunk.data(), n, list ? add_row : nullptr);
    at += n;
    if (!rows.empty()) {
      if (!write_stdout(rows)) {
        fail("cannot write to standard output");
        return kExitFailure;
      }
      rows.clear();
    }
  }
  return kExitOk;
}

int run(const Options& options) {
  if (has_pending_update({options.index_path, options.data_path})) {
    fail("an interrupted update of this pair is pending; the next idxmerge run finishes it");
    return kExitFailure;
  }
  InputFile idx, mul;
  if (!open_pair(options, &idx, &mul)) return kExitFailure;
  // Only the size of the data file is needed.
  const std::uint64_t data_size = mul.size();
  mul.Close();

  PairChecker checker(data_size);
  checker.Reserve(idx.size() / kIndexRecordSize);
  const int status = read_index(idx, options.list, &checker);
  if (status != kExitOk) return status;
  const CheckReport report = checker.Finish();
  if (options.list) {
    // The partial record has no row of its own; say why the status is 1.
    if (report.trailing_bytes > 0) {
      fail("the index ends in " + std::to_string(report.trailing_bytes) +
           " bytes that are not a whole record");
    }
  } else {
    const int printed = print_requested(format_fault_lines(report) + format_summary(report));
    if (printed != kExitOk) return printed;
  }
  return report.faults() > 0 ? kExitFailure : kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return run_program(kProgram, argc, argv, read_options, run); }
