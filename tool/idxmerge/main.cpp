// idxmerge: the command line read into Options, and the one mode it asks
// for called: the merge (merge_mode.*), the append (append_mode.*) or the
// repack (repack_mode.*). The steps the modes share, in a run and its dry
// run alike, are in run_steps.*.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "append_mode.h"
#include "cli.h"
#include "file_io.h"
#include "merge_mode.h"
#include "options.h"
#include "repack_mode.h"
#include "run_config.h"

#ifndef IDXMERGE_VERSION
// Used only when the build does not define IDXMERGE_VERSION itself. A build that does must give a
// quoted string, since the value goes into kProgram as text.
#define IDXMERGE_VERSION "unknown"
#endif

namespace {

// Configurations of one run: the map numbers their source pairs in 16 bits.
constexpr std::size_t kMaxConfigurations = 65535;

// Adjacent literals joined into one string that kProgram carries. Nothing ties this text to the
// tables below, so a change to kOptions, to the operand counts or to a refused combination has to
// be made here by hand as well.
const char kUsage[] =
    "usage: idxmerge [OPTION]... CONFIG [DSTIDX DSTMUL]\n"
    "       idxmerge [OPTION]... CONFIG... DSTIDX DSTMUL\n"
    "       idxmerge --append [--in-place[=SUFFIX]] [OPTION]... CONFIG [DSTIDX DSTMUL]\n"
    "       idxmerge --repack [--in-place[=SUFFIX] | -o DIR] [OPTION]... IDX MUL\n"
    "\n"
    "Copies the destination index/data pair named in CONFIG record by record\n"
    "into idx.wfg and mul.wfg in the working directory, taking the records\n"
    "that CONFIG maps from the source pair instead, and packs all data anew.\n"
    "DSTIDX DSTMUL, when given, are the destination pair instead of CONFIG's.\n"
    "The source pair of a patch made by idxdiff (or by --undo) is its own two\n"
    "files beside CONFIG, where they hold its records: named alone, a patch\n"
    "applies in the directory of the pair it patches, and with DSTIDX DSTMUL\n"
    "from any directory.\n"
    "\n"
    "Several configurations (four operands or more: all but the last two)\n"
    "are applied to DSTIDX DSTMUL in the order given, in one update: where\n"
    "two replace one id, the later one's record is kept. A patch made for the\n"
    "same pair as one before it, replacing some of its ids, is a conflict,\n"
    "told on standard error (refused with --strict); one the destination\n"
    "already holds is skipped (\"already applied: CONFIG\"). Every mode takes\n"
    "this form; --undo DIR writes one patch that takes the whole run back.\n"
    "\n"
    "A patch made by idxdiff names the pair it was made for. Before anything\n"
    "is written, the destination's record count and the records the patch\n"
    "replaces are checked against it; the other records are not compared,\n"
    "so that a patch applies over other patches. A destination that already\n"
    "holds the patch is left as it is with --in-place (\"already applied\" on\n"
    "standard output, exit status 0). A destination that fails the check, or\n"
    "a damaged patch, is refused.\n"
    "\n"
    "CONFIG lines (\"//\" starts a comment, keys in any case):\n"
    "  SRCIDX=path   SRCMUL=path   source index and data file\n"
    "  DSTIDX=path   DSTMUL=path   destination index and data file\n"
    "  S = D         destination id D takes source record S\n"
    "  F-L = D       destination ids D, D+1, ... take source records F..L\n"
    "Ids are 0 to 65535, decimal or hexadecimal (0x1F).\n"
    "\n"
    "Options (before CONFIG; \"--\" ends them; short ones combine: -nv; long\n"
    "ones may be shortened to any unambiguous prefix: --dry):\n"
    "  -n, --dry-run          check everything and print the plan; write no file\n"
    "  -v, --verbose          merge, then print the plan of what was replaced\n"
    "  -o, --output-dir DIR   write idx.wfg and mul.wfg into DIR\n"
    "  --in-place[=SUFFIX]    replace DSTIDX and DSTMUL themselves; with SUFFIX\n"
    "                         keep the earlier files as DSTIDX+SUFFIX, DSTMUL+SUFFIX\n"
    "  --append               patch DSTIDX and DSTMUL themselves: append the\n"
    "                         replaced records' data to DSTMUL and put a new\n"
    "                         index in place; the other records stay where\n"
    "                         they are (not with -o)\n"
    "  --repack               write the pair IDX MUL anew (to idx.wfg, mul.wfg,\n"
    "                         -o DIR or --in-place) without the bytes no record\n"
    "                         names; records that share data keep sharing it\n"
    "  --undo DIR             also write into DIR (made where it is not there)\n"
    "                         the patch that takes the run back (patch.cfg,\n"
    "                         patch.idx, patch.mul: the records the run\n"
    "                         replaced, checked like any patch), in the same\n"
    "                         update as the pair; never over an earlier undo,\n"
    "                         and none where no record changes (not with\n"
    "                         --repack). Apply it to the result with\n"
    "                         idxmerge --in-place DIR/patch.cfg IDX MUL\n"
    "  --sync                 flush the outputs to the disk before they replace\n"
    "                         the earlier ones (survives a power loss)\n"
    "  --progress             show progress on standard error from the start\n"
    "  --no-progress          never show progress (default: on a terminal,\n"
    "                         after the first second)\n"
    "  --strict               make every warning and rejected line an error:\n"
    "                         exit 1 before anything is written\n"
    "  --force                apply a patch to a pair it was not made for, or\n"
    "                         whose base cannot be read, with a warning; it\n"
    "                         must be written whole (it cannot be shortened)\n"
    "  -h, --help, /?         show this help\n"
    "  --version              show the version\n"
    "\n"
    "Standard error tells of each line not taken as written: a rejected id\n"
    "line (also \"Error converting id number\" on standard output), a line\n"
    "without exactly one \"=\", an id read from part of its text (1O), ids\n"
    "mapped before or beyond the end of DSTIDX; the first ten, then a count.\n"
    "\n"
    "Exit status: 0 merged (or would merge), 1 failed (earlier outputs are\n"
    "left as they were, unless the message says otherwise), 2 wrong command\n"
    "line or a refused combination. With -n, a reader of standard output that\n"
    "leaves early (| head) ends the run at once, without a message, by SIGPIPE\n"
    "(141 where SIGPIPE was ignored, and on Windows).\n"
    "\n"
    "See also: idxdiff (makes a patch of two pairs), idxcheck (checks a pair).\n";

// The number that joins a row of kOptions to its case in read_options. A new option needs all
// three, and kRepack is named in kProgram besides, because that option changes how many operands
// are wanted.
enum OptionId {
  kDryRun,
  kVerbose,
  kOutputDir,
  kInPlace,
  kAppend,
  kRepack,
  kSync,
  kProgress,
  kNoProgress,
  kStrict,
  kForce,
  kUndo
};

// The operand counts here are what read_options and read_operands rely on: one or three operands,
// four or more for several configurations, and exactly two with --repack. Both index into the
// operands without counting them again, so loosening a number here means adding a check there.
const ProgramInfo kProgram = {"idxmerge",
                              IDXMERGE_VERSION,
                              kUsage,
                              "CONFIG",
                              {1, 3},
                              "No configuration file specified",
                              "CONFIG, or CONFIG... DSTIDX DSTMUL",
                              kRepack,
                              2,
                              "--repack takes two operands, IDX and MUL",
                              4};

// A name as configurations are named: ending in ".cfg", in any case.
bool names_a_configuration(const std::string& name) {
  const std::string end = ".cfg";
  // Guards the subtraction below, which would wrap around for a name shorter than the suffix. A
  // name that is just ".cfg" passes and counts as a configuration.
  if (name.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    // Walks the last four characters only: for "patch.CFG", nine long, i = 0 reads position 5, the
    // dot.
    char c = name[name.size() - end.size() + i];
    // Folds the ASCII capitals by hand, so the answer does not depend on the locale. Only the name
    // is lowered, since the suffix is already in small letters.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

// `--undo p1/patch.cfg art.idx art.mul`, a slip for the undo of a patch
// (or a patch applied with an undo): DIR that is a file, or named as a
// configuration, and not an existing directory, is refused with the form.
std::string refuse_undo_value(const std::string& dir) {
  const std::string form = ": idxmerge --undo DIR [OPTION]... CONFIG [DSTIDX DSTMUL]";
  // Tested before the name, so that an existing patch.cfg is reported as the file it is. The name
  // test below then catches a configuration that does not exist, such as a mistyped path.
  if (is_regular_file(dir)) {
    return "idxmerge: --undo takes a directory, and '" + dir + "' is a file" + form;
  }
  // A directory that really exists may be called something.cfg and is accepted; only a name with
  // no directory behind it is taken for a slip.
  if (names_a_configuration(dir) && !is_directory(dir)) {
    return "idxmerge: --undo takes a directory, and '" + dir + "' is named as a configuration" +
           form;
  }
  // Empty means no objection to the value.
  return std::string();
}

// One row for each OptionId. A short name of 0 stands where the option has only its long form. The
// row of --force is the one with true after its argument name, in keeping with the help's rule
// that it must be written whole, and the row of --undo adds refuse_undo_value to examine its DIR.
const std::vector<KnownOption> kOptions = {
    {kDryRun, 'n', "dry-run", OptionArgument::kNone, nullptr},
    {kVerbose, 'v', "verbose", OptionArgument::kNone, nullptr},
    {kOutputDir, 'o', "output-dir", OptionArgument::kRequired, "a directory"},
    {kInPlace, 0, "in-place", OptionArgument::kOptional, "SUFFIX"},
    {kAppend, 0, "append", OptionArgument::kNone, nullptr},
    {kRepack, 0, "repack", OptionArgument::kNone, nullptr},
    {kSync, 0, "sync", OptionArgument::kNone, nullptr},
    {kProgress, 0, "progress", OptionArgument::kNone, nullptr},
    {kNoProgress, 0, "no-progress", OptionArgument::kNone, nullptr},
    {kStrict, 0, "strict", OptionArgument::kNone, nullptr},
    {kForce, 0, "force", OptionArgument::kNone, nullptr, true},
    {kUndo, 0, "undo", OptionArgument::kRequired, "a directory", false, refuse_undo_value},
};

// The combinations of --append and --repack with the rest; kRunProgram or
// the exit status.
int check_modes(const Options& options) {
  // Comes first, so the checks below deal with one mode at a time. The first conflict found is the
  // one reported, and later ones go unmentioned.
  if (options.append && options.repack) {
    return usage_error("idxmerge: --append and --repack cannot be used together");
  }
  // Looks at has_output_dir rather than at the path, so it depends on the option having been given
  // and not on its value.
  if (options.append && options.placement.has_output_dir) {
    return usage_error(
        "idxmerge: --append patches DSTIDX and DSTMUL themselves; it cannot be used with "
        "--output-dir");
  }
  if (options.repack && options.undo) {
    return usage_error("idxmerge: --repack changes no record, so it has nothing to undo; it "
                       "cannot be used with --undo");
  }
  // run_repack_mode never tests dry_run itself; this refusal is what keeps a dry run from reaching
  // it.
  if (options.repack && options.dry_run) {
    return usage_error("idxmerge: --repack cannot be used with --dry-run");
  }
  return kRunProgram;
}

// A pair named where a configuration was meant, or the other way round:
// with several configurations, the pair comes last.
int check_pair_comes_last(const Options& options) {
  // With a single configuration the three operands are taken as they stand, and the names of the
  // pair are not examined here.
  if (options.configs.size() < 2) return kRunProgram;
  // make_pair turns both literals into const char*, which gives the two entries the one type that
  // a braced list in a range-for needs. The paths are held by pointer into options, so nothing is
  // copied.
  for (const auto& key_path : {std::make_pair("DSTIDX", &options.dstidx),
                               std::make_pair("DSTMUL", &options.dstmul)}) {
    // For "art.idx art.mul a.cfg b.cfg", read_operands has taken the first two as configurations
    // and a.cfg as DSTIDX. If a.cfg reads as a configuration, the message names it and shows the
    // right order.
    if (reads_as_configuration(*key_path.second)) {
      return usage_error(std::string("idxmerge: '") + *key_path.second + "', named as " +
                         key_path.first +
                         ", reads as a configuration; the pair comes last: idxmerge "
                         "[OPTION]... CONFIG... DSTIDX DSTMUL");
    }
  }
  return kRunProgram;
}

// CONFIG, CONFIG DSTIDX DSTMUL, or CONFIG... DSTIDX DSTMUL into *options;
// kRunProgram or the exit status.
int read_operands(const std::vector<std::string>& operands, Options* options) {
  // A lone operand is the configuration, and has_destination stays false, so the pair is the one
  // that CONFIG names.
  if (operands.size() == 1) {
    options->configs = operands;
    return kRunProgram;
  }
  // Needs at least three operands: with two, no configuration would be left. For "a.cfg b.cfg
  // art.idx art.mul" the configurations are a.cfg and b.cfg, in that order, which is also the
  // order they are applied in.
  options->configs.assign(operands.begin(), operands.end() - 2);
  options->has_destination = true;
  options->dstidx = operands[operands.size() - 2];
  options->dstmul = operands.back();
  // Where both paths are empty, the message names DSTIDX only.
  if (options->dstidx.empty() || options->dstmul.empty()) {
    return usage_error(std::string("idxmerge: ") +
                       (options->dstidx.empty() ? "DSTIDX" : "DSTMUL") + " is an empty path");
  }
  // Refused before check_pair_comes_last looks at the pair. 65535 configurations pass, and 65536,
  // which take 65538 operands, do not.
  if (options->configs.size() > kMaxConfigurations) {
    return usage_error("idxmerge: " + std::to_string(options->configs.size()) +
                       " configurations given; one run applies at most " +
                       std::to_string(kMaxConfigurations));
  }
  return check_pair_comes_last(*options);
}

// Returns kRunProgram with *options filled, or the exit status.
int read_options(const std::vector<std::string>& args, Options* options) {
  CommandLine line;
  const int status = parse_command_line(kProgram, kOptions, args, &line);
  // Any status but kRunProgram ends the run here, with *options still untouched.
  if (status != kRunProgram) return status;
  // Taken in the order the parsed list holds them, so of two options that set one field the later
  // stands: --progress followed by --no-progress ends as kNever.
  for (const ParsedOption& option : line.options) {
    switch (option.id) {
      case kDryRun: options->dry_run = true; break;
      case kVerbose: options->verbose = true; break;
      case kOutputDir:
        options->placement.has_output_dir = true;
        options->placement.output_dir = option.value;
        break;
      // The suffix is stored even when none was given; in_place alone tells that the pair is to be
      // replaced.
      case kInPlace:
        options->placement.in_place = true;
        options->placement.backup_suffix = option.value;
        break;
      case kAppend: options->append = true; break;
      case kRepack: options->repack = true; break;
      case kSync: options->sync = true; break;
      case kProgress: options->progress = ProgressMode::kAlways; break;
      case kNoProgress: options->progress = ProgressMode::kNever; break;
      case kStrict: options->strict = true; break;
      case kForce: options->force = true; break;
      case kUndo:
        options->undo = true;
        options->undo_dir = option.value;
        break;
    }
  }
  // Has to run before --append sets in_place below. Otherwise --append with -o would look like
  // --in-place with -o, and the user would be told of an option never typed.
  if (options->placement.in_place && options->placement.has_output_dir) {
    return usage_error("idxmerge: --in-place and --output-dir cannot be used together");
  }
  const int modes = check_modes(*options);
  if (modes != kRunProgram) return modes;
  // The two operands are a pair and not a configuration, so read_operands is passed by: configs
  // stays empty and has_destination false.
  if (options->repack) {
    options->repack_index = line.operands[0];
    options->repack_data = line.operands[1];
    return kRunProgram;
  }
  // The append writes the destination pair itself, as --in-place does.
  if (options->append) {
    // The backup suffix is left alone, so --append --in-place=.bak still keeps the earlier files
    // under .bak names.
    options->placement.in_place = true;
    options->placement.in_place_option = "--append";
  }
  return read_operands(line.operands, options);
}

// The order of the tests does not matter, since check_modes has refused --append together with
// --repack. The merge is what remains when neither was given.
int run(const Options& options) {
  if (options.repack) return run_repack_mode(options);
  if (options.append) return run_append_mode(options);
  return run_merge_mode(options);
}

}  // namespace

// read_options fills the Options that run then acts on; kRunProgram from the first is what lets
// the second be called.
int main(int argc, char** argv) { return run_program(kProgram, argc, argv, read_options, run); }
