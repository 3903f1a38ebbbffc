#include "commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_io.h"
#include "test_util.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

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

// The name the run gives the file `name` of `dir`: as `spelt` spells it
// (the caller makes `dir` the working directory), or its absolute path.
std::string name_of(const TempDir& dir, const std::string& name, const Spelling* spelt) {
  return spelt ? spelt->of(dir.path(), name) : dir.file(name);
}

// Writes and closes the outputs of `c` in `dir`, over the earlier files.
void prepare(const TempDir& dir, const CommitCase& c, std::vector<OutputFile>* outputs,
             const Spelling* spelt = nullptr) {
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    if (!c.earlier[i].empty()) write_file(dir.file(c.outputs[i]), c.earlier[i]);
  }
  if (!c.backups.empty()) write_file(dir.file(c.backups[0]), "an older backup");
  std::string error;
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    OutputFile& out = (*outputs)[i];
    const std::string text = new_content(c.outputs[i]);
    ASSERT_TRUE(out.Create(name_of(dir, c.outputs[i], spelt), &error) &&
                out.Write(text.data(), text.size(), &error) && out.Close(&error))
        << error;
  }
}

CommitOptions options_for(const TempDir& dir, const CommitCase& c,
                          const Spelling* spelt = nullptr) {
  CommitOptions options;
  for (const std::string& b : c.backups) options.backups.push_back(name_of(dir, b, spelt));
  return options;
}

std::vector<OutputFile*> pointers(std::vector<OutputFile>* outputs) {
  std::vector<OutputFile*> p;
  for (OutputFile& o : *outputs) p.push_back(&o);
  return p;
}

