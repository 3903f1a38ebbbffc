#include "commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_io.h"
#include "test_util.h"

namespace {

// A commit of some outputs into one directory: what was there before, what
// the run writes, and what each output's earlier file is kept as.
struct CommitCase {
  const char* name;
  std::vector<std::string> outputs;    // final names
  std::vector<std::string> earlier;    // the earlier content of each; "" : no file
  std::vector<std::string> backups;    // per output; "" : none
};

const CommitCase kCases[] = {
    {"new pair", {"idx.wfg", "mul.wfg"}, {"", ""}, {}},
    {"replaced pair", {"idx.wfg", "mul.wfg"}, {"old index", "old data"}, {}},
    {"three files, one new", {"p.idx", "p.mul", "p.cfg"}, {"old p.idx", "", "old p.cfg"}, {}},
    {"replaced pair with backups",
     {"d.idx", "d.mul"},
     {"old index", "old data"},
     {"d.idx.bak", "d.mul.bak"}},
};

std::string new_content(const std::string& name) { return "new " + name; }

// Writes and closes the outputs of `c` in `dir`, over the earlier files.
void prepare(const TempDir& dir, const CommitCase& c, std::vector<OutputFile>* outputs) {
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    if (!c.earlier[i].empty()) write_file(dir.file(c.outputs[i]), c.earlier[i]);
  }
  if (!c.backups.empty()) write_file(dir.file(c.backups[0]), "an older backup");
  std::string error;
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    OutputFile& out = (*outputs)[i];
    const std::string text = new_content(c.outputs[i]);
    ASSERT_TRUE(out.Create(dir.file(c.outputs[i]), &error) &&
                out.Write(text.data(), text.size(), &error) && out.Close(&error))
        << error;
  }
}

CommitOptions options_for(const TempDir& dir, const CommitCase& c) {
  CommitOptions options;
  for (const std::string& b : c.backups) options.backups.push_back(dir.file(b));
  return options;
}

std::vector<OutputFile*> pointers(std::vector<OutputFile>* outputs) {
  std::vector<OutputFile*> p;
  for (OutputFile& o : *outputs) p.push_back(&o);
  return p;
}

// The names the directory holds when the update is whole: the outputs, the
// backups, and nothing else.
std::vector<std::string> names_when_done(const CommitCase& c, bool done) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    if (done || !c.earlier[i].empty()) names.push_back(c.outputs[i]);
  }
  if (!c.backups.empty()) names.push_back(c.backups[0]);
  for (std::size_t i = 1; done && i < c.backups.size(); ++i) names.push_back(c.backups[i]);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Every output holds its new content and every backup its output's
