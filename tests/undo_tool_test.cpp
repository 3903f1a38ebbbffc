// idxmerge --undo DIR as a user runs it, with patches made by idxdiff: the
// undo of every mode that writes a pair takes the result back, from any
// directory; it applies over later patches of other records and is refused
// over those of the same ones; its refusals, its dry run, the run that
// changes nothing, and the spellings of DIR and of the pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "random_pairs.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::string kMerge = IDXMERGE_EXE;
const std::string kDiff = IDXDIFF_EXE;
const std::string kCheck = IDXCHECK_EXE;
const std::string kNoUndo = "no undo written: the run changes no record\n";

const std::vector<std::string> kUndoNames = {"patch.cfg", "patch.idx", "patch.mul"};

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// A packed pair of `count` records, record i holding "rec<i>" unless
// `changed` gives it other data.
void write_numbered_pair(const std::string& idx, const std::string& mul, std::uint32_t count,
                         const std::map<std::uint32_t, std::string>& changed = {}) {
  std::vector<IndexRecord> records;
  std::string data;
  for (std::uint32_t id = 0; id < count; ++id) {
    const auto it = changed.find(id);
    const std::string bytes = it != changed.end() ? it->second : "rec" + std::to_string(id);
    records.push_back(
        {static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(bytes.size()), id});
    data += bytes;
  }
  write_file(idx, index_bytes(records));
  write_file(mul, data);
}