// Names as the file system compares them, sorted: on Windows without regard
// to case, since a file written as "IDX.WFG" takes that name.
std::vector<std::string> as_compared(std::vector<std::string> names) {
#if defined(_WIN32)
  for (std::string& name : names) {
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
#endif
  std::sort(names.begin(), names.end());
  return names;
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
  for (const std::string& name : entries_but_fixtures(dir)) {
    if (!temporaries_stay || name.find(".tmp-") == std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(as_compared(names), as_compared(names_when_done(c, done))) << context;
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

std::vector<std::string> all_names(const TempDir& dir, const CommitCase& c,
                                   const Spelling* spelt = nullptr) {
  std::vector<std::string> names;
  for (const std::string& n : c.outputs) names.push_back(name_of(dir, n, spelt));
  for (const std::string& n : c.backups) names.push_back(name_of(dir, n, spelt));
  return names;
}

// The absolute names, then every spelling of them from the working
// directory: the tables of the commit run over each.
std::vector<const Spelling*> every_spelling() {
  std::vector<const Spelling*> all = {nullptr};
  for (const Spelling& spelt : spellings()) all.push_back(&spelt);
  return all;
}

std::string spelling_name(const Spelling* spelt) {
  return spelt ? spelt->name : "absolute names";
}

TEST(CommitTest, PutsEveryOutputInPlace) {
  for (const Spelling* spelt : every_spelling()) {
    for (const CommitCase& c : kCases) {
      TempDir dir;
      make_spelling_fixtures(dir.path());
      const InWorkingDirectory cwd(dir.path());
      std::vector<OutputFile> outputs(c.outputs.size());
      prepare(dir, c, &outputs, spelt);
      std::string error;
      ASSERT_TRUE(commit_outputs(pointers(&outputs), options_for(dir, c, spelt), &error))
          << spelling_name(spelt) << ": " << error;
      expect_whole(dir, c, true, spelling_name(spelt) + ", " + c.name);
    }
  }
}

// An output that may replace no file: where one has come to its name by
// the time the commit begins (an interrupted update, settled meanwhile,
// put it there), the commit fails with nothing changed; otherwise it goes
// as any other.
TEST(CommitTest, AnOutputThatMayNotReplaceAFileIsCommittedOnlyWhereNoneIsThere) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "a file at its name" : "no file at its name");
    TempDir dir;
    const InWorkingDirectory cwd(dir.path());
    write_file(dir.file("d.idx"), "earlier index");
    OutputFile idx, undo;
    std::string error;
    ASSERT_TRUE(idx.Create("./d.idx", &error) && idx.Write("new", 3, &error) &&
                idx.Close(&error) && undo.Create(".//u.cfg", &error) &&
                undo.Write("mine", 4, &error) && undo.Close(&error))
        << error;
    if (taken) write_file(dir.file("u.cfg"), "an earlier undo");
    CommitOptions options;
    options.never_replaced = {dir.file("u.cfg")};  // spelt otherwise than the output
    EXPECT_EQ(commit_outputs({&idx, &undo}, options, &error), !taken) << error;
    if (taken) {
      EXPECT_NE(error.find("'" + dir.file("u.cfg") + "' has come there since"), std::string::npos)
          << error;
      EXPECT_NE(error.find("nothing was changed"), std::string::npos) << error;
    }
    EXPECT_EQ(read_file(dir.file("d.idx")), taken ? "earlier index" : "new");
    EXPECT_EQ(read_file(dir.file("u.cfg")), taken ? "an earlier undo" : "mine");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.idx", "u.cfg"}));
  }
}

// A commit stopped after any of its steps, as a killed run stops, leaves
// either the earlier files or an update record; the next run's settling
// then gives wholly the earlier or wholly the new files, and nothing else,
// however the names are spelt.
TEST(CommitTest, StoppedAtEveryStepIsFinishedOrUndoneByTheNextRun) {
  for (const Spelling* spelt : every_spelling()) {
    for (const CommitCase& c : kCases) {
      for (int step = 1;; ++step) {
        const std::string context = spelling_name(spelt) + ", " + c.name +
                                    ", stopped after step " + std::to_string(step);
        TempDir dir;
        make_spelling_fixtures(dir.path());
        const InWorkingDirectory cwd(dir.path());
        std::string error;
        bool stopped = false;
        {
          std::vector<OutputFile> outputs(c.outputs.size());
          prepare(dir, c, &outputs, spelt);
          CommitOptions options = options_for(dir, c, spelt);
          options.crash_after_step = step;
          stopped = !commit_outputs(pointers(&outputs), options, &error);
        }
        if (!stopped) break;  // past the last step
        ASSERT_NE(error.find("stopped after step"), std::string::npos)
            << context << ": " << error;
        const bool recorded = has_pending_update({name_of(dir, c.outputs[0], spelt)});
        std::vector<std::string> notices;
        ASSERT_TRUE(settle_pending_updates(all_names(dir, c, spelt), PendingAction::kFinish,
                                           &notices, &error))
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
          ASSERT_TRUE(next[i].Create(name_of(dir, c.outputs[i], spelt), &error) &&
                      next[i].Write(text.data(), text.size(), &error) && next[i].Close(&error))
              << error;
        }
        ASSERT_TRUE(commit_outputs(pointers(&next), options_for(dir, c, spelt), &error)) << error;
        EXPECT_EQ(as_compared(entries_but_fixtures(dir)), as_compared(names_when_done(c, true)))
            << context;
        ASSERT_LT(step, 20) << "the commit never ends";
      }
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
       {std::string("idxmerge update record 1\n"),
        std::string("idxmerge update record 1\nF 3:abc 99:short\nend\n"),
        std::string("idxmerge update record 2\nN 7:idx.wfg\n"),
        std::string("idxmerge update record 2\nN 7:idx.wfg\nF 3:abc 3:def x 1:1\nend\n"),
        std::string("idxmerge update record 2\nN 7:idx.wfg\nend\n")}) {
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

// Files of a record's name that are no record, of every kind: the user's.
struct NotARecord {
  const char* name;
  std::function<void(const std::string& path)> make;
};

const NotARecord kNotRecords[] = {
    {"an empty file", [](const std::string& p) { write_file(p, ""); }},
    {"text", [](const std::string& p) { write_file(p, "my notes on this pair\n"); }},
    {"a record's first line cut short", [](const std::string& p) { write_file(p, "idxmerge up"); }},
    {"a directory", [](const std::string& p) { make_directory(p); }},
    {"a record written for another name",
     [](const std::string& p) {
       write_file(p, "idxmerge update record 2\nN 9:other.idx\nA 9:other.mul 0 0\nend\n");
     }},
#if !defined(_WIN32)
    {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
#endif
};

// A file of the record's name that is no record is the user's own: it does
// not stop a run from reading the pair, is never opened in a way that
// blocks, and is never touched; a commit that would need its name changes
// nothing and says why. Beside a commit's other outputs it stops nothing.
TEST(CommitTest, AFileNamedLikeARecordIsLeftAlone) {
  for (const NotARecord& kind : kNotRecords) {
    TempDir dir;
    write_file(dir.file("idx.wfg"), "index");
    kind.make(dir.file("idx.wfg.commit"));
    kind.make(dir.file("notes.commit"));
    write_file(dir.file("idx.wfg.tmp-notes"), "not a temporary of ours");
    write_file(dir.file("idx.wfg.tmp-1234567"), "not one either: seven letters");
    std::vector<std::string> notices;
    std::string error;
    for (PendingAction action : {PendingAction::kReportOnly, PendingAction::kFinish}) {
      EXPECT_TRUE(settle_pending_updates({dir.file("idx.wfg")}, action, &notices, &error))
          << kind.name << ": " << error;
    }
    EXPECT_FALSE(has_pending_update({dir.file("idx.wfg")})) << kind.name;
    OutputFile out;
    ASSERT_TRUE(out.Create(dir.file("idx.wfg"), &error) && out.Write("new", 3, &error) &&
                out.Close(&error))
        << error;
    EXPECT_FALSE(commit_outputs({&out}, CommitOptions(), &error)) << kind.name;
    EXPECT_NE(error.find("is taken by a file that is not one; nothing was changed"),
              std::string::npos)
        << error;
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"idx.wfg", "idx.wfg.commit", "idx.wfg.tmp-1234567",
                                        "idx.wfg.tmp-notes", "notes.commit"}))
        << kind.name;
    EXPECT_EQ(read_file(dir.file("idx.wfg")), "index");
    EXPECT_TRUE(notices.empty());

    // Beside other outputs, it stops nothing.
    OutputFile other;
    ASSERT_TRUE(other.Create(dir.file("mul.wfg"), &error) && other.Write("m", 1, &error) &&
                other.Close(&error))
        << error;
    EXPECT_TRUE(commit_outputs({&other}, CommitOptions(), &error)) << kind.name << ": " << error;
    EXPECT_EQ(read_file(dir.file("mul.wfg")), "m") << kind.name;
    EXPECT_TRUE(file_exists(dir.file("notes.commit"))) << kind.name;
  }
}

// A record an older version left (renames only) is finished as before.
TEST(CommitTest, RecordOfTheEarlierVersionIsFinished) {
  TempDir dir;
  write_file(dir.file("idx.wfg"), "old index");
  write_file(dir.file("idx.wfg.tmp-Abc123"), "new index");
  write_file(dir.file("mul.wfg.tmp-Abc124"), "new data");
  write_file(dir.file("idx.wfg.commit"),
             "idxmerge update record 1\nF " + std::to_string(dir.file("idx.wfg.tmp-Abc123").size()) +
                 ":" + dir.file("idx.wfg.tmp-Abc123") + " " +
                 std::to_string(dir.file("idx.wfg").size()) + ":" + dir.file("idx.wfg") +
                 "\nF " + std::to_string(dir.file("mul.wfg.tmp-Abc124").size()) + ":" +
                 dir.file("mul.wfg.tmp-Abc124") + " " +
                 std::to_string(dir.file("mul.wfg").size()) + ":" + dir.file("mul.wfg") +
                 "\nend\n");
  std::vector<std::string> notices;
  std::string error;
  ASSERT_TRUE(settle_pending_updates({dir.file("idx.wfg")}, PendingAction::kFinish, &notices,
                                     &error))
      << error;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"idx.wfg", "mul.wfg"}));
  EXPECT_EQ(read_file(dir.file("idx.wfg")), "new index");
  EXPECT_EQ(read_file(dir.file("mul.wfg")), "new data");
  ASSERT_EQ(notices.size(), 1u);
}

