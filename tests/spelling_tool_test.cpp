// One pair, named in every way users name files, through every way of
// writing it: each run writes the pair it names, as a run with the bare
// names would, never taking its own update for another's.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kExe = IDXMERGE_EXE;
const std::string kDiffExe = IDXDIFF_EXE;
const std::string kCheckExe = IDXCHECK_EXE;

// The pair before and after: record 1 gets other data, record 4 data where
// it had none, record 5 loses its data.
const std::vector<IndexRecord> kOldIndex = {{0, 3, 1},  {3, 3, 2},  {6, 3, 3},
                                            {9, 3, 4},  {kNoDataOffset, 0, 5}, {12, 3, 6}};
const char kOldData[] = "aaabbbcccdddfff";
const std::vector<IndexRecord> kNewIndex = {{0, 3, 1},   {3, 4, 7},  {7, 3, 3},
                                            {10, 3, 4},  {13, 2, 8}, {kNoDataOffset, 0, 6}};
const char kNewData[] = "aaaXXXXcccdddYY";

// art.idx/art.mul, the pair to patch, and new.idx/new.mul, what it becomes.
void write_pairs(const std::string& dir) {
  write_file(dir + "/art.idx", index_bytes(kOldIndex));
  write_file(dir + "/art.mul", kOldData);
  write_file(dir + "/new.idx", index_bytes(kNewIndex));
  write_file(dir + "/new.mul", kNewData);
}

// Each record of the pair as it reads: its length, extra and data.
struct ReadRecord {
  std::uint32_t length, extra;
  std::string data;
  bool operator==(const ReadRecord& o) const {
    return length == o.length && extra == o.extra && data == o.data;
  }
};

std::vector<ReadRecord> read_pair(const std::string& index, const std::string& data) {
  const std::string bytes = read_file(data);
  std::vector<ReadRecord> records;
  for (const IndexRecord& r : parse_index(read_file(index))) {
    const bool inside = r.empty() || std::uint64_t{r.offset} + r.length <= bytes.size();
    records.push_back({r.length, r.extra,
                       r.empty() ? "" : inside ? bytes.substr(r.offset, r.length) : "(beyond the end)"});
  }
  return records;
}

// Names the tool uses for its own files: none may be left.
std::vector<std::string> update_files_in(const std::string& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos ||
        (name.size() > 7 && name.compare(name.size() - 7, 7, ".commit") == 0)) {
      left.push_back(name);
    }
  }
  return left;
}

// One way of writing the pair, and where the result is found.
struct Mode {
  const char* name;
  std::vector<std::string> options;
  const char* index;
  const char* data;
  bool backups;  // art.idx.bak and art.mul.bak keep the earlier pair
};

const Mode kModes[] = {
    {"--append", {"--append"}, "art.idx", "art.mul", false},
    {"--in-place=.bak --append", {"--in-place=.bak", "--append"}, "art.idx", "art.mul", true},
    {"--in-place", {"--in-place"}, "art.idx", "art.mul", false},
    {"--in-place=.bak", {"--in-place=.bak"}, "art.idx", "art.mul", true},
    {"-o out", {"-o", "out"}, "out/idx.wfg", "out/mul.wfg", false},
    {"idx.wfg and mul.wfg", {}, "idx.wfg", "mul.wfg", false},
};

bool writes_in_place(const Mode& mode) { return mode.index == std::string("art.idx"); }

// The patch of the pair as idxdiff writes it when given `idx` and `mul`.
ProcessResult make_patch(const std::string& dir, const std::string& idx, const std::string& mul) {
  return run_process(kDiffExe, {idx, mul, "new.idx", "new.mul"}, dir);
}

