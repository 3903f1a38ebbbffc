// The shared command line, driven in-process: long options written whole
// or shortened, options that must be written whole, and help met inside a
// cluster of short options.

#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"

namespace {

enum TestOption { kDryRun, kSync, kStrict, kForce, kSyncAll, kOutputDir };

// Options like the programs' own: prefixes shared ("--s"), a name that is
// the prefix of another ("--sync", "--sync-all"), and one never shortened.
const std::vector<KnownOption> kKnown = {
    {kDryRun, 'n', "dry-run", OptionArgument::kNone, nullptr},
    {kSync, 0, "sync", OptionArgument::kNone, nullptr},
    {kSyncAll, 0, "sync-all", OptionArgument::kNone, nullptr},
    {kStrict, 0, "strict", OptionArgument::kNone, nullptr},
    {kForce, 0, "force", OptionArgument::kNone, nullptr, true},
    {kOutputDir, 'o', "output-dir", OptionArgument::kRequired, "a directory"},
};

const ProgramInfo kProgram = {"prog", "1.0", "usage: prog [OPTION]... FILE\n", "FILE", {1},
                              "prog: expected one file"};

struct ParseCase {
  std::vector<std::string> args;  // after the program's name
  int status;                     // kRunProgram, or the exit status
  std::vector<int> ids;           // the options taken, when it runs
  std::string value;              // of the last option taken
  std::string out;                // exactly
  std::string err;                // exactly
};

TEST(CliTest, LongOptionsWholeOrShortened) {
  const std::string pointer = "Try 'prog --help' for more information.\n";
  const ParseCase cases[] = {
      {{"--dry-run", "f"}, kRunProgram, {kDryRun}, "", "", ""},
      {{"--dry", "f"}, kRunProgram, {kDryRun}, "", "", ""},
      {{"--d", "f"}, kRunProgram, {kDryRun}, "", "", ""},
      {{"--st", "f"}, kRunProgram, {kStrict}, "", "", ""},
      // A whole name wins over the longer names it begins.
      {{"--sync", "f"}, kRunProgram, {kSync}, "", "", ""},
      {{"--sync-", "f"}, kRunProgram, {kSyncAll}, "", "", ""},
      {{"--out=d", "f"}, kRunProgram, {kOutputDir}, "d", "", ""},
      {{"--out", "d", "f"}, kRunProgram, {kOutputDir}, "d", "", ""},
      {{"--force", "f"}, kRunProgram, {kForce}, "", "", ""},
      {{"--s", "f"},
       kExitUsage,
       {},
       "",
       "",
       "prog: option '--s' is ambiguous; possibilities: '--sync' '--sync-all' '--strict'\n" +
           pointer},
      {{"--syn=1", "f"},
       kExitUsage,
       {},
       "",
       "",
       "prog: option '--syn' is ambiguous; possibilities: '--sync' '--sync-all'\n" + pointer},
      {{"--for", "f"},
       kExitUsage,
       {},
       "",
       "",
       "prog: unknown option '--for'; '--force' must be written whole\n" + pointer},
      {{"--f", "f"},
       kExitUsage,
       {},
       "",
       "",
       "prog: unknown option '--f'; '--force' must be written whole\n" + pointer},
      {{"--dry-run-now", "f"}, kExitUsage, {}, "", "", "prog: unknown option '--dry-run-now'\n" + pointer},
      {{"--bogus=1", "f"}, kExitUsage, {}, "", "", "prog: unknown option '--bogus=1'\n" + pointer},
      {{"--dr=1", "f"}, kExitUsage, {}, "", "", "prog: option '--dry-run' takes no value\n" + pointer},
      {{"--", "f"}, kRunProgram, {}, "", "", ""},
      // Help and the version are options like the others.
      {{"--he"}, kExitOk, {}, "", "usage: prog [OPTION]... FILE\n", ""},
      {{"--vers"}, kExitOk, {}, "", "prog 1.0\n", ""},
      // Help inside a cluster of short options, as if written apart.
      {{"-nh"}, kExitOk, {}, "", "usage: prog [OPTION]... FILE\n", ""},
      {{"-hn"}, kExitOk, {}, "", "usage: prog [OPTION]... FILE\n", ""},
      {{"-nh", "f", "g"}, kExitOk, {}, "", "usage: prog [OPTION]... FILE\n", ""},
      {{"-xh"}, kExitUsage, {}, "", "", "prog: unknown option '-xh'\n" + pointer},
      // "h" after -o is its value, not help.
      {{"-oh", "f"}, kRunProgram, {kOutputDir}, "h", "", ""},
      // "/?" is the help where an option may stand, and a file name where
      // an operand stands or a value is taken.
      {{"/?"}, kExitOk, {}, "", "usage: prog [OPTION]... FILE\n", ""},
      {{"-n", "/?", "f"}, kExitOk, {}, "", "usage: prog [OPTION]... FILE\n", ""},
      {{"--", "/?"}, kRunProgram, {}, "", "", ""},
      {{"-o", "/?", "f"}, kRunProgram, {kOutputDir}, "/?", "", ""},
      {{"f", "/?"}, kExitUsage, {}, "", "", "prog: expected one file\n" + pointer},
  };
  set_program_name("prog");
  for (const ParseCase& c : cases) {
    std::vector<std::string> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string context;
    for (const std::string& a : c.args) context += "'" + a + "' ";
    CommandLine line;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = parse_command_line(kProgram, kKnown, argv, &line);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << context;
    EXPECT_EQ(out, c.out) << context;
    EXPECT_EQ(err, c.err) << context;
    if (status != kRunProgram) continue;
    std::vector<int> ids;
    for (const ParsedOption& option : line.options) ids.push_back(option.id);
    EXPECT_EQ(ids, c.ids) << context;
    if (!line.options.empty()) {
      EXPECT_EQ(line.options.back().value, c.value) << context;
    }
  }
  // After "--", "/?" is the file it names.
  CommandLine line;
  ASSERT_EQ(parse_command_line(kProgram, kKnown, {"prog", "--", "/?"}, &line), kRunProgram);
  EXPECT_EQ(line.operands, std::vector<std::string>{"/?"});
}

// Runs `args` (after the program's name) through the reader; its status,
// with what it wrote to standard error in *err.
int parse_capturing_stderr(const std::vector<std::string>& args, std::string* err) {
  std::vector<std::string> argv = {"prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandLine line;
  testing::internal::CaptureStderr();
  const int status = parse_command_line(kProgram, kKnown, argv, &line);
  *err = testing::internal::GetCapturedStderr();
  return status;
}

struct SuggestionCase {
  const char* written;
  const char* suggested;  // null: none
};

// An unknown long option is refused with the nearest known name, where one
// is near enough to be what was meant; the message keeps its shape.
TEST(CliTest, UnknownLongOptionsGetTheNearestSuggested) {
  const SuggestionCase cases[] = {
      {"--dryrun", "--dry-run"},
      {"--dryrun=1", "--dry-run"},       // the value is not part of the name
      {"--stirct", "--strict"},          // two letters swapped: one edit
      {"--outputdir", "--output-dir"},
      {"--snyc", "--sync"},
      {"--syncall", "--sync-all"},
      {"--forse", "--force"},            // one that must be written whole too
      {"--hepl", "--help"},              // and the programs' own
      {"--verison", "--version"},
      {"--sxnx", nullptr},               // two edits of four letters: not near
      {"--x", nullptr},
      {"--bogus", nullptr},
      {"--dry-run-now", nullptr},        // four edits
  };
  set_program_name("prog");
  const std::string pointer = "\nTry 'prog --help' for more information.\n";
  for (const SuggestionCase& c : cases) {
    std::string err;
    EXPECT_EQ(parse_capturing_stderr({c.written, "f"}, &err), kExitUsage) << c.written;
    const std::string unknown = std::string("prog: unknown option '") + c.written + "'";
    EXPECT_EQ(err, c.suggested
                       ? unknown + " (did you mean '" + c.suggested + "'?)" + pointer
                       : unknown + pointer);
  }
  // Short options are single letters: none is suggested for another.
  std::string err;
  EXPECT_EQ(parse_capturing_stderr({"-m", "f"}, &err), kExitUsage);
  EXPECT_EQ(err, "prog: unknown option '-m'" + pointer);
}

}  // namespace