// Stops a commit of `c` in `dir` with its record in place, nothing renamed.
void stop_with_record(const TempDir& dir, const CommitCase& c, std::vector<std::string>* temps) {
  std::vector<OutputFile> outputs(c.outputs.size());
  prepare(dir, c, &outputs);
  for (const OutputFile& o : outputs) temps->push_back(o.temp_path());
  CommitOptions options;
  options.crash_after_step = 3;
  std::string error;
  ASSERT_FALSE(commit_outputs(pointers(&outputs), options, &error));
}

// A temporary that the record needs is lost, or another file stands in its
// place: the record cannot be finished, and every run says so, naming it,
// and leaves the record and every file as they are.
TEST(CommitTest, LostTemporaryIsNeverTakenForADoneRename) {
  struct Loss {
    const char* name;
    std::function<void(const std::string& temp)> lose;
  };
  const Loss losses[] = {
      {"removed", [](const std::string& t) { std::remove(t.c_str()); }},
      {"another file in its place",
       [](const std::string& t) {
         std::remove(t.c_str());
         write_file(t, "something else");
       }},
  };
  const CommitCase& c = kCases[1];
  for (const Loss& loss : losses) {
    TempDir dir;
    std::vector<std::string> temps;
    stop_with_record(dir, c, &temps);
    loss.lose(temps[1]);  // the data file's
    const std::vector<std::string> before = dir.entries();
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> notices;
      std::string error;
      EXPECT_FALSE(settle_pending_updates(all_names(dir, c), PendingAction::kFinish, &notices,
                                          &error))
          << loss.name;
      EXPECT_NE(error.find("cannot finish the interrupted update recorded in '" +
                           dir.file("idx.wfg.commit") + "'"),
                std::string::npos)
          << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_EQ(dir.entries(), before) << loss.name;
      EXPECT_EQ(read_file(dir.file("idx.wfg")), "old index") << loss.name;
      // A dry run and a reader say the same, naming the record.
      std::string reported;
      EXPECT_FALSE(settle_pending_updates(all_names(dir, c), PendingAction::kReportOnly,
                                          &notices, &reported));
      EXPECT_EQ(reported, error) << loss.name;
      EXPECT_FALSE(check_no_pending_update(all_names(dir, c), &reported));
      EXPECT_EQ(reported, error) << loss.name;
      EXPECT_EQ(dir.entries(), before) << loss.name;
    }
  }
}