// The patch from the pair `idx`/`mul` to that pair with `changed` records,
// made by idxdiff into dir/out.
void make_patch(const TempDir& dir, const std::string& idx, const std::string& mul,
                std::uint32_t count, const std::map<std::uint32_t, std::string>& changed,
                const std::string& out) {
  write_numbered_pair(dir.file("next.idx"), dir.file("next.mul"), count, changed);
  ASSERT_TRUE(make_directory(dir.file(out)));
  const ProcessResult r =
      run_process(kDiff, {"-o", out, idx, mul, "next.idx", "next.mul"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::remove(dir.file("next.idx"));
  fs::remove(dir.file("next.mul"));
}

// The pair idx.wfg/mul.wfg that the merge of `config` (in `dir`) writes, as
// the new pair of a patch: renamed to new.idx/new.mul.
bool write_merged_pair(const TempDir& dir, const std::string& config) {
  if (run_process(kMerge, {config}, dir.path()).exit_code != 0) return false;
  fs::rename(dir.file("idx.wfg"), dir.file("new.idx"));
  fs::rename(dir.file("mul.wfg"), dir.file("new.mul"));
  return true;
}

struct ModeCase {
  const char* name;
  std::vector<std::string> options;
  std::string result_idx, result_mul;  // where the run writes the pair
};

const ModeCase kModes[] = {
    {"the working directory", {}, "idx.wfg", "mul.wfg"},
    {"-o", {"-o", "out"}, "out/idx.wfg", "out/mul.wfg"},
    {"--in-place", {"--in-place"}, "d.idx", "d.mul"},
    {"--in-place=.bak", {"--in-place=.bak"}, "d.idx", "d.mul"},
    {"--append", {"--append"}, "d.idx", "d.mul"},
};

// Applies the undo in `undo_dir` to the result from another directory than
// the run's, and once more: every record comes back, the pair is sound, and
// the second time is "already applied".
void expect_undo_takes_back(const TempDir& dir, const ModeCase& mode,
                            const std::vector<std::string>& before, const std::string& context) {
  ASSERT_TRUE(make_directory(dir.file("elsewhere")));
  const std::vector<std::string> apply = {"--in-place", "../u/patch.cfg", "../" + mode.result_idx,
                                          "../" + mode.result_mul};
  const ProcessResult undone = run_process(kMerge, apply, dir.file("elsewhere"));
  ASSERT_EQ(undone.exit_code, 0) << context << "\n" << undone.err;
  EXPECT_EQ(undone.err, "") << context;
  EXPECT_EQ(record_contents(dir.file(mode.result_idx), dir.file(mode.result_mul)), before)
      << context;
  const ProcessResult check = run_process(kCheck, {mode.result_idx, mode.result_mul}, dir.path());
  EXPECT_EQ(check.exit_code, 0) << context << "\n" << check.out << check.err;
  const ProcessResult again = run_process(kMerge, apply, dir.file("elsewhere"));
  EXPECT_EQ(again.exit_code, 0) << context << "\n" << again.err;
  EXPECT_EQ(again.out.rfind("already applied: ", 0), 0u) << context << "\n" << again.out;
}

// Over random pairs, with the patch idxdiff makes of the merge and with the
// hand-written configuration itself (no base lines, records that may equal
// the source's), each mode's run with --undo, then the undo applied to its
// result, gives every record of the destination back. A run that changes
// no record says so and writes no undo.
TEST(UndoToolTest, EveryModesUndoTakesItsResultBack) {
  std::mt19937 rng(33);
  for (int round = 0; round < 6; ++round) {
    const PairCase c = random_pair_case(&rng);
    for (const bool hand_written : {false, true}) {
      for (const ModeCase& mode : kModes) {
        const std::string context = "round " + std::to_string(round) + ", " +
                                    (hand_written ? "hand-written, " : "idxdiff's patch, ") +
                                    mode.name;
        TempDir dir;
        write_pair_case(dir, c);
        std::string config = "c.cfg";
        if (!hand_written) {
          if (!write_merged_pair(dir, "c.cfg")) break;  // no id line: no merge to undo
          ASSERT_TRUE(make_directory(dir.file("p")));
          const ProcessResult diff =
              run_process(kDiff, {"-o", "p", "d.idx", "d.mul", "new.idx", "new.mul"}, dir.path());
          ASSERT_EQ(diff.exit_code, 0) << context << "\n" << diff.err;
          if (!file_exists(dir.file("p/patch.cfg"))) break;  // no record differs
          config = "p/patch.cfg";
        }
        ASSERT_TRUE(make_directory(dir.file("u")) && make_directory(dir.file("out")));
        const std::vector<std::string> before =
            record_contents(dir.file("d.idx"), dir.file("d.mul"));
        std::vector<std::string> args = mode.options;
        args.insert(args.end(), {"--undo", "u", config, "d.idx", "d.mul"});
        const ProcessResult r = run_process(kMerge, args, dir.path());
        if (r.exit_code != 0 && hand_written) continue;  // no id line maps an id
        ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
        if (r.out.find(kNoUndo) != std::string::npos) {
          EXPECT_EQ(record_contents(dir.file(mode.result_idx), dir.file(mode.result_mul)), before)
              << context;
          EXPECT_EQ(names_in(dir.file("u")), std::vector<std::string>()) << context;
          continue;
        }
        EXPECT_EQ(r.out, "Copying file\n") << context;
        EXPECT_NE(record_contents(dir.file(mode.result_idx), dir.file(mode.result_mul)), before)
            << context;
        EXPECT_EQ(names_in(dir.file("u")), kUndoNames) << context;
        expect_undo_takes_back(dir, mode, before, context);
      }
    }
  }
}

// The records `changed` from the numbered pair of `count`, as contents.
std::vector<std::string> numbered_contents(const TempDir& dir, std::uint32_t count,
                                           const std::map<std::uint32_t, std::string>& changed) {
  write_numbered_pair(dir.file("expected.idx"), dir.file("expected.mul"), count, changed);
  const std::vector<std::string> contents =
      record_contents(dir.file("expected.idx"), dir.file("expected.mul"));
  fs::remove(dir.file("expected.idx"));
  fs::remove(dir.file("expected.mul"));
  return contents;
}

struct LaterPatchCase {
  const char* name;
  std::map<std::uint32_t, std::string> b;  // what patch B changes after A
  std::vector<std::string> options;        // of the undo's run
  int status;
  std::string message;                         // a part of standard error
  std::map<std::uint32_t, std::string> after;  // the pair after the undo's run
};

// Patch A (ids 2-3) applied with --undo, then patch B: A is taken out over
// B where B changed other records, which stay; where B changed one of A's,
// the undo is refused, naming A's id line, with nothing changed, unless
// --force applies it.
TEST(UndoToolTest, TheUndoAfterLaterPatchesFollowsItsBase) {
  const std::map<std::uint32_t, std::string> a = {{2, "A2"}, {3, "A3"}};
  const LaterPatchCase cases[] = {
      {"B changes other records", {{6, "B6"}, {9, "B9"}}, {}, 0, "", {{6, "B6"}, {9, "B9"}}},
      {"B changes a record of A",
       {{3, "B3"}, {6, "B6"}},
       {},
       1,
       "idxmerge: undo-a/patch.cfg: DSTIDX 'art.idx' and DSTMUL 'art.mul' are not the pair the "
       "patch was made for: for ids 2-3 ",
       {{2, "A2"}, {3, "B3"}, {6, "B6"}}},
      {"B changes a record of A, --force",
       {{3, "B3"}, {6, "B6"}},
       {"--force"},
       0,
       "applied anyway (--force)",
       {{6, "B6"}}},
  };
  for (const LaterPatchCase& c : cases) {
    TempDir dir;
    write_numbered_pair(dir.file("art.idx"), dir.file("art.mul"), 10);
    make_patch(dir, "art.idx", "art.mul", 10, a, "a");
    ASSERT_TRUE(make_directory(dir.file("undo-a")));
    const ProcessResult applied_a =
        run_process(kMerge, {"--in-place", "--undo", "undo-a", "a/patch.cfg", "art.idx", "art.mul"},
                    dir.path());
    ASSERT_EQ(applied_a.exit_code, 0) << c.name << "\n" << applied_a.err;
    std::map<std::uint32_t, std::string> a_then_b = a;
    for (const auto& change : c.b) a_then_b[change.first] = change.second;
    make_patch(dir, "art.idx", "art.mul", 10, a_then_b, "b");
    const ProcessResult applied_b =
        run_process(kMerge, {"--in-place", "b/patch.cfg", "art.idx", "art.mul"}, dir.path());
    ASSERT_EQ(applied_b.exit_code, 0) << c.name << "\n" << applied_b.err;

    const Snapshot before = snapshot(dir.path());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--in-place", "undo-a/patch.cfg", "art.idx", "art.mul"});
    const ProcessResult r = run_process(kMerge, args, dir.path());
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(snapshot(dir.path()) == before) << c.name;
    }
    EXPECT_EQ(record_contents(dir.file("art.idx"), dir.file("art.mul")),
              numbered_contents(dir, 10, c.after))
        << c.name;
  }
}

// The pair art.idx/art.mul of ten numbered records and patch a/patch.cfg,
// made by idxdiff, that changes ids 2-3; u, an empty directory.
void write_art_and_patch(const TempDir& dir) {
  write_numbered_pair(dir.file("art.idx"), dir.file("art.mul"), 10);
  make_patch(dir, "art.idx", "art.mul", 10, {{2, "A2"}, {3, "A3"}}, "a");
  ASSERT_TRUE(make_directory(dir.file("u")));
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;   // how the first line of standard error begins
  bool also_dry = true;  // the same refusal with -n
};

// Each refusal comes before anything is written, in a run and in its dry
// run alike, and leaves every file as it was: DIR that is no directory (a
// file, a configuration: a slip for the configuration, status 2) or cannot
// be made, an earlier undo there (never replaced), a file of the undo that
// is a file of the run, --undo with --repack or without its directory.
TEST(UndoToolTest, RefusalsChangeNothing) {
  const std::string kept =
      "' is there already, and an earlier undo is never replaced; move it "
      "away or name another directory for the undo";
  const std::string form = ": idxmerge --undo DIR [OPTION]... CONFIG [DSTIDX DSTMUL]\n"
                           "Try 'idxmerge --help' for more information.\n";
  const std::vector<RefusalCase> cases = {
      {"no parent to make it in",
       {"--in-place", "--undo", "missing/u", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: undo directory 'missing/u' cannot be made: 'missing': No such file or "
       "directory\n"},
      {"a parent that is a file",
       {"--in-place", "--undo", "art.mul/u", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: undo directory 'art.mul/u' cannot be made: 'art.mul': Not a directory\n"},
      {"a file",
       {"--undo", "art.mul", "a/patch.cfg", "art.idx", "art.mul"},
       2,
       "idxmerge: --undo takes a directory, and 'art.mul' is a file" + form},
      {"the configuration, named in its place",
       {"--in-place", "--undo", "a/patch.cfg", "art.idx", "art.mul"},
       2,
       "idxmerge: --undo takes a directory, and 'a/patch.cfg' is a file" + form},
      {"a name of a configuration",
       {"--in-place", "--undo=b/patch.cfg", "art.idx", "art.mul"},
       2,
       "idxmerge: --undo takes a directory, and 'b/patch.cfg' is named as a configuration" +
           form},
      {"a name of a configuration, in capitals",
       {"--undo", "B.CFG", "a/patch.cfg", "art.idx", "art.mul"},
       2,
       "idxmerge: --undo takes a directory, and 'B.CFG' is named as a configuration" + form},
      {"the name of an output the run would write",
       {"--undo", "idx.wfg", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: undo directory 'idx.wfg' cannot be made: it would take the name of the run's "
       "output 'idx.wfg'; name another directory for the undo\n"},
      {"the name of a backup the run would write, spelt otherwise",
       {"--in-place=.bak", "--undo", ".//art.mul.bak/", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: undo directory './/art.mul.bak/' cannot be made: it would take the name of the "
       "run's backup of DSTMUL 'art.mul.bak'; name another directory for the undo\n"},
      {"an earlier undo",
       {"--append", "--undo", "old", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: cannot write the undo: 'old/patch.cfg" + kept},
      {"an earlier patch.mul alone",
       {"-o", "out", "--undo", "./mul-only", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: cannot write the undo: './mul-only/patch.mul" + kept},
      {"the run's configuration",
       {"--in-place", "--undo", "a", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: cannot write the undo: 'a/patch.cfg' is the run's configuration 'a/patch.cfg'; "
       "name another directory for the undo"},
      {"the destination, spelt otherwise",
       {"--in-place", "--undo", "v", "a/patch.cfg", ".//v/patch.idx", "v/patch.mul"},
       1,
       "idxmerge: cannot write the undo: 'v/patch.idx' is the run's DSTIDX './/v/patch.idx'; "
       "name another directory for the undo"},
      {"a file of the user's at the guard's name",
       {"--append", "--undo", "g/", "a/patch.cfg", "art.idx", "art.mul"},
       1,
       "idxmerge: cannot write the undo: 'g/patch.idx.commit', which the update needs for its "
       "guard there, is taken by a file that is not one of its own; move it away or name "
       "another directory for the undo"},
      {"--repack",
       {"--repack", "--undo", "u", "art.idx", "art.mul"},
       2,
       "idxmerge: --repack changes no record, so it has nothing to undo; it cannot be used with "
       "--undo",
       false},
      {"no directory given",
       {"--in-place", "--undo"},
       2,
       "idxmerge: option '--undo' needs a directory"},
  };
  for (const RefusalCase& c : cases) {
    for (const bool dry : {false, true}) {
      if (dry && !c.also_dry) continue;
      const std::string context = std::string(c.name) + (dry ? ", -n" : "");
      TempDir dir;
      write_art_and_patch(dir);
      ASSERT_TRUE(make_directory(dir.file("old")) && make_directory(dir.file("mul-only")) &&
                  make_directory(dir.file("out")) && make_directory(dir.file("v")) &&
                  make_directory(dir.file("g")));
      write_file(dir.file("g/patch.idx.commit"), "notes\n");
      write_file(dir.file("old/patch.cfg"), "an earlier undo\n");
      write_file(dir.file("mul-only/patch.mul"), "earlier data");
      write_file(dir.file("v/patch.idx"), read_file(dir.file("art.idx")));
      write_file(dir.file("v/patch.mul"), read_file(dir.file("art.mul")));
      std::vector<std::string> args = c.args;
      if (dry) args.insert(args.begin(), "-n");
      const Snapshot before = snapshot(dir.path());
      const ProcessResult r = run_process(kMerge, args, dir.path());
      EXPECT_EQ(r.exit_code, c.status) << context << "\n" << r.err;
      EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << context;
      EXPECT_EQ(r.out, "") << context;
      EXPECT_TRUE(snapshot(dir.path()) == before) << context;
      EXPECT_EQ(names_in(dir.path()),
                (std::vector<std::string>{"a", "art.idx", "art.mul", "g", "mul-only", "old", "out",
                                          "u", "v"}))
          << context;
    }
  }
}

struct MadeDirectoryCase {
  const char* name;
  std::string dir;  // as given; '@': the test directory
  const char* made;  // what it names, under the test directory
};

// --undo DIR that is not there is made where its parent is, one level as
// mkdir makes it, however DIR is spelt, in every mode, for a run of one
// configuration or several; the undo goes into it and takes the run back.
// A dry run makes none and names the undo in its plan.
TEST(UndoToolTest, AnUndoDirectoryThatIsNotThereIsMade) {
  std::vector<MadeDirectoryCase> cases = {
      {"a bare name", "new", "new"},
      {"a separator at its end", "new/", "new"},
      {"./", "./new", "new"},
      {".//, two at its end", ".//new//", "new"},
      {"in a directory there", "u/new", "u/new"},
      {"sub/../", "u/../new", "new"},
      {"an absolute path", "@new", "new"},
  };
#if defined(_WIN32)
  cases.push_back({".\\", ".\\new\\", "new"});
#else
  cases.push_back({"through a link to a directory", "link/new", "u/new"});
#endif
  const std::vector<std::vector<std::string>> modes = {{"--in-place"}, {"--append"}, {}};
  // One configuration, and a run of two.
  const std::vector<std::vector<std::string>> runs = {
      {"a/patch.cfg", "art.idx", "art.mul"}, {"a/patch.cfg", "h.cfg", "art.idx", "art.mul"}};
  for (const MadeDirectoryCase& c : cases) {
    for (const std::vector<std::string>& mode : modes) {
      for (const std::vector<std::string>& operands : runs) {
        const std::string context =
            std::string(c.name) + ", " + joined(mode) + " " + joined(operands);
        TempDir dir;
        write_art_and_patch(dir);
        write_file(dir.file("h.cfg"), "SRCIDX=a/patch.idx\nSRCMUL=a/patch.mul\n0 = 7\n");
  #if !defined(_WIN32)
        fs::create_directory_symlink("u", dir.file("link"));
  #endif
        const std::string undo_dir =
            c.dir[0] == '@' ? dir.path() + "/" + c.dir.substr(1) : c.dir;
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--undo", undo_dir});
        args.insert(args.end(), operands.begin(), operands.end());
        std::vector<std::string> dry_args = args;
        dry_args.insert(dry_args.begin(), "-n");
        const ProcessResult dry = run_process(kMerge, dry_args, dir.path());
        ASSERT_EQ(dry.exit_code, 0) << context << "\n" << dry.err;
        EXPECT_NE(dry.out.find("\nundo: " + undo_dir), std::string::npos) << context << dry.out;
        EXPECT_FALSE(fs::exists(dir.file(c.made))) << context;

        const std::vector<std::string> before =
            record_contents(dir.file("art.idx"), dir.file("art.mul"));
        const ProcessResult r = run_process(kMerge, args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
        EXPECT_EQ(r.err, "") << context;
        ASSERT_EQ(names_in(dir.file(c.made)), kUndoNames) << context;
        const bool in_place = !mode.empty();
        const std::string idx = in_place ? "art.idx" : "idx.wfg";
        const std::string mul = in_place ? "art.mul" : "mul.wfg";
        const ProcessResult undone = run_process(
            kMerge, {"--in-place", std::string(c.made) + "/patch.cfg", idx, mul}, dir.path());
        EXPECT_EQ(undone.exit_code, 0) << context << "\n" << undone.err;
        EXPECT_EQ(record_contents(dir.file(idx), dir.file(mul)), before) << context;
      }
    }
  }
}

struct LeftBehindCase {
  const char* name;
  std::vector<std::string> options;   // before --undo DIR
  std::vector<std::string> operands;  // after it
  int status;
  std::string message;  // how standard error begins
};

// A run that makes DIR and is then refused (each refusal comes after DIR is
// made and before anything is written) or fails part way through its
// writes removes the directory it made, and leaves every other file as it
// was; so does one that writes no undo. An empty DIR that was there before
// the run stays.
TEST(UndoToolTest, ARunThatLeavesItsUndoDirectoryEmptyRemovesIt) {
  std::vector<LeftBehindCase> cases = {
      {"a configuration that does not open", {"--in-place"}, {"gone.cfg"}, 1,
       "idxmerge: cannot read configuration 'gone.cfg': "},
      {"no id line", {"--in-place"}, {"empty.cfg"}, 1,
       "idxmerge: empty.cfg: no id line maps an id; nothing to merge"},
      {"a source that does not open", {"--append"}, {"nosource.cfg"}, 1,
       "idxmerge: cannot open source index (SRCIDX) 'none.idx': "},
      {"the patch refused for its base", {"--in-place"}, {"b/patch.cfg", "art.idx", "art.mul"}, 1,
       "idxmerge: b/patch.cfg: DSTIDX 'art.idx' and DSTMUL 'art.mul' are not the pair the patch "
       "was made for"},
      {"a warning under --strict", {"--strict", "--in-place"}, {"idle.cfg"}, 1,
       "idxmerge: idle.cfg:6: changes nothing for destination id 99"},
      {"the configuration as the output", {}, {"idx.wfg"}, 2,
       "idxmerge: the output 'idx.wfg' would replace 'idx.wfg', the configuration of this run"},
      {"no record changed", {"--in-place"}, {"same.cfg"}, 0, ""},
      // Runs of several configurations.
      {"the second configuration does not open", {"--append"},
       {"a/patch.cfg", "gone.cfg", "art.idx", "art.mul"}, 1,
       "idxmerge: cannot read configuration 'gone.cfg': "},
      {"the second patch refused for its base", {"--in-place"},
       {"a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 1,
       "idxmerge: b/patch.cfg: DSTIDX 'art.idx' and DSTMUL 'art.mul' are not the pair the patch "
       "was made for"},
      {"no record changed by either", {"--append"}, {"same.cfg", "same.cfg", "art.idx", "art.mul"},
       0, ""},
  };
#if !defined(_WIN32)
  cases.push_back(
      {"a write that fails part way", {"--in-place"}, {"a/patch.cfg", "art.idx", "art.mul"}, 1, ""});
#endif
  const std::string hand = "SRCIDX=a/patch.idx\nSRCMUL=a/patch.mul\nDSTIDX=art.idx\nDSTMUL=art.mul\n";
  for (const LeftBehindCase& c : cases) {
    for (const bool there_before : {false, true}) {
      const std::string context = std::string(c.name) + (there_before ? ", DIR there" : "");
      TempDir dir;
      write_art_and_patch(dir);
      // b/patch.cfg, made for another pair of ten records.
      write_numbered_pair(dir.file("other.idx"), dir.file("other.mul"), 10, {{2, "O2"}});
      make_patch(dir, "other.idx", "other.mul", 10, {{2, "B2"}}, "b");
      write_file(dir.file("empty.cfg"), hand);
      write_file(dir.file("nosource.cfg"),
                 "SRCIDX=none.idx\nSRCMUL=none.mul\nDSTIDX=art.idx\nDSTMUL=art.mul\n0 = 2\n");
      write_file(dir.file("idle.cfg"), hand + "0 = 2\n0 = 99\n");
      write_file(dir.file("idx.wfg"), hand + "0 = 2\n");
      write_file(dir.file("same.cfg"),
                 "SRCIDX=art.idx\nSRCMUL=art.mul\nDSTIDX=art.idx\nDSTMUL=art.mul\n2-3 = 2\n");
      if (there_before) {
        ASSERT_TRUE(make_directory(dir.file("new")));
      }
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"--undo", "new"});
      args.insert(args.end(), c.operands.begin(), c.operands.end());
      ProcessOptions process;
      // Room for the undo's patch.idx and patch.mul, not for its patch.cfg.
      if (c.message.empty() && c.status != 0) process.file_size_limit = 100;
      const Snapshot before = snapshot(dir.path());
      const ProcessResult r = run_process(kMerge, args, dir.path(), process);
      EXPECT_EQ(r.exit_code, c.status) << context << "\n" << r.err;
      EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << context << "\n" << r.err;
      if (c.message.empty() && c.status != 0) {
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << context << "\n" << r.err;
      }
      EXPECT_TRUE(snapshot(dir.path()) == before) << context;
      EXPECT_EQ(fs::is_directory(fs::u8path(dir.file("new"))), there_before) << context;
      if (there_before) {
        EXPECT_EQ(names_in(dir.file("new")), std::vector<std::string>()) << context;
      }
    }
  }
}

// Where DIR holds one of the pair's files, the commit's guard there (if it
// needs one) goes beside that file: a file of the user's named like the
// undo's guard elsewhere is no concern of the run, and stays.
TEST(UndoToolTest, AFileNamedLikeAGuardBesideThePairsOwnFileIsLeftAlone) {
  for (const char* mode : {"--in-place", "--append"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    write_art_and_patch(dir);
    write_file(dir.file("u/art.mul"), read_file(dir.file("art.mul")));
    write_file(dir.file("u/patch.idx.commit"), "notes\n");
    const ProcessResult r =
        run_process(kMerge, {mode, "--undo", "./u", "a/patch.cfg", "art.idx", "u/art.mul"},
                    dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(file_exists(dir.file("u/patch.cfg"))) << r.err;
    EXPECT_EQ(read_file(dir.file("u/patch.idx.commit")), "notes\n");
  }
}

// What a plan shows of the undo, and standard output of a run: the line
// right after the base line (first, for a configuration without one), the
// same in the dry run as in the run with -v; the dry run writes nothing.
TEST(UndoToolTest, ThePlanNamesTheUndoAfterItsBaseLine) {
  const std::string base =
      "base: the records the patch replaces are those it was made for (2 of "
      "10 records checked, in 1 id line; the other records are not "
      "compared)\n";
  const std::string plan =
      "replace 2-3 with source 0-1 (2 records, 4 bytes)\n"
      "10 records, 2 replaced, 36 bytes of data\n";
  struct PlanCase {
    std::vector<std::string> args;
    std::string out;
  };
  const PlanCase cases[] = {
      {{"--in-place", "--undo", "u", "a/patch.cfg", "art.idx", "art.mul"},
       base + "undo: u/patch.cfg\n" + plan},
      {{"--append", "--undo", "./u/", "a/patch.cfg", "art.idx", "art.mul"},
       base + "undo: ./u/patch.cfg\n"},
      {{"--undo", "u", "hand.cfg"},
       "undo: u/patch.cfg\nreplace 2-3 with source 0-1 (2 records, 4 "
       "bytes)\n"},
  };
  for (const PlanCase& c : cases) {
    const std::string context = joined(c.args);
    TempDir dir;
    write_art_and_patch(dir);
    write_file(dir.file("hand.cfg"),
               "SRCIDX=a/patch.idx\nSRCMUL=a/patch.mul\nDSTIDX=art.idx\nDSTMUL=art.mul\n0-1 = 2\n");
    std::vector<std::string> dry_args = c.args;
    dry_args.insert(dry_args.begin(), "-n");
    const Snapshot before = snapshot(dir.path());
    const ProcessResult dry = run_process(kMerge, dry_args, dir.path());
    ASSERT_EQ(dry.exit_code, 0) << context << "\n" << dry.err;
    EXPECT_EQ(dry.out.substr(0, c.out.size()), c.out) << context;
    EXPECT_TRUE(snapshot(dir.path()) == before) << context;

    std::vector<std::string> verbose_args = c.args;
    verbose_args.insert(verbose_args.begin(), "-v");
    const ProcessResult run = run_process(kMerge, verbose_args, dir.path());
    ASSERT_EQ(run.exit_code, 0) << context << "\n" << run.err;
    EXPECT_EQ(run.out, "Copying file\n" + dry.out) << context;
    EXPECT_EQ(names_in(dir.file("u")), kUndoNames) << context;
  }
}

struct NothingCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // standard output, or how it begins (dry runs)
  bool dry;
};

// A run that changes no record writes no undo and says so: a patch already
// applied (in place, where the run ends at the base check, and written
// anew), and a configuration whose every replaced record equals the
// source's. An earlier undo in DIR is then no concern: it stays as it was.
TEST(UndoToolTest, ARunThatChangesNoRecordWritesNoUndo) {
  const std::string applied =
      "already applied: 'art.idx' and 'art.mul' hold the patch's new records";
  const std::string base =
      "base: already applied (the destination holds the patch's new records)\n";
  const NothingCase cases[] = {
      {"an applied patch, in place",
       {"--in-place", "--undo", "u", "a/patch.cfg", "art.idx", "art.mul"},
       applied + "; nothing written\n" + kNoUndo,
       false},
      {"an applied patch, --append, an earlier undo in DIR",
       {"--append", "--undo", "old", "a/patch.cfg", "art.idx", "art.mul"},
       applied + "; nothing written\n" + kNoUndo,
       false},
      {"an applied patch, written anew",
       {"--undo", "u", "a/patch.cfg", "art.idx", "art.mul"},
       applied + "\nCopying file\n" + kNoUndo,
       false},
      {"an applied patch, -n",
       {"-n", "--in-place", "--undo", "u", "a/patch.cfg", "art.idx", "art.mul"},
       base,
       true},
      {"equal records", {"--undo", "u", "same.cfg"}, "Copying file\n" + kNoUndo, false},
      {"equal records, --append",
       {"--append", "--undo", "u", "same.cfg"},
       "already applied: 'art.idx' and 'art.mul' hold the patch's new records; nothing "
       "written\n" + kNoUndo,
       false},
      {"equal records, -n",
       {"-n", "--undo", "u", "same.cfg"},
       kNoUndo + "replace 2-3 with source 2-3",
       true},
  };
  for (const NothingCase& c : cases) {
    TempDir dir;
    write_art_and_patch(dir);
    ASSERT_EQ(run_process(kMerge, {"--in-place", "a/patch.cfg", "art.idx", "art.mul"}, dir.path())
                  .exit_code,
              0);
    ASSERT_TRUE(make_directory(dir.file("old")));
    write_file(dir.file("old/patch.cfg"), "an earlier undo\n");
    write_file(dir.file("same.cfg"),
               "SRCIDX=art.idx\nSRCMUL=art.mul\nDSTIDX=art.idx\nDSTMUL=art.mul\n2-3 = 2\n");
    const std::vector<std::string> before =
        record_contents(dir.file("art.idx"), dir.file("art.mul"));
    const ProcessResult r = run_process(kMerge, c.args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    if (c.dry) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.name << "\n" << r.out;
      EXPECT_NE(r.out.find(kNoUndo), std::string::npos) << c.name;
      EXPECT_EQ(r.out.find("undo: "), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_EQ(names_in(dir.file("u")), std::vector<std::string>()) << c.name;
    EXPECT_EQ(read_file(dir.file("old/patch.cfg")), "an earlier undo\n") << c.name;
    EXPECT_EQ(record_contents(dir.file("art.idx"), dir.file("art.mul")), before) << c.name;
  }
}

// However DIR and the pair are spelt (through links too, which stay), the
// undo is written into DIR, names the pair so that it applies from the
// working directory without operands, and applies from elsewhere with the
// pair named.
TEST(UndoToolTest, SpellingsOfTheDirectoryAndThePair) {
  struct SpellingCase {
    std::string undo_dir, idx, mul;  // '@': the test directory
  };
  std::vector<SpellingCase> cases = {
      {"./u", "art.idx", "art.mul"},
      {".//u", "./art.idx", ".//art.mul"},
      {"u/", "@art.idx", "@art.mul"},
      {"@u", "art.idx", "@/art.mul"},
  };
#if defined(_WIN32)
  cases.push_back({".\\u", ".\\art.idx", "ART.MUL"});
  cases.push_back({"@U\\", "@art.idx", "art.mul"});
#else
  cases.push_back({"link", "art.idx", "art.mul"});
  cases.push_back({"@link/", "./art.idx", "art.mul"});
  cases.push_back({"u", "linked.idx", "@linked.mul"});
#endif
  for (const SpellingCase& c : cases) {
    TempDir dir;
    auto at = [&](std::string path) {
      if (!path.empty() && path[0] == '@') path.replace(0, 1, dir.path() + "/");
      return path;
    };
    const std::string context = c.undo_dir + " " + c.idx + " " + c.mul;
    write_art_and_patch(dir);
#if !defined(_WIN32)
    fs::create_directory_symlink("u", dir.file("link"));
    fs::create_symlink("art.idx", dir.file("linked.idx"));
    fs::create_symlink(dir.file("art.mul"), dir.file("linked.mul"));
#endif
    const std::vector<std::string> before =
        record_contents(dir.file("art.idx"), dir.file("art.mul"));
    const ProcessResult r = run_process(
        kMerge, {"--in-place", "--undo", at(c.undo_dir), "a/patch.cfg", at(c.idx), at(c.mul)},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
    ASSERT_EQ(names_in(dir.file("u")), kUndoNames) << context;

    const std::string undo_config =
        at(c.undo_dir) + (c.undo_dir.back() == '/' || c.undo_dir.back() == '\\' ? "" : "/") +
        "patch.cfg";
    const ProcessResult here = run_process(kMerge, {"--in-place", undo_config}, dir.path());
    ASSERT_EQ(here.exit_code, 0) << context << "\n" << here.err;
    EXPECT_EQ(record_contents(dir.file("art.idx"), dir.file("art.mul")), before) << context;
    ASSERT_TRUE(make_directory(dir.file("elsewhere")));
    const ProcessResult there =
        run_process(kMerge, {"--in-place", dir.file("u/patch.cfg"), "../art.idx", "../art.mul"},
                    dir.file("elsewhere"));
    EXPECT_EQ(there.exit_code, 0) << context << "\n" << there.err;
    EXPECT_EQ(there.out.rfind("already applied: ", 0), 0u) << context << "\n" << there.out;
  }
}

}  // namespace