// `text` with its first `from` made `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::string::size_type at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Whatever the spelling, named on the command line or in the patch's
// configuration: exit 0, no word of an interrupted update, the pair sound
// and the new one, and the earlier one kept where a backup was asked for
// (or left alone where the outputs go elsewhere). idxdiff, given the pair so
// spelt, names it by its names alone; the configuration names it as spelt
// where a user writes it so (a "//" there would start a comment).
TEST(SpellingToolTest, EveryModeWritesThePairHoweverItIsSpelt) {
  for (const Spelling& spelt : spellings()) {
    for (const bool in_configuration : {false, true}) {
      for (const Mode& mode : kModes) {
        const std::string context = std::string(spelt.name) + ", " + mode.name +
                                    (in_configuration ? ", in the configuration" : ", operands");
        TempDir dir;
        write_pairs(dir.path());
        make_spelling_fixtures(dir.path());
        ASSERT_TRUE(make_directory(dir.file("out")));
        const std::string idx = spelt.of(dir.path(), "art.idx");
        const std::string mul = spelt.of(dir.path(), "art.mul");
        std::vector<std::string> args = mode.options;
        args.push_back("patch.cfg");
        if (in_configuration) {
          const ProcessResult diff = make_patch(dir.path(), idx, mul);
          ASSERT_EQ(diff.exit_code, 0) << context << "\n" << diff.err;
          const std::string text = read_file(dir.file("patch.cfg"));
          // The names alone, as spelt ("ART.IDX" on Windows).
          const std::string idx_line = "\nDSTIDX=" + fs::u8path(idx).filename().u8string() + "\n";
          const std::string mul_line = "\nDSTMUL=" + fs::u8path(mul).filename().u8string() + "\n";
          EXPECT_NE(text.find(idx_line + mul_line.substr(1)), std::string::npos)
              << context << "\n" << text;
          if (idx.find("//") == std::string::npos) {
            write_file(dir.file("patch.cfg"),
                       replaced(replaced(text, idx_line, "\nDSTIDX=" + idx + "\n"), mul_line,
                                "\nDSTMUL=" + mul + "\n"));
          }
        } else {
          ASSERT_EQ(make_patch(dir.path(), "art.idx", "art.mul").exit_code, 0) << context;
          args.push_back(idx);
          args.push_back(mul);
        }
        const ProcessResult r = run_process(kExe, args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
        EXPECT_EQ(r.out, "Copying file\n") << context;
        EXPECT_EQ(r.err, "") << context;
        const ProcessResult check = run_process(kCheckExe, {mode.index, mode.data}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << context << "\n" << check.out << check.err;
        EXPECT_EQ(read_pair(dir.file(mode.index), dir.file(mode.data)),
                  read_pair(dir.file("new.idx"), dir.file("new.mul")))
            << context;
        if (mode.backups) {
          EXPECT_EQ(read_file(dir.file("art.idx.bak")), index_bytes(kOldIndex)) << context;
          EXPECT_EQ(read_file(dir.file("art.mul.bak")), kOldData) << context;
        }
        if (!writes_in_place(mode)) {
          EXPECT_EQ(read_file(dir.file("art.idx")), index_bytes(kOldIndex)) << context;
          EXPECT_EQ(read_file(dir.file("art.mul")), kOldData) << context;
        }
        EXPECT_EQ(update_files_in(dir.path()), std::vector<std::string>()) << context;
      }
    }
  }
}

#if !defined(_WIN32)
// "elsewhere/../art.idx" with elsewhere a link into another directory: the
// system follows the link before "..", so the name leads to the pair
// beside that directory, not to the one beside the link. The run writes
// that pair, or finds none there and says so; the pair of the working
// directory, which a spelling's text alone would point to, is never
// touched.
TEST(SpellingToolTest, ALinkBeforeDotDotNamesThePairWhereItLeads) {
  for (const bool pair_there : {true, false}) {
    for (const Mode& mode : kModes) {
      const std::string context =
          std::string(mode.name) + (pair_there ? ", a pair there" : ", no pair there");
      TempDir dir, other;
      write_pairs(dir.path());
      ASSERT_TRUE(make_directory(dir.file("out")) && make_directory(other.file("x")));
      fs::create_directory_symlink(other.file("x"), dir.file("elsewhere"));
      if (pair_there) {
        write_file(other.file("art.idx"), index_bytes(kOldIndex));
        write_file(other.file("art.mul"), kOldData);
      }
      ASSERT_EQ(make_patch(dir.path(), "art.idx", "art.mul").exit_code, 0);
      std::vector<std::string> args = mode.options;
      for (const char* operand : {"patch.cfg", "elsewhere/../art.idx", "elsewhere/../art.mul"}) {
        args.push_back(operand);
      }
      const ProcessResult r = run_process(kExe, args, dir.path());
      EXPECT_EQ(read_file(dir.file("art.idx")), index_bytes(kOldIndex)) << context;
      EXPECT_EQ(read_file(dir.file("art.mul")), kOldData) << context;
      EXPECT_FALSE(file_exists(dir.file("art.idx.bak"))) << context;
      if (!pair_there) {
        EXPECT_EQ(r.exit_code, 1) << context;
        EXPECT_NE(r.err.find("'elsewhere/../art.idx'"), std::string::npos) << context << r.err;
        EXPECT_EQ(other.entries(), std::vector<std::string>{"x"}) << context;
        continue;
      }
      ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
      EXPECT_EQ(r.err, "") << context;
      const std::string written = writes_in_place(mode) ? other.path() : dir.path();
      const std::string index = written + "/" + mode.index, data = written + "/" + mode.data;
      EXPECT_EQ(run_process(kCheckExe, {index, data}, dir.path()).exit_code, 0) << context;
      EXPECT_EQ(read_pair(index, data), read_pair(dir.file("new.idx"), dir.file("new.mul")))
          << context;
      if (mode.backups) {
        EXPECT_EQ(read_file(other.file("art.idx.bak")), index_bytes(kOldIndex)) << context;
        EXPECT_EQ(read_file(other.file("art.mul.bak")), kOldData) << context;
      }
      EXPECT_EQ(update_files_in(dir.path()), std::vector<std::string>()) << context;
      EXPECT_EQ(update_files_in(other.path()), std::vector<std::string>()) << context;
    }
  }
}
#endif

// The configuration's names: those of spellings(), and where the system
// lets tests make them, a symbolic link to it and a second name (a hard
// link) of it, each beside it.
std::vector<Spelling> configuration_spellings() {
  std::vector<Spelling> all = spellings();
#if !defined(_WIN32)
  all.push_back({"a symbolic link", [](const std::string& d, const std::string& f) {
                   fs::create_symlink(fs::path(f).filename(), fs::path(d) / (f + ".soft"));
                   return f + ".soft";
                 }});
  all.push_back({"a hard link", [](const std::string& d, const std::string& f) {
                   fs::create_hard_link(fs::path(d) / f, fs::path(d) / (f + ".hard"));
                   return f + ".hard";
                 }});
#endif
  return all;
}

// A configuration, written by hand, that changes records 1, 4 and 5 of
// art.idx/art.mul, however it is named.
const char kHandWritten[] =
    "SRCIDX=new.idx\nSRCMUL=new.mul\nDSTIDX=art.idx\nDSTMUL=art.mul\n0-5 = 0\n";

struct KeptConfigurationCase {
  const char* name;
  const char* config;  // where the configuration lies, in the working directory
  std::vector<std::string> options;
  int status;
  std::string message;  // standard error, CONFIG standing for the name as given
};

// The configuration is an input of the run, compared as a file however it
// is named: an output or a backup that would take its place is refused
// with status 2, and an undo file, with status 1, with every file as it
// was. Named like one of the update's temporaries, it is kept by a run that
// removes those of ended runs (a second name of it, which the run cannot
// tell from a backup it staged, may go: the configuration stays). So is
// each configuration of a run of several, the second one here.
TEST(SpellingToolTest, TheConfigurationIsNeverWrittenOverNorRemoved) {
  const std::string undo_refused =
      "idxmerge: cannot write the undo: 'u/patch.cfg' is the run's configuration 'CONFIG'; name "
      "another directory for the undo\n";
  const KeptConfigurationCase cases[] = {
      {"the backup of DSTIDX", "art.idx.cfg", {"--in-place=.cfg"}, 2,
       "idxmerge: --in-place=.cfg: the backup 'art.idx.cfg' would replace 'CONFIG', the "
       "configuration of this run\n"},
      {"the backup of DSTMUL, appended to", "art.mul.cfg", {"--append", "--in-place=.cfg"}, 2,
       "idxmerge: --in-place=.cfg: the backup 'art.mul.cfg' would replace 'CONFIG', the "
       "configuration of this run\n"},
      {"idx.wfg", "idx.wfg", {}, 2,
       "idxmerge: the output 'idx.wfg' would replace 'CONFIG', the configuration of this run\n"},
      {"mul.wfg in -o DIR", "out/mul.wfg", {"-o", "out"}, 2,
       "idxmerge: the output 'out/mul.wfg' would replace 'CONFIG', the configuration of this "
       "run\n"},
      {"the undo's patch.cfg", "u/patch.cfg", {"--in-place", "--undo", "u"}, 1, undo_refused},
      {"the undo's patch.cfg, dry run", "u/patch.cfg", {"-n", "--append", "--undo", "u"}, 1,
       undo_refused},
      {"a temporary of DSTIDX", "art.idx.tmp-patch1", {"--in-place"}, 0, ""},
      {"a temporary of the undo's patch.mul", "u/patch.mul.tmp-abc123",
       {"--append", "--undo", "u"}, 0, ""},
      {"a temporary of idx.wfg", "idx.wfg.tmp-Cfg001", {}, 0, ""},
  };
  for (const Spelling& spelt : configuration_spellings()) {
    for (const KeptConfigurationCase& c : cases) {
      for (const bool second : {false, true}) {
        const std::string context =
            std::string(spelt.name) + ", " + c.name + (second ? ", the second of two" : "");
        TempDir dir;
        write_pairs(dir.path());
        make_spelling_fixtures(dir.path());
        ASSERT_TRUE(make_directory(dir.file("out")) && make_directory(dir.file("u")));
        write_file(dir.file(c.config), kHandWritten);
        write_file(dir.file("first.cfg"), kHandWritten);
        const std::string config = spelt.of(dir.path(), c.config);
        std::vector<std::string> args = c.options;
        if (second) args.push_back("first.cfg");
        args.push_back(config);
        if (second) args.insert(args.end(), {"art.idx", "art.mul"});
        const Snapshot before = snapshot(dir.path());
        const ProcessResult r = run_process(kExe, args, dir.path());
        EXPECT_EQ(r.exit_code, c.status) << context << "\n" << r.err;
        const std::string named = fs::path(config).is_absolute() ? config : dir.file(config);
        EXPECT_EQ(read_file(named), kHandWritten) << context;
        if (c.status == 0) {
          EXPECT_EQ(r.err, "") << context;
          continue;
        }
        std::string message = c.message;
        message.replace(message.find("CONFIG"), 6, config);
        EXPECT_EQ(r.err, message) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_TRUE(snapshot(dir.path()) == before) << context;
      }
    }
  }
}

}  // namespace