// Another run's commit of one file at `path`, which must succeed.
void commit_one_file(const std::string& path) {
  std::string error;
  OutputFile other;
  ASSERT_TRUE(other.Create(path, &error) && other.Write("o", 1, &error) && other.Close(&error))
      << error;
  ASSERT_TRUE(commit_outputs({&other}, CommitOptions(), &error)) << error;
}

// A pair whose files lie in two directories: the record beside the first,
// a guard beside the other's temporary, so that a commit into the second
// directory alone finishes the update rather than take the temporary for
// abandoned.
TEST(CommitTest, PairOverTwoDirectoriesIsGuardedInBoth) {
  TempDir dir;
  ASSERT_TRUE(make_directory(dir.file("a")) && make_directory(dir.file("b")));
  write_file(dir.file("a/d.idx"), "old index");
  write_file(dir.file("b/d.mul"), "old data");
  std::string error;
  {
    OutputFile idx, mul;
    ASSERT_TRUE(idx.Create(dir.file("a/d.idx"), &error) && idx.Write("new index", 9, &error) &&
                idx.Close(&error) && mul.Create(dir.file("b/d.mul"), &error) &&
                mul.Write("new data", 8, &error) && mul.Close(&error))
        << error;
    CommitOptions options;
    options.crash_after_step = 3;
    ASSERT_FALSE(commit_outputs({&idx, &mul}, options, &error));
  }
  EXPECT_TRUE(file_exists(dir.file("a/d.idx.commit")));
  EXPECT_TRUE(file_exists(dir.file("b/d.mul.commit")));
  // A run writing only into b.
  commit_one_file(dir.file("b/other"));
  EXPECT_EQ(read_file(dir.file("a/d.idx")), "new index");
  EXPECT_EQ(read_file(dir.file("b/d.mul")), "new data");
  TempDir* d = &dir;
  const auto entries_of = [d](const std::string& sub) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d->file(sub))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(entries_of("a"), (std::vector<std::string>{"d.idx"}));
  EXPECT_EQ(entries_of("b"), (std::vector<std::string>{"d.mul", "other"}));
}

// What another writer does to a file behind a run's back.
void append_to(const std::string& path, const std::string& bytes) {
  std::string error;
  AppendFile other;
  ASSERT_TRUE(other.Open(path, &error) && other.Write(bytes.data(), bytes.size(), &error) &&
              other.Close(&error))
      << error;
}