// earlier one (done), or everything is as it was (not done). With
// `temporaries_stay` the temporaries of a stopped run are left out of the
// names: they stay until a run commits beside them.
void expect_whole(const TempDir& dir, const CommitCase& c, bool done, const std::string& context,
                  bool temporaries_stay = false) {
  std::vector<std::string> names;
  for (const std::string& name : dir.entries()) {
    if (!temporaries_stay || name.find(".tmp-") == std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(names, names_when_done(c, done)) << context;
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    const std::string path = dir.file(c.outputs[i]);
    if (done) {
      EXPECT_EQ(read_file(path), new_content(c.outputs[i])) << context;
    } else if (!c.earlier[i].empty()) {
      EXPECT_EQ(read_file(path), c.earlier[i]) << context;
    }
  }
  for (std::size_t i = 0; i < c.backups.size(); ++i) {
    const std::string expected = done ? c.earlier[i] : i == 0 ? "an older backup" : "";
    if (!expected.empty()) {
      EXPECT_EQ(read_file(dir.file(c.backups[i])), expected) << context;
    }
  }
}

std::vector<std::string> all_names(const TempDir& dir, const CommitCase& c) {
  std::vector<std::string> names;
  for (const std::string& n : c.outputs) names.push_back(dir.file(n));
  for (const std::string& n : c.backups) names.push_back(dir.file(n));
  return names;
}

TEST(CommitTest, PutsEveryOutputInPlace) {
  for (const CommitCase& c : kCases) {
    TempDir dir;
    std::vector<OutputFile> outputs(c.outputs.size());
    prepare(dir, c, &outputs);
    std::string error;
    ASSERT_TRUE(commit_outputs(pointers(&outputs), options_for(dir, c), &error)) << error;
    expect_whole(dir, c, true, c.name);
  }
}

// A commit stopped after any of its steps, as a killed run stops, leaves
// either the earlier files or an update record; the next run's settling
// then gives wholly the earlier or wholly the new files, and nothing else.
TEST(CommitTest, StoppedAtEveryStepIsFinishedOrUndoneByTheNextRun) {
  for (const CommitCase& c : kCases) {
    for (int step = 1;; ++step) {
      const std::string context = std::string(c.name) + ", stopped after step " +
                                  std::to_string(step);
      TempDir dir;
      std::string error;
      bool stopped = false;
      {
        std::vector<OutputFile> outputs(c.outputs.size());
        prepare(dir, c, &outputs);
        CommitOptions options = options_for(dir, c);
        options.crash_after_step = step;
        stopped = !commit_outputs(pointers(&outputs), options, &error);
      }
      if (!stopped) break;  // past the last step
      ASSERT_NE(error.find("stopped after step"), std::string::npos) << context << ": " << error;
      const bool recorded = has_pending_update({dir.file(c.outputs[0])});
      std::vector<std::string> notices;
      ASSERT_TRUE(settle_pending_updates(all_names(dir, c), PendingAction::kFinish, &notices,
                                         &error))
          << context << ": " << error;
      EXPECT_EQ(notices.size(), recorded ? 1u : 0u) << context;
      if (recorded) {
        EXPECT_NE(notices[0].find("finished an interrupted update of '"), std::string::npos)
            << notices[0];
      }
      // Once the record was written the update goes forward; a stop after
      // the last rename leaves the record only.
      const bool done = recorded || step >= 3 + static_cast<int>(c.outputs.size());
      expect_whole(dir, c, done, context, true);
      // The next run's commit beside them leaves nothing of the stopped one.
      std::vector<OutputFile> next(c.outputs.size());
      for (std::size_t i = 0; i < c.outputs.size(); ++i) {
        const std::string text = new_content(c.outputs[i]);
        ASSERT_TRUE(next[i].Create(dir.file(c.outputs[i]), &error) &&
                    next[i].Write(text.data(), text.size(), &error) && next[i].Close(&error))
            << error;
      }
      ASSERT_TRUE(commit_outputs(pointers(&next), options_for(dir, c), &error)) << error;
      EXPECT_EQ(dir.entries(), names_when_done(c, true)) << context;
      ASSERT_LT(step, 20) << "the commit never ends";
    }
  }
}

TEST(CommitTest, DryRunReportsAPendingUpdateAndChangesNothing) {
  const CommitCase& c = kCases[1];
  TempDir dir;
  std::string error;
  {
    std::vector<OutputFile> outputs(c.outputs.size());
    prepare(dir, c, &outputs);
    CommitOptions options;
    options.crash_after_step = 3;  // the record is in place, nothing renamed
    ASSERT_FALSE(commit_outputs(pointers(&outputs), options, &error));
  }
  const std::vector<std::string> before = dir.entries();
  std::vector<std::string> notices;
  EXPECT_FALSE(settle_pending_updates({dir.file("mul.wfg"), dir.file("idx.wfg")},
                                      PendingAction::kReportOnly, &notices, &error));
  EXPECT_NE(error.find("an interrupted update of '"), std::string::npos) << error;
  EXPECT_NE(error.find("is pending"), std::string::npos) << error;
  EXPECT_EQ(dir.entries(), before);
  EXPECT_EQ(read_file(dir.file("idx.wfg")), "old index");
}

// Only the temporaries of ended runs go, when a run commits beside them:
// one that a live OutputFile holds stays, and reading a pair removes none.
TEST(CommitTest, AbandonedTemporariesGoAndLiveOnesStay) {
  TempDir dir;
  std::string error;
  OutputFile live;
  ASSERT_TRUE(live.Create(dir.file("idx.wfg"), &error)) << error;
  const std::vector<std::string> dead = {"idx.wfg.tmp-Dead01", "mul.wfg.tmp-Dead02",
                                         "idx.wfg.commit.tmp-Dead03"};
  for (const std::string& name : dead) write_file(dir.file(name), "from a killed run");
  write_file(dir.file("idx.wfg.other"), "not a temporary");
  std::vector<std::string> notices;
  ASSERT_TRUE(settle_pending_updates({dir.file("idx.wfg"), dir.file("mul.wfg")},
                                     PendingAction::kFinish, &notices, &error))
      << error;
  for (const std::string& name : dead) EXPECT_TRUE(file_exists(dir.file(name))) << name;

  OutputFile idx, mul;
  ASSERT_TRUE(idx.Create(dir.file("idx.wfg"), &error) && idx.Close(&error) &&
              mul.Create(dir.file("mul.wfg"), &error) && mul.Close(&error))
      << error;
  ASSERT_TRUE(commit_outputs({&idx, &mul}, CommitOptions(), &error)) << error;
  const std::string live_name = live.temp_path().substr(dir.path().size() + 1);
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"idx.wfg", "idx.wfg.other", live_name, "mul.wfg"}));
  EXPECT_TRUE(notices.empty());
}

TEST(CommitTest, DamagedRecordIsReportedAndNothingIsTouched) {
  for (const std::string& record :
       {std::string(""), std::string("idxmerge update record 1\n"),
        std::string("idxmerge update record 1\nF 3:abc 99:short\nend\n"),
        std::string("idxmerge update re")}) {
    TempDir dir;
    write_file(dir.file("idx.wfg"), "index");
    write_file(dir.file("idx.wfg.commit"), record);
    std::vector<std::string> notices;
    std::string error;
    EXPECT_FALSE(settle_pending_updates({dir.file("idx.wfg")}, PendingAction::kFinish, &notices,
                                        &error));
    EXPECT_NE(error.find("the record is damaged"), std::string::npos) << error;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"idx.wfg", "idx.wfg.commit"}));
  }
}