void cut_to(const std::string& path, std::uint64_t length) {
  std::string error;
  ASSERT_TRUE(truncate_file(path, length, &error)) << error;
}

// `bytes` in pieces of 4 (the last shorter), as a run writes them.
std::vector<AppendedPiece> pieces_of(const std::string& bytes) {
  std::vector<AppendedPiece> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    const std::string piece = bytes.substr(at, 4);
    pieces.push_back({piece.size(), piece_digest(piece.data(), piece.size())});
  }
  return pieces;
}

// Begins an append to `mul` beside `idx` and appends `bytes` to it, a
// write per piece, as a run does; false with the reason where it cannot.
bool begin_and_append(const std::string& idx, const std::string& mul, const std::string& bytes,
                      AppendFile* file, PendingAppend* append, std::string* error) {
  if (!file->Open(mul, error) || !append->Begin(idx, {{file, pieces_of(bytes)}}, false, error)) {
    return false;
  }
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    if (!file->Write(bytes.data() + at, std::min<std::size_t>(4, bytes.size() - at), error)) {
      return false;
    }
  }
  return file->Close(error);
}

// A file grown in place: the bytes a run appended are cut back when it
// fails or is killed before its commit, and belong to the new files once
// the commit recorded its renames, wherever it was stopped, however the
// pair is spelt: the run's own record is its own by whatever name it is met.
TEST(PendingAppendTest, RecoveryTellsCommittedFromNot) {
  struct Case {
    const char* name;
    int crash_after_step;  // of the commit; 0: killed before it; -1: committed
    bool kept;             // the appended bytes stay
  };
  const Case cases[] = {
      {"killed before the commit", 0, false},
      {"stopped before the record", 1, false},
      {"stopped with the record written aside", 2, false},
      {"stopped with the record in place", 3, true},
      {"stopped after the index's rename", 4, true},
      {"stopped after the record's removal", 5, true},
      {"committed", -1, true},
  };
  for (const Spelling* spelt : every_spelling()) {
    for (const Case& c : cases) {
      const std::string context = spelling_name(spelt) + ", " + c.name;
      TempDir dir;
      make_spelling_fixtures(dir.path());
      const InWorkingDirectory cwd(dir.path());
      const std::string idx_name = name_of(dir, "d.idx", spelt);
      const std::string mul_name = name_of(dir, "d.mul", spelt);
      write_file(dir.file("d.idx"), "old index");
      write_file(dir.file("d.mul"), "old data");
      std::string error;
      {
        AppendFile mul;
        PendingAppend append;
        ASSERT_TRUE(begin_and_append(idx_name, mul_name, "+appended", &mul, &append, &error))
            << context << ": " << error;
        EXPECT_FALSE(has_pending_update({idx_name})) << context << ": its own run's record";
        OutputFile idx;
        ASSERT_TRUE(idx.Create(idx_name, &error) && idx.Write("new index", 9, &error) &&
                    idx.Close(&error))
            << error;
        if (c.crash_after_step != 0) {
          CommitOptions options;
          options.append = &append;
          options.crash_after_step = c.crash_after_step;
          const bool committed = commit_outputs({&idx}, options, &error);
          EXPECT_EQ(committed, c.crash_after_step < 0) << context << ": " << error;
        }
        // Committed, or killed: either way nothing is cut back now; a killed
        // run's record is left for the next run.
        append.MarkCommitted();
      }
      std::vector<std::string> notices;
      // Once the one rename is done only the record's removal is left.
      const bool pending = c.crash_after_step >= 0 && c.crash_after_step < 4;
      EXPECT_EQ(has_pending_update({idx_name, mul_name}), pending) << context;
      ASSERT_TRUE(
          settle_pending_updates({idx_name, mul_name}, PendingAction::kFinish, &notices, &error))
          << context << ": " << error;
      EXPECT_EQ(read_file(dir.file("d.mul")), c.kept ? "old data+appended" : "old data")
          << context;
      EXPECT_EQ(read_file(dir.file("d.idx")), c.kept ? "new index" : "old index") << context;
      EXPECT_FALSE(file_exists(dir.file("d.idx.commit"))) << context;
    }
  }
}

// A run that fails before its commit cuts the file back at once; a file
// already shorter than it was cannot be put right: the record stays, and
// every run says so.
TEST(PendingAppendTest, AbortCutsBackAndAShorterFileKeepsTheRecord) {
  TempDir dir;
  write_file(dir.file("d.idx"), "index");
  write_file(dir.file("d.mul"), "old data");
  std::string error;
  {
    AppendFile mul;
    PendingAppend append;
    ASSERT_TRUE(begin_and_append(dir.file("d.idx"), dir.file("d.mul"), ", then more", &mul,
                                 &append, &error))
        << error;
    ASSERT_TRUE(append.Abort(&error)) << error;
  }
  EXPECT_EQ(read_file(dir.file("d.mul")), "old data");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.idx", "d.mul"}));

  {
    AppendFile mul;
    PendingAppend append;
    ASSERT_TRUE(begin_and_append(dir.file("d.idx"), dir.file("d.mul"), "", &mul, &append, &error))
        << error;
    write_file(dir.file("d.mul"), "short");
    EXPECT_FALSE(append.Abort(&error));
  }
  for (PendingAction action : {PendingAction::kReportOnly, PendingAction::kFinish}) {
    std::vector<std::string> notices;
    EXPECT_FALSE(settle_pending_updates({dir.file("d.mul"), dir.file("d.idx")}, action, &notices,
                                        &error));
    EXPECT_NE(error.find("'" + dir.file("d.idx.commit") + "'"), std::string::npos) << error;
  }
  EXPECT_EQ(read_file(dir.file("d.mul")), "short");
  EXPECT_TRUE(file_exists(dir.file("d.idx.commit")));
}