// A file of the record's name that is no record is the user's own: it does
// not stop a run from reading the pair, and is never touched; a commit that
// would need its name changes nothing and says why.
TEST(CommitTest, AFileNamedLikeARecordIsLeftAlone) {
  TempDir dir;
  write_file(dir.file("idx.wfg"), "index");
  write_file(dir.file("idx.wfg.commit"), "my notes on this pair\n");
  write_file(dir.file("idx.wfg.tmp-notes"), "not a temporary of ours");
  write_file(dir.file("idx.wfg.tmp-1234567"), "not one either: seven letters");
  std::vector<std::string> notices;
  std::string error;
  for (PendingAction action : {PendingAction::kReportOnly, PendingAction::kFinish}) {
    EXPECT_TRUE(settle_pending_updates({dir.file("idx.wfg")}, action, &notices, &error)) << error;
  }
  EXPECT_FALSE(has_pending_update({dir.file("idx.wfg")}));
  OutputFile out;
  ASSERT_TRUE(out.Create(dir.file("idx.wfg"), &error) && out.Write("new", 3, &error) &&
              out.Close(&error))
      << error;
  EXPECT_FALSE(commit_outputs({&out}, CommitOptions(), &error));
  EXPECT_NE(error.find("is taken by a file that is not one; nothing was changed"),
            std::string::npos)
      << error;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"idx.wfg", "idx.wfg.commit",
                                                     "idx.wfg.tmp-1234567", "idx.wfg.tmp-notes"}));
  EXPECT_EQ(read_file(dir.file("idx.wfg.commit")), "my notes on this pair\n");
  EXPECT_EQ(read_file(dir.file("idx.wfg")), "index");
  EXPECT_TRUE(notices.empty());
}

TEST(CommitTest, NamesWithAnyBytesSurviveTheRecord) {
#if defined(_WIN32)
  // Windows names hold no line end and no colon.
  const CommitCase c = {"odd names", {"a b  c.idx", "x 12 end y.mul"}, {"old 1", "old 2"}, {}};
#else
  const CommitCase c = {"odd names", {"a b\nc.idx", "x:12 y.mul"}, {"old 1", "old 2"}, {}};
#endif
  TempDir dir;
  std::string error;
  {
    std::vector<OutputFile> outputs(c.outputs.size());
    prepare(dir, c, &outputs);
    CommitOptions options;
    options.crash_after_step = 3;
    ASSERT_FALSE(commit_outputs(pointers(&outputs), options, &error));
  }
  std::vector<std::string> notices;
  ASSERT_TRUE(settle_pending_updates(all_names(dir, c), PendingAction::kFinish, &notices, &error))
      << error;
  expect_whole(dir, c, true, c.name);
}

TEST(SameFileNameTest, ComparesFilesNotSpellings) {
  TempDir dir;
  write_file(dir.file("a.idx"), "a");
  write_file(dir.file("b.idx"), "b");
  ASSERT_TRUE(make_directory(dir.file("sub")));
  EXPECT_TRUE(same_file_name(dir.file("a.idx"), dir.path() + "/./a.idx"));
  EXPECT_TRUE(same_file_name(dir.file("a.idx"), dir.path() + "/sub/../a.idx"));
  EXPECT_FALSE(same_file_name(dir.file("a.idx"), dir.file("b.idx")));
  // Names of files that do not exist yet: by directory and name.
  EXPECT_TRUE(same_file_name(dir.file("new.bak"), dir.path() + "/sub/../new.bak"));
  EXPECT_FALSE(same_file_name(dir.file("new.bak"), dir.file("sub/new.bak")));
  EXPECT_FALSE(same_file_name(dir.file("a.idx"), dir.file("sub/a.idx")));
#if defined(_WIN32)
  EXPECT_TRUE(same_file_name(dir.file("a.idx"), dir.file("A.IDX")));
  EXPECT_TRUE(same_file_name(dir.file("new.bak"), dir.file("NEW.BAK")));
#else
  std::filesystem::create_hard_link(dir.file("a.idx"), dir.file("hard.idx"));
  EXPECT_TRUE(same_file_name(dir.file("a.idx"), dir.file("hard.idx")));
#endif
}

TEST(PathPartsTest, DirectoryAndBaseName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"idx.wfg", ".", "idx.wfg"},
      {"out/idx.wfg", "out", "idx.wfg"},
      {"/idx.wfg", "/", "idx.wfg"},
      {"a/b/c", "a/b", "c"},
#if defined(_WIN32)
      {"C:\\d\\x.idx", "C:\\d", "x.idx"},
      {"C:\\x.idx", "C:\\", "x.idx"},
      {"C:x.idx", "C:", "x.idx"},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directory_of(c.path), c.dir) << c.path;
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
  }
}

}  // namespace