// The record of a killed append cuts back only the files it was written
// for, only while the pair is as the run found it, and only bytes proved
// the run's own: a copy of the record in another directory is the user's
// file, and a pair replaced or written over since then, a data file grown
// past what the run would have appended, or one whose tail is not the
// pieces the run wrote (another program appended after them, a write was
// cut short), keeps its bytes, the record standing with a message that
// names it (the same in a run that only reads). A run killed between two
// of its writes has its part cut.
TEST(PendingAppendTest, CutsBackOnlyThePairItWasWrittenFor) {
  namespace fs = std::filesystem;
  // Leaves d.idx, d.mul (8 bytes grown to 17) and the record of an append
  // killed before its commit in `dir`.
  auto killed_append = [](const TempDir& dir) {
    write_file(dir.file("d.idx"), "old index");
    write_file(dir.file("d.mul"), "old data");
    std::string error;
    AppendFile mul;
    PendingAppend append;
    ASSERT_TRUE(begin_and_append(dir.file("d.idx"), dir.file("d.mul"), "+appended", &mul, &append,
                                 &error))
        << error;
    append.MarkCommitted();  // as a killed run leaves it
  };
  auto settle = [](const TempDir& dir, std::string* error) {
    std::vector<std::string> notices;
    return settle_pending_updates({dir.file("d.idx"), dir.file("d.mul")}, PendingAction::kFinish,
                                  &notices, error);
  };
  {
    SCOPED_TRACE("the directory copied with its record");
    TempDir original, copy;
    killed_append(original);
    for (const char* name : {"d.idx", "d.mul", "d.idx.commit"}) {
      fs::copy_file(original.file(name), copy.file(name), fs::copy_options::overwrite_existing);
    }
    std::string error;
    EXPECT_FALSE(settle(copy, &error));
    EXPECT_NE(error.find("'" + copy.file("d.idx.commit") + "'"), std::string::npos) << error;
    EXPECT_EQ(read_file(original.file("d.mul")), "old data+appended") << "not the copy's to cut";
    EXPECT_EQ(read_file(copy.file("d.mul")), "old data+appended");
    EXPECT_TRUE(settle(original, &error)) << error;
    EXPECT_EQ(read_file(original.file("d.mul")), "old data");
  }
  struct Change {
    const char* name;
    std::function<void(const TempDir&)> make;
    bool cut;  // the bytes are still the run's own
  };
  const Change changes[] = {
      {"the index replaced by another file",
       [](const TempDir& dir) {
         write_file(dir.file("n.idx"), "another index");
         fs::rename(dir.file("n.idx"), dir.file("d.idx"));
       },
       false},
      {"the index written over", [](const TempDir& dir) { write_file(dir.file("d.idx"), "idx 2"); },
       false},
      {"the data file replaced by another file",
       [](const TempDir& dir) {
         write_file(dir.file("n.mul"), "another data file");
         fs::rename(dir.file("n.mul"), dir.file("d.mul"));
       },
       false},
      {"the data file grown past what the run would have appended",
       [](const TempDir& dir) { append_to(dir.file("d.mul"), "!"); },
       false},
      {"the run killed between two of its writes",
       [](const TempDir& dir) { cut_to(dir.file("d.mul"), 12); },
       true},
      {"the run killed inside a write",
       [](const TempDir& dir) { cut_to(dir.file("d.mul"), 11); },
       false},
      {"the run killed between two of its writes, another program appending after it",
       [](const TempDir& dir) {
         cut_to(dir.file("d.mul"), 12);
         append_to(dir.file("d.mul"), "XYZ");
       },
       false},
      {"another program appending before the run's first write",
       [](const TempDir& dir) {
         cut_to(dir.file("d.mul"), 8);
         append_to(dir.file("d.mul"), "ABCD");
       },
       false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir dir;
    killed_append(dir);
    change.make(dir);
    const std::string data = read_file(dir.file("d.mul"));
    std::string error, reported;
    EXPECT_EQ(check_no_pending_update({dir.file("d.idx"), dir.file("d.mul")}, &reported),
              false);
    EXPECT_EQ(settle(dir, &error), change.cut) << error;
    if (change.cut) {
      EXPECT_EQ(read_file(dir.file("d.mul")), "old data");
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.idx", "d.mul"}));
      continue;
    }
    EXPECT_EQ(reported, error) << "a reader says what a run says";
    EXPECT_NE(error.find("'" + dir.file("d.idx.commit") + "'"), std::string::npos) << error;
    EXPECT_EQ(read_file(dir.file("d.mul")), data);
    EXPECT_TRUE(file_exists(dir.file("d.idx.commit")));
  }
}

// The data file changed behind the run's back after it appended: the
// commit takes it only at the very length the run gave it, and only while
// it is the file the run opened; anything else fails the commit with the
// earlier index in place. The abort then cuts back nothing it cannot
// prove the run's own: it leaves the file as it is, names it, and removes
// the record, which no later run could finish any better.
TEST(PendingAppendTest, ADataFileChangedBehindTheRunIsNeitherCommittedNorCut) {
  namespace fs = std::filesystem;
  struct Change {
    const char* name;
    // False when the system keeps the change from happening at all.
    std::function<bool(const TempDir&)> make;
    bool commit_refuses;  // else only the abort sees it
  };
  const Change changes[] = {
      {"grown further",
       [](const TempDir& dir) {
         append_to(dir.file("d.mul"), "XYZ");
         return true;
       },
       true},
      {"cut short, to no less than before",
       [](const TempDir& dir) {
         cut_to(dir.file("d.mul"), 10);
         return true;
       },
       true},
      {"replaced by another file",
       [](const TempDir& dir) {
         write_file(dir.file("n.mul"), "old data+appended");
         std::error_code ec;
         fs::rename(dir.file("n.mul"), dir.file("d.mul"), ec);
#ifdef _WIN32
         // Windows refuses to replace a file the run holds open.
         if (ec) {
           fs::remove(dir.file("n.mul"));
           return false;
         }
#endif
         EXPECT_FALSE(ec) << ec.message();
         return true;
       },
       true},
      {"the index written over",
       [](const TempDir& dir) {
         write_file(dir.file("d.idx"), "idx 2");
         return true;
       },
       false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir dir;
    write_file(dir.file("d.idx"), "old index");
    write_file(dir.file("d.mul"), "old data");
    const InWorkingDirectory cwd(dir.path());
    std::string error;
    AppendFile mul;
    PendingAppend append;
    ASSERT_TRUE(begin_and_append("./d.idx", "./d.mul", "+appended", &mul, &append, &error))
        << error;
    if (!change.make(dir)) {
      EXPECT_TRUE(append.Abort(&error)) << error;
      continue;
    }
    const std::string index = read_file(dir.file("d.idx"));
    const std::string data = read_file(dir.file("d.mul"));
    if (change.commit_refuses) {
      OutputFile idx;
      ASSERT_TRUE(idx.Create("./d.idx", &error) && idx.Write("new index", 9, &error) &&
                  idx.Close(&error))
          << error;
      CommitOptions options;
      options.append = &append;
      EXPECT_FALSE(commit_outputs({&idx}, options, &error));
      EXPECT_NE(error.find("cannot commit the data appended to './d.mul': "), std::string::npos)
          << error;
      EXPECT_NE(error.find("the earlier index is left in place"), std::string::npos) << error;
      EXPECT_EQ(read_file(dir.file("d.idx")), index);
    }
    EXPECT_FALSE(append.Abort(&error));
    EXPECT_NE(error.find("'./d.mul' is left as it is: "), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(read_file(dir.file("d.mul")), data);
    EXPECT_EQ(read_file(dir.file("d.idx")), index);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.idx", "d.mul"}));
    EXPECT_FALSE(has_pending_update({"./d.idx", "./d.mul"}));
  }
}

// A commit stopped between its renames, whose directory is then moved (or
// mounted elsewhere): the record beside the half-renamed pair names paths
// that lead nowhere. It is no user's file: every run, a reader's too, stops
// at it, naming it, and nothing it names is touched or cleaned up.
TEST(CommitTest, ARecordInAMovedDirectoryStopsEveryRunAndKeepsItsFiles) {
  namespace fs = std::filesystem;
  TempDir top;
  fs::create_directory(top.file("a"));
  const std::string a = top.file("a"), b = top.file("b");
  write_file(a + "/d.idx", "old index");
  write_file(a + "/d.mul", "old data");
  std::string error;
  {
    OutputFile idx, mul;
    ASSERT_TRUE(idx.Create(a + "/d.idx", &error) && idx.Write("new index", 9, &error) &&
                idx.Close(&error) && mul.Create(a + "/d.mul", &error) &&
                mul.Write("new data", 8, &error) && mul.Close(&error))
        << error;
    CommitOptions options;
    options.crash_after_step = 3;  // the record in place, the first rename done
    ASSERT_FALSE(commit_outputs({&idx, &mul}, options, &error));
  }
  fs::rename(a, b);
  const std::vector<std::string> names = {b + "/d.idx", b + "/d.mul"};
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(b)) before.push_back(entry.path().string());
  std::sort(before.begin(), before.end());
  ASSERT_TRUE(file_exists(b + "/d.idx.commit"));
  for (PendingAction action : {PendingAction::kReportOnly, PendingAction::kFinish}) {
    std::vector<std::string> notices;
    EXPECT_FALSE(settle_pending_updates(names, action, &notices, &error));
    EXPECT_NE(error.find("'" + b + "/d.idx.commit'"), std::string::npos) << error;
    EXPECT_NE(error.find("moved"), std::string::npos) << error;
  }
  EXPECT_FALSE(check_no_pending_update(names, &error));
  OutputFile next;
  ASSERT_TRUE(next.Create(b + "/d.idx", &error) && next.Close(&error)) << error;
  EXPECT_FALSE(commit_outputs({&next}, CommitOptions(), &error)) << "a commit beside it";
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(b)) after.push_back(entry.path().string());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "nothing of the interrupted update is removed";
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

// A file grown in another directory than the record: a run killed after
// appending leaves a guard beside it, so that a run that writes only into
// that directory cuts it back.
TEST(PendingAppendTest, FileGrownInAnotherDirectoryIsGuarded) {
  TempDir dir;
  ASSERT_TRUE(make_directory(dir.file("a")) && make_directory(dir.file("b")));
  write_file(dir.file("a/d.idx"), "index");
  write_file(dir.file("b/d.mul"), "old data");
  std::string error;
  {
    AppendFile mul;
    PendingAppend append;
    ASSERT_TRUE(begin_and_append(dir.file("a/d.idx"), dir.file("b/d.mul"), "+appended", &mul,
                                 &append, &error))
        << error;
    append.MarkCommitted();  // killed: nothing is cut back now
  }
  EXPECT_TRUE(file_exists(dir.file("b/d.mul.commit")));
  commit_one_file(dir.file("b/other"));
  EXPECT_EQ(read_file(dir.file("b/d.mul")), "old data");
  EXPECT_FALSE(file_exists(dir.file("a/d.idx.commit")));
  EXPECT_FALSE(file_exists(dir.file("b/d.mul.commit")));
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
