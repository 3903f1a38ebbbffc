// Several patches in one run, as a user runs them: idxmerge CONFIG...
// DSTIDX DSTMUL in every mode against a model of the rules, each run taken
// back by its undo; --force, --strict with a conflict, a run repeated;
// idxcheck's state of each patch; the command line's forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fold.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::string kMerge = IDXMERGE_EXE;
const std::string kDiff = IDXDIFF_EXE;
const std::string kCheck = IDXCHECK_EXE;

// A record as the merge and the patches see it: data, length and extra,
// or, without data, its 12 bytes.
struct Rec {
  std::string data;  // empty: a record without data (offset 0xFFFFFFFF)
  std::uint32_t extra = 0;

  std::string content() const {
    return std::to_string(data.size()) + " " + std::to_string(extra) + " " +
           (data.empty() ? "empty at 4294967295" : data);
  }
  bool operator==(const Rec& other) const { return content() == other.content(); }
  bool operator!=(const Rec& other) const { return !(*this == other); }
};
using Archive = std::vector<Rec>;

void write_archive(const std::string& idx, const std::string& mul, const Archive& archive) {
  std::vector<IndexRecord> records;
  std::string data;
  for (const Rec& r : archive) {
    if (r.data.empty()) {
      records.push_back({kNoDataOffset, 0, r.extra});
      continue;
    }
    records.push_back({static_cast<std::uint32_t>(data.size()),
                       static_cast<std::uint32_t>(r.data.size()), r.extra});
    data += r.data;
  }
  write_file(idx, index_bytes(records));
  write_file(mul, data);
}

std::vector<std::string> contents_of(const Archive& archive) {
  std::vector<std::string> contents;
  for (const Rec& r : archive) contents.push_back(r.content());
  return contents;
}

// A patch as the model knows it: the ids it replaces, with the records it
// was made over and those it brings, and the record count it was made for.
struct Patch {
  std::string config;  // "p1/patch.cfg"
  std::size_t records = 0;
  std::map<std::uint32_t, std::pair<Rec, Rec>> ids;  // id -> (old, new)

  // Its id lines: runs of consecutive ids, as idxdiff writes them.
  std::vector<std::vector<std::uint32_t>> Lines() const {
    std::vector<std::vector<std::uint32_t>> lines;
    for (const auto& id : ids) {
      if (lines.empty() || lines.back().back() + 1 != id.first) lines.emplace_back();
      lines.back().push_back(id.first);
    }
    return lines;
  }
};

// Makes the patch from `old` to `made`, in dir/NAME, by idxdiff.
Patch make_patch(const TempDir& dir, const std::string& name, const Archive& old,
                 const Archive& made) {
  write_archive(dir.file("old.idx"), dir.file("old.mul"), old);
  write_archive(dir.file("new.idx"), dir.file("new.mul"), made);
  EXPECT_TRUE(make_directory(dir.file(name)));
  const ProcessResult r =
      run_process(kDiff, {"-o", name, "old.idx", "old.mul", "new.idx", "new.mul"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* file : {"old.idx", "old.mul", "new.idx", "new.mul"}) fs::remove(dir.file(file));
  Patch patch;
  patch.config = name + "/patch.cfg";
  patch.records = old.size();
  for (std::uint32_t id = 0; id < old.size(); ++id) {
    if (old[id] != made[id]) patch.ids[id] = {old[id], made[id]};
  }
  return patch;
}

// What the rules say a run of `patches` on `destination` does.
struct Expected {
  bool refused = false;
  Archive result;
  std::string out;        // the "already applied" lines
  std::string conflicts;  // the warnings, each a line of standard error
};

enum class Holds { kOld, kConflict, kNew, kOverridden, kOther };

Expected model(const Archive& destination, const std::vector<Patch>& patches) {
  Expected expected;
  Archive state = destination;
  std::vector<std::vector<bool>> replaced(patches.size());  // by an applied patch
  for (std::size_t k = 0; k < patches.size(); ++k) {
    const Patch& p = patches[k];
    replaced[k].assign(destination.size(), false);
    if (p.records != destination.size()) {
      expected.refused = true;
      return expected;
    }
    std::vector<Holds> lines;
    bool applied = true;  // every line, even one that holds its old records
    // Every line held its new records before the run, some replaced since.
    bool applied_before = true, replaced_since = false;
    std::vector<bool> replaced_lines;
    for (const std::vector<std::uint32_t>& line : p.Lines()) {
      bool old_now = true, old_before = true, new_now = true, replaced_before = false;
      bool new_before = true, overridable = true, by_later = false;
      for (const std::uint32_t id : line) {
        old_now = old_now && state[id] == p.ids.at(id).first;
        old_before = old_before && destination[id] == p.ids.at(id).first;
        new_before = new_before && destination[id] == p.ids.at(id).second;
        new_now = new_now && state[id] == p.ids.at(id).second;
        for (std::size_t j = 0; j < k; ++j) replaced_before = replaced_before || replaced[j][id];
        if (state[id] == p.ids.at(id).second) continue;
        bool later = false;
        for (std::size_t j = k + 1; j < patches.size(); ++j) {
          const auto it = patches[j].ids.find(id);
          later = later || (it != patches[j].ids.end() && it->second.second == state[id]);
        }
        by_later = by_later || later;
        overridable = overridable && later;
      }
      applied = applied && !(replaced_before && old_before) &&
                (new_now || (overridable && by_later));
      const bool replaced_line = !new_now && replaced_before && new_before;
      applied_before = applied_before && (new_now || replaced_line);
      replaced_since = replaced_since || replaced_line;
      replaced_lines.push_back(replaced_line);
      if (old_now) {
        lines.push_back(Holds::kOld);
      } else if (replaced_before && old_before) {
        lines.push_back(Holds::kConflict);
      } else if (new_now) {
        lines.push_back(Holds::kNew);
      } else {
        lines.push_back(overridable && by_later ? Holds::kOverridden : Holds::kOther);
      }
    }
    const auto count = [&lines](std::initializer_list<Holds> kinds) {
      return std::count_if(lines.begin(), lines.end(), [&](Holds h) {
        return std::find(kinds.begin(), kinds.end(), h) != kinds.end();
      });
    };
    const auto all = static_cast<std::ptrdiff_t>(lines.size());
    if (applied) {
      expected.out += "already applied: " + p.config + "\n";
      continue;
    }
    if (applied_before && replaced_since) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i] = replaced_lines[i] ? Holds::kConflict : Holds::kNew;
      }
    } else if (count({Holds::kOld, Holds::kConflict}) != all) {
      expected.refused = true;
      return expected;
    }
    const std::vector<std::vector<std::uint32_t>> id_lines = p.Lines();
    for (std::size_t j = 0; j < k; ++j) {
      std::vector<IdRange> ids;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != Holds::kConflict) continue;
        for (const std::uint32_t id : id_lines[i]) {
          if (!replaced[j][id]) continue;
          if (!ids.empty() && ids.back().first + ids.back().count == id) {
            ++ids.back().count;
          } else {
            ids.push_back(IdRange{id, 1});
          }
        }
      }
      if (!ids.empty()) {
        expected.conflicts += "idxmerge: warning: conflict: " +
                              conflict_message(p.config, patches[j].config, ids) + "\n";
      }
    }
    for (const auto& id : p.ids) {
      state[id.first] = id.second.second;
      replaced[k][id.first] = true;
    }
  }
  expected.result = state;
  return expected;
}

// Copies what directory `from` holds into the directory `to`.
void copy_entries(const std::string& from, const std::string& to) {
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    fs::copy(entry.path(), fs::path(to) / entry.path().filename(), fs::copy_options::recursive);
  }
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The lines of `text` that begin with `start`.
std::string lines_beginning(const std::string& text, const std::string& start) {
  std::string lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.compare(0, start.size(), start) == 0) lines += line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

Rec random_rec(std::mt19937* rng, const std::string& tag) {
  Rec r;
  r.extra = (*rng)() % 4;
  if ((*rng)() % 10 == 0) return r;  // no data
  r.data = tag + std::to_string((*rng)() % 1000);
  return r;
}

Archive random_archive(std::mt19937* rng, std::size_t records, const std::string& tag) {
  Archive archive;
  for (std::size_t id = 0; id < records; ++id) archive.push_back(random_rec(rng, tag));
  return archive;
}

// `from` with a few runs of ids changed to new records.
Archive changed(std::mt19937* rng, const Archive& from, const std::string& tag) {
  Archive to = from;
  const int runs = 1 + static_cast<int>((*rng)() % 3);
  for (int r = 0; r < runs; ++r) {
    const std::size_t first = (*rng)() % to.size();
    const std::size_t count = 1 + (*rng)() % 4;
    for (std::size_t id = first; id < std::min(to.size(), first + count); ++id) {
      Rec rec = random_rec(rng, tag);
      if (rec == to[id]) rec.data += "+";
      to[id] = rec;
    }
  }
  return to;
}

struct Mode {
  const char* name;
  std::vector<std::string> options;
  std::string result_idx, result_mul;
  bool in_place;
};

const Mode kModes[] = {
    {"the working directory", {}, "idx.wfg", "mul.wfg", false},
    {"-o", {"-o", "out"}, "out/idx.wfg", "out/mul.wfg", false},
    {"--in-place", {"--in-place"}, "art.idx", "art.mul", true},
    {"--in-place=.bak", {"--in-place=.bak"}, "art.idx", "art.mul", true},
    {"--append", {"--append"}, "art.idx", "art.mul", true},
};

// A random archive and two to four patches: some made for it (in conflict
// where they share ids), some on top of the one before (a series), some for
// another archive, of its count or another; the destination holds some of
// them already, and a patch may be listed twice.
struct RunCase {
  Archive destination;
  std::vector<Patch> patches;
};

RunCase random_run_case(std::mt19937* rng, const TempDir& dir) {
  RunCase c;
  const std::size_t records = 6 + (*rng)() % 10;
  const Archive base = random_archive(rng, records, "b");
  c.destination = base;
  Archive previous = base;
  const int count = 2 + static_cast<int>((*rng)() % 3);
  for (int k = 0; k < count; ++k) {
    const std::string name = "p" + std::to_string(k);
    const std::string tag = "n" + std::to_string(k) + "-";
    const unsigned kind = (*rng)() % 12;
    Archive old = base;
    if (kind < 3) {
      old = previous;  // a series
    } else if (kind == 3) {
      old = random_archive(rng, records, "x");  // another archive
    } else if (kind == 4) {
      old = random_archive(rng, records + 1, "y");  // another record count
    }
    const Archive made = changed(rng, old, tag);
    c.patches.push_back(make_patch(dir, name, old, made));
    if (kind < 3 || kind > 4) previous = made;
    // Applied already, to the destination given.
    if (old.size() == records && (*rng)() % 5 == 0) {
      for (const auto& id : c.patches.back().ids) c.destination[id.first] = id.second.second;
    }
  }
  if ((*rng)() % 4 == 0) c.patches.push_back(c.patches[(*rng)() % c.patches.size()]);
  return c;
}

// Over random archives and patches, every mode's run gives what the rules
// say: the records, the conflicts on standard error, the patches skipped
// as applied already, or a refusal that writes nothing; and its undo takes
// the result back to the destination as it was.
TEST(PatchesToolTest, EveryModeFollowsTheRulesAndItsUndoTakesTheRunBack) {
  // Under Wine every process start costs a good part of a second: there
  // fewer rounds, the rules being the same on every system.
#if defined(_WIN32)
  constexpr int kRounds = 16;
#else
  constexpr int kRounds = 40;
#endif
  std::mt19937 rng(39);
  int refused = 0, conflicts = 0, skipped = 0, applied = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir patches_dir;
    const RunCase c = random_run_case(&rng, patches_dir);
    const Expected expected = model(c.destination, c.patches);
    refused += expected.refused;
    conflicts += !expected.conflicts.empty();
    skipped += !expected.out.empty();
    applied += !expected.refused;
    for (const Mode& mode : kModes) {
      TempDir dir;
      copy_entries(patches_dir.path(), dir.path());
      write_archive(dir.file("art.idx"), dir.file("art.mul"), c.destination);
      ASSERT_TRUE(make_directory(dir.file("u")) && make_directory(dir.file("out")));
      std::vector<std::string> args = mode.options;
      args.insert(args.end(), {"--undo", "u"});
      for (const Patch& p : c.patches) args.push_back(p.config);
      args.insert(args.end(), {"art.idx", "art.mul"});
      const std::string context =
          "round " + std::to_string(round) + ", " + mode.name + ": idxmerge " + joined(args);
      const Snapshot before = snapshot(dir.path());
      const ProcessResult r = run_process(kMerge, args, dir.path());
      if (expected.refused) {
        EXPECT_EQ(r.exit_code, 1) << context << "\n" << r.out << r.err;
        EXPECT_TRUE(snapshot(dir.path()) == before) << context;
        continue;
      }
      ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
      EXPECT_EQ(lines_beginning(r.err, "idxmerge: warning: conflict: "), expected.conflicts)
          << context << "\n" << r.err;
      const bool every_one_applied =
          std::all_of(c.patches.begin(), c.patches.end(), [&](const Patch& p) {
            return expected.out.find(p.config) != std::string::npos;
          });
      const bool nothing_written = every_one_applied && mode.in_place;
      EXPECT_EQ(lines_beginning(r.out, "already applied: "),
                expected.out + (nothing_written ? "already applied: 'art.idx' and 'art.mul' hold "
                                                  "the new records of every configuration; "
                                                  "nothing written\n"
                                                : ""))
          << context;
      if (nothing_written) {
        EXPECT_TRUE(snapshot(dir.path()) == before) << context;
        continue;
      }
      EXPECT_EQ(record_contents(dir.file(mode.result_idx), dir.file(mode.result_mul)),
                contents_of(expected.result))
          << context;
      if (!file_exists(dir.file("u/patch.cfg"))) {
        EXPECT_EQ(contents_of(expected.result), contents_of(c.destination)) << context;
        continue;
      }
      const ProcessResult undone = run_process(
          kMerge, {"--in-place", "u/patch.cfg", mode.result_idx, mode.result_mul}, dir.path());
      ASSERT_EQ(undone.exit_code, 0) << context << "\n" << undone.err;
      EXPECT_EQ(record_contents(dir.file(mode.result_idx), dir.file(mode.result_mul)),
                contents_of(c.destination))
          << context;
    }
  }
  // The table reaches every outcome.
  EXPECT_GT(refused, 0);
  EXPECT_GT(conflicts, 0);
  EXPECT_GT(skipped, 0);
  EXPECT_GT(applied, 0);
}

// Ten numbered records, "rec0" to "rec9", with `changed` ones in their
// place.
Archive numbered(const std::map<std::uint32_t, std::string>& changed = {}) {
  Archive archive;
  for (std::uint32_t id = 0; id < 10; ++id) {
    const auto it = changed.find(id);
    archive.push_back(Rec{it != changed.end() ? it->second : "rec" + std::to_string(id), id});
  }
  return archive;
}

// art.idx/art.mul, ten numbered records, and patches made for it: a (ids
// 2-3), b (ids 3-4 and 8: a conflict with a on id 3), c (id 7), s (id 2,
// on top of a: a series), x (ids 5-6, made for another archive), d, v2,
// v3 and hx (below), and h, a
// hand-written configuration that maps b's records 3-4 onto ids 3-4 (h2
// also maps one onto id 12, beyond the pair).
class PatchSet {
 public:
  PatchSet() {
    write_archive(dir_.file("art.idx"), dir_.file("art.mul"), numbered());
    make_patch(dir_, "a", numbered(), numbered({{2, "A2"}, {3, "A3"}}));
    make_patch(dir_, "b", numbered(), numbered({{3, "B3"}, {4, "B4"}, {8, "B8"}}));
    make_patch(dir_, "c", numbered(), numbered({{7, "C7"}}));
    make_patch(dir_, "s", numbered({{2, "A2"}, {3, "A3"}}),
               numbered({{2, "S2"}, {3, "A3"}}));
    make_patch(dir_, "x", numbered({{5, "other"}}), numbered({{5, "X5"}, {6, "X6"}}));
    // d: ids 2 and 8, two lines, the first a's too. v2 then v3: a series
    // whose second puts id 4 back.
    make_patch(dir_, "d", numbered(), numbered({{2, "D2"}, {8, "D8"}}));
    make_patch(dir_, "v2", numbered(), numbered({{1, "P1"}, {4, "P4"}}));
    make_patch(dir_, "v3", numbered({{1, "P1"}, {4, "P4"}}), numbered({{1, "P1"}}));
    // hx puts X5, x's record, on id 3, which b replaces.
    write_file(dir_.file("hx.cfg"), "SRCIDX=x/patch.idx\nSRCMUL=x/patch.mul\n0 = 3\n");
    write_file(dir_.file("h.cfg"), "SRCIDX=b/patch.idx\nSRCMUL=b/patch.mul\n0-1 = 3\n");
    write_file(dir_.file("h2.cfg"),
               "SRCIDX=b/patch.idx\nSRCMUL=b/patch.mul\n0-1 = 3\n2 = 12\n");
    // e1 and e2 map records the pair holds already, from a copy of it.
    write_archive(dir_.file("same.idx"), dir_.file("same.mul"), numbered());
    write_file(dir_.file("e1.cfg"), "SRCIDX=same.idx\nSRCMUL=same.mul\n2-3 = 2\n");
    write_file(dir_.file("e2.cfg"), "SRCIDX=same.idx\nSRCMUL=same.mul\n7 = 7\n");
    EXPECT_TRUE(make_directory(dir_.file("u")));
  }

  ProcessResult Merge(const std::vector<std::string>& args) {
    return run_process(kMerge, args, dir_.path());
  }
  ProcessResult Check(const std::vector<std::string>& configs) {
    std::vector<std::string> args = {"art.idx", "art.mul"};
    args.insert(args.end(), configs.begin(), configs.end());
    return run_process(kCheck, args, dir_.path());
  }
  std::vector<std::string> Art() { return record_contents(dir_.file("art.idx"), dir_.file("art.mul")); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

struct RunRuleCase {
  const char* name;
  std::vector<std::vector<std::string>> before;  // runs made first
  std::vector<std::string> args;
  int status;
  std::string out, err;  // exactly
  std::map<std::uint32_t, std::string> after;  // art's changed records then
};

// The rules of a run of several patches, one case each: the later record
// wins a conflict, told (and refused by --strict, with nothing written); a
// series applies in order; a patch for another pair refuses the run unless
// --force; a run repeated on its own result, and one whose every patch is
// applied already, change nothing; a hand-written configuration is applied
// unchecked.
TEST(PatchesToolTest, TheRulesOfARun) {
  const std::string conflict =
      "conflict: b/patch.cfg replaces id 3 that a/patch.cfg replaced in this run; b/patch.cfg's "
      "records are kept\n";
  const std::string not_for_art =
      "x/patch.cfg: DSTIDX 'art.idx' and DSTMUL 'art.mul' are not the pair the patch was made "
      "for: for ids 5-6 they hold neither the records it replaces nor its new ones";
  const std::string nothing_written =
      "already applied: 'art.idx' and 'art.mul' hold the new records of every configuration; "
      "nothing written\n";
  const std::map<std::uint32_t, std::string> a_then_b = {
      {2, "A2"}, {3, "B3"}, {4, "B4"}, {8, "B8"}};
  const RunRuleCase cases[] = {
      {"a conflict", {}, {"--in-place", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 0,
       "Copying file\n", "idxmerge: warning: " + conflict, a_then_b},
      {"the other order", {}, {"--in-place", "b/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"},
       0, "Copying file\n",
       "idxmerge: warning: conflict: a/patch.cfg replaces id 3 that b/patch.cfg replaced in this "
       "run; a/patch.cfg's records are kept\n",
       {{2, "A2"}, {3, "A3"}, {4, "B4"}, {8, "B8"}}},
      {"--strict with a conflict", {},
       {"--strict", "--in-place", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 1, "",
       "idxmerge: " + conflict +
           "idxmerge: --strict: the findings above are errors; nothing was written\n",
       {}},
      {"a series", {}, {"--append", "a/patch.cfg", "s/patch.cfg", "art.idx", "art.mul"}, 0,
       "Copying file\n", "", {{2, "S2"}, {3, "A3"}}},
      {"a series the wrong way round", {},
       {"--in-place", "s/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}, 1, "",
       "idxmerge: s/patch.cfg: DSTIDX 'art.idx' and DSTMUL 'art.mul' are not the pair the patch "
       "was made for: for id 2 they hold neither the records it replaces nor its new ones\n",
       {}},
      {"a patch for another pair", {},
       {"--in-place", "c/patch.cfg", "x/patch.cfg", "art.idx", "art.mul"}, 1, "",
       "idxmerge: " + not_for_art + "\n", {}},
      {"... with --force", {},
       {"--force", "--in-place", "c/patch.cfg", "x/patch.cfg", "art.idx", "art.mul"}, 0,
       "Copying file\n", "idxmerge: warning: " + not_for_art + "; applied anyway (--force)\n",
       {{5, "X5"}, {6, "X6"}, {7, "C7"}}},
      {"every patch applied already",
       {{"--in-place", "a/patch.cfg", "c/patch.cfg", "art.idx", "art.mul"}},
       {"--append", "--undo", "u", "c/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}, 0,
       "already applied: c/patch.cfg\nalready applied: a/patch.cfg\n" + nothing_written +
           "no undo written: the run changes no record\n",
       "", {{2, "A2"}, {3, "A3"}, {7, "C7"}}},
      {"an append of records the pair holds", {},
       {"--append", "e1.cfg", "e2.cfg", "art.idx", "art.mul"}, 0,
       "already applied: 'art.idx' and 'art.mul' hold the new records of every configuration; "
       "nothing written\n",
       "", {}},
      {"... of patches applied already, with --force",
       {{"--in-place", "a/patch.cfg", "c/patch.cfg", "art.idx", "art.mul"}},
       {"--force", "--append", "c/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}, 0,
       "already applied: c/patch.cfg\nalready applied: a/patch.cfg\n"
       "already applied: 'art.idx' and 'art.mul' hold the new records of every configuration; "
       "nothing written\n",
       "", {{2, "A2"}, {3, "A3"}, {7, "C7"}}},
      {"the same run repeated",
       {{"--in-place", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}},
       {"--in-place", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 0,
       "already applied: a/patch.cfg\nalready applied: b/patch.cfg\n" + nothing_written, "",
       a_then_b},
      {"one applied already, one not",
       {{"--in-place", "c/patch.cfg", "art.idx", "art.mul"}},
       {"--in-place", "c/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}, 0,
       "already applied: c/patch.cfg\nCopying file\n", "", {{2, "A2"}, {3, "A3"}, {7, "C7"}}},
      {"a hand-written configuration, unchecked", {},
       {"--in-place", "a/patch.cfg", "h.cfg", "art.idx", "art.mul"}, 0, "Copying file\n", "",
       {{2, "A2"}, {3, "B3"}, {4, "B4"}}},
      {"a hand-written configuration, then a patch it is in conflict with", {},
       {"--in-place", "h2.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 0, "Copying file\n",
       "idxmerge: warning: h2.cfg:4: changes nothing for destination id 12 (at or beyond the "
       "end of the destination index, which has 10 records)\n"
       "idxmerge: warning: conflict: b/patch.cfg replaces ids 3-4 that h2.cfg replaced in this "
       "run; b/patch.cfg's records are kept\n",
       {{3, "B3"}, {4, "B4"}, {8, "B8"}}},
      {"a series whose second patch puts a record back, repeated",
       {{"--in-place", "v2/patch.cfg", "v3/patch.cfg", "art.idx", "art.mul"}},
       {"--in-place", "v2/patch.cfg", "v3/patch.cfg", "art.idx", "art.mul"}, 0,
       "already applied: v2/patch.cfg\nalready applied: v3/patch.cfg\n" + nothing_written, "",
       {{1, "P1"}}},
      {"a line another patch overrode is named by it",
       {{"--in-place", "a/patch.cfg", "art.idx", "art.mul"}},
       {"--in-place", "d/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}, 1, "",
       "idxmerge: d/patch.cfg: the patch is half applied to DSTIDX 'art.idx': it holds "
       "a/patch.cfg's new records for id 2 and the records it replaces for id 8\n",
       {{2, "A2"}, {3, "A3"}}},
      {"a patch listed twice is in conflict with itself, and the next told once", {},
       {"--in-place", "a/patch.cfg", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 0,
       "Copying file\n",
       "idxmerge: warning: conflict: a/patch.cfg replaces ids 2-3 that a/patch.cfg replaced in "
       "this run; a/patch.cfg's records are kept\nidxmerge: warning: " + conflict,
       a_then_b},
      {"a, b, then a again: b is partly applied to the result, and refused",
       {{"--in-place", "a/patch.cfg", "b/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}},
       {"--in-place", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 1, "",
       "idxmerge: b/patch.cfg: the patch is partly applied to DSTIDX 'art.idx' and DSTMUL "
       "'art.mul': for ids 3-4, id 4 holds the patch's new record and id 3 does not\n",
       {{2, "A2"}, {3, "A3"}, {4, "B4"}, {8, "B8"}}},
      {"a hand-written configuration, then a patch it is in conflict with, repeated",
       {{"--in-place", "hx.cfg", "b/patch.cfg", "art.idx", "art.mul"}},
       {"--in-place", "hx.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 0, "Copying file\n",
       "idxmerge: warning: conflict: b/patch.cfg replaces id 3 that hx.cfg replaced in this "
       "run; b/patch.cfg's records are kept\n",
       {{3, "B3"}, {4, "B4"}, {8, "B8"}}},
  };
  for (const RunRuleCase& c : cases) {
    PatchSet set;
    for (const std::vector<std::string>& run : c.before) {
      ASSERT_EQ(set.Merge(run).exit_code, 0) << c.name;
    }
    const Snapshot before = snapshot(set.dir().path());
    const ProcessResult r = set.Merge(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.status != 0 || c.out.find("Copying file") == std::string::npos) {
      EXPECT_TRUE(snapshot(set.dir().path()) == before) << c.name;
    }
    EXPECT_EQ(set.Art(), contents_of(numbered(c.after))) << c.name;
  }
}

// A configuration that copies records within the pair itself, after
// others that changed the ids it reads, gives what applying each in turn
// gives: it reads the records they left, however its pair is spelt.
TEST(PatchesToolTest, ACopyWithinThePairReadsWhatTheOnesBeforeItLeft) {
  const struct {
    const char* source;  // SRCIDX and SRCMUL lines
    std::vector<std::string> configs;
  } cases[] = {
      {"SRCIDX=art.idx\nSRCMUL=art.mul\n", {"a/patch.cfg", "copy.cfg"}},
      {"SRCIDX=./art.idx\nSRCMUL=./art.mul\n", {"a/patch.cfg", "copy.cfg"}},
      {"SRCIDX=art.idx\nSRCMUL=art.mul\n", {"a/patch.cfg", "copy.cfg", "c/patch.cfg"}},
      {"SRCIDX=art.idx\nSRCMUL=art.mul\n", {"copy.cfg", "a/patch.cfg"}},
  };
  for (const auto& c : cases) {
    const std::string context = c.source + joined(c.configs);
    // Ids 2 and 3 to ids 5 and 6, id 7 (c's) to id 3: what each copies is
    // another configuration's record, or the pair's own.
    const std::string copy = std::string(c.source) + "2-3 = 5\n7 = 3\n";
    PatchSet in_turn;
    write_file(in_turn.dir().file("copy.cfg"), copy);
    for (const std::string& config : c.configs) {
      ASSERT_EQ(in_turn.Merge({"--force", "--in-place", config, "art.idx", "art.mul"}).exit_code, 0)
          << context;
    }
    PatchSet one_run;
    write_file(one_run.dir().file("copy.cfg"), copy);
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), c.configs.begin(), c.configs.end());
    args.insert(args.end(), {"art.idx", "art.mul"});
    const ProcessResult r = one_run.Merge(args);
    ASSERT_EQ(r.exit_code, 0) << context << "\n" << r.err;
    EXPECT_EQ(one_run.Art(), in_turn.Art()) << context;
  }
}

struct CountCase {
  const char* name;
  std::vector<std::string> args;
  bool partial_record;  // art.idx ends in 5 bytes that are not a record
  int status;
  std::string err_start;  // standard error begins with it (exactly it, for a refusal)
};

// A patch made for a pair of another record count is refused first and
// alone, whichever configuration of the run it is: its line is all that
// standard error says, before the warnings of id lines that change nothing
// (h2.cfg's id 12) or of a partial record; --force applies it, the line
// told as a warning where its base is checked.
TEST(PatchesToolTest, AnotherRecordCountIsRefusedFirstAndAlone) {
  const std::string count =
      "y/patch.cfg: DSTIDX 'art.idx' holds 10 records, and the patch was made for a pair of 11";
  const CountCase cases[] = {
      {"after id lines that change nothing",
       {"--in-place", "h2.cfg", "y/patch.cfg", "art.idx", "art.mul"}, false, 1,
       "idxmerge: " + count + "\n"},
      {"between two patches, DSTIDX ending in a partial record",
       {"--append", "a/patch.cfg", "y/patch.cfg", "c/patch.cfg", "art.idx", "art.mul"}, true, 1,
       "idxmerge: " + count + "\n"},
      {"a dry run", {"-n", "c/patch.cfg", "y/patch.cfg", "art.idx", "art.mul"}, false, 1,
       "idxmerge: " + count + "\n"},
      {"--force", {"--force", "--in-place", "h2.cfg", "y/patch.cfg", "art.idx", "art.mul"},
       false, 0, "idxmerge: warning: h2.cfg:4: changes nothing for destination id 12"},
  };
  for (const CountCase& c : cases) {
    PatchSet set;
    Archive eleven = numbered();
    eleven.push_back(Rec{"rec10", 10});
    Archive made = eleven;
    made[9] = Rec{"Y9", 9};
    make_patch(set.dir(), "y", eleven, made);
    if (c.partial_record) {
      write_file(set.dir().file("art.idx"), read_file(set.dir().file("art.idx")) + "12345");
    }
    const Snapshot before = snapshot(set.dir().path());
    const ProcessResult r = set.Merge(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err_start) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(snapshot(set.dir().path()) == before) << c.name;
      continue;
    }
    EXPECT_EQ(r.err.compare(0, c.err_start.size(), c.err_start), 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("idxmerge: warning: " + count + "; applied anyway (--force)\n"),
              std::string::npos)
        << c.name << "\n" << r.err;
    EXPECT_EQ(set.Art(), contents_of(numbered({{3, "B3"}, {4, "B4"}, {9, "Y9"}}))) << c.name;
  }
}

struct StateCase {
  const char* name;
  std::vector<std::vector<std::string>> before;  // runs of idxmerge made first
  std::vector<std::string> configs;              // given to idxcheck
  std::string states;                            // the lines after the pair's report
  int status;
  std::string err;
};

// idxcheck's state of each patch, one case each, in the order given.
TEST(PatchesToolTest, IdxcheckTellsEachPatchsState) {
  const std::vector<std::string> a_b = {"--in-place", "a/patch.cfg", "b/patch.cfg", "art.idx",
                                        "art.mul"};
  const StateCase cases[] = {
      {"not applied", {}, {"a/patch.cfg", "c/patch.cfg"},
       "a/patch.cfg: not applied\nc/patch.cfg: not applied\n", 0, ""},
      {"applied", {{"--in-place", "c/patch.cfg", "art.idx", "art.mul"}}, {"c/patch.cfg"},
       "c/patch.cfg: applied\n", 0, ""},
      {"partly applied",
       {{"--in-place", "b/patch.cfg", "art.idx", "art.mul"},
        {"--force", "--in-place", "a/patch.cfg", "art.idx", "art.mul"}},
       {"s/patch.cfg", "b/patch.cfg"},
       "s/patch.cfg: not applied\nb/patch.cfg: partly applied\n", 0, ""},
      {"not for this pair", {}, {"x/patch.cfg"}, "x/patch.cfg: not for this pair\n", 0, ""},
      {"no base", {}, {"h.cfg"}, "h.cfg: no base\n", 0, ""},
      {"overridden, every id line", {a_b}, {"a/patch.cfg", "b/patch.cfg"},
       "a/patch.cfg: overridden by b/patch.cfg (id 3)\nb/patch.cfg: applied\n", 0, ""},
      {"applied, an id line overridden",
       {{"--in-place", "a/patch.cfg", "b/patch.cfg", "a/patch.cfg", "art.idx", "art.mul"}},
       {"a/patch.cfg", "b/patch.cfg"},
       "a/patch.cfg: applied\nb/patch.cfg: applied, overridden by a/patch.cfg (id 3)\n", 0, ""},
      {"a configuration that cannot be read", {}, {"nope.cfg", "c/patch.cfg"},
       "c/patch.cfg: not applied\n", 1,
       "idxcheck: cannot read configuration 'nope.cfg': No such file or directory\n"},
  };
  for (const StateCase& c : cases) {
    PatchSet set;
    for (const std::vector<std::string>& run : c.before) {
      ASSERT_EQ(set.Merge(run).exit_code, 0) << c.name;
    }
    const ProcessResult r = set.Check(c.configs);
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const std::string summary = "faults: 0\n";
    ASSERT_NE(r.out.find(summary), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.find(summary) + summary.size()), c.states) << c.name;
  }
}

// A patch whose base lines no longer read: its state says so, the reason
// goes to standard error, and the check fails.
TEST(PatchesToolTest, IdxcheckFailsForABaseThatCannotBeRead) {
  PatchSet set;
  std::string cfg = read_file(set.dir().file("c/patch.cfg"));
  cfg.replace(cfg.find(" old ") + 5, 1, "z");
  write_file(set.dir().file("c/patch.cfg"), cfg);
  const ProcessResult r = set.Check({"a/patch.cfg", "c/patch.cfg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("a/patch.cfg: not applied\nc/patch.cfg: base unreadable\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err,
            "idxcheck: c/patch.cfg:3: the base line is damaged; the patch's base cannot be read\n");
}

// The plan of a run of several: each patch's base line names it, then the
// conflicts, then the replaced runs, each naming its configuration. The
// dry run writes nothing; -v prints the same after the run.
TEST(PatchesToolTest, ThePlanNamesEachPatch) {
  PatchSet set;
  const std::vector<std::string> run = {"a/patch.cfg", "b/patch.cfg", "c/patch.cfg", "art.idx",
                                        "art.mul"};
  std::vector<std::string> dry = {"-n"};
  dry.insert(dry.end(), run.begin(), run.end());
  const Snapshot before = snapshot(set.dir().path());
  const ProcessResult planned = set.Merge(dry);
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  EXPECT_TRUE(snapshot(set.dir().path()) == before);
  const std::string checked = "the records the patch replaces are those it was made for (";
  const std::string rest = "; the other records are not compared)\n";
  EXPECT_EQ(planned.out,
            "base: a/patch.cfg: " + checked + "2 of 10 records checked, in 1 id line" + rest +
                "base: b/patch.cfg: " + checked + "3 of 10 records checked, in 2 id lines" + rest +
                "base: c/patch.cfg: " + checked + "1 of 10 records checked, in 1 id line" + rest +
                "conflict: b/patch.cfg replaces id 3 that a/patch.cfg replaced in this run; "
                "b/patch.cfg's records are kept\n"
                "replace 2 with source 0 of a/patch.cfg (2 bytes)\n"
                "replace 3-4 with source 0-1 of b/patch.cfg (2 records, 4 bytes)\n"
                "replace 7 with source 0 of c/patch.cfg (2 bytes)\n"
                "replace 8 with source 2 of b/patch.cfg (2 bytes)\n"
                "10 records, 5 replaced, 30 bytes of data\n");
  std::vector<std::string> verbose = {"-v", "-o", "u"};
  verbose.insert(verbose.end(), run.begin(), run.end());
  const ProcessResult merged = set.Merge(verbose);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "Copying file\n" + planned.out);
}

struct FormCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // exactly
  std::map<std::string, std::string> files;  // written into the set first
};

// ASCII text as UTF-16, little-endian, with its byte order mark.
std::string utf16le_with_mark(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char c : text) bytes += std::string{c, '\0'};
  return bytes;
}

// Four operands or more name configurations, the pair last: a pair given
// where a configuration belongs is refused, and so is a configuration
// where the pair belongs; one that cannot be read fails the run, naming it.
TEST(PatchesToolTest, TheFormOfTheCommandLine) {
  const std::string pointer = "Try 'idxmerge --help' for more information.\n";
  const std::string form = "; the pair comes last: idxmerge [OPTION]... CONFIG... DSTIDX DSTMUL\n";
  const FormCase cases[] = {
      {"the pair first", {"art.idx", "art.mul", "a/patch.cfg", "b/patch.cfg"}, 2,
       "idxmerge: 'a/patch.cfg', named as DSTIDX, reads as a configuration" + form + pointer, {}},
      {"a configuration after the pair",
       {"a/patch.cfg", "art.idx", "art.mul", "h.cfg"}, 2,
       "idxmerge: 'h.cfg', named as DSTMUL, reads as a configuration" + form + pointer, {}},
      {"a configuration that cannot be read",
       {"--in-place", "a/patch.cfg", "nope.cfg", "art.idx", "art.mul"}, 1,
       "idxmerge: cannot read configuration 'nope.cfg': No such file or directory\n", {}},
      {"two operands", {"a/patch.cfg", "b/patch.cfg"}, 2,
       "No configuration file specified\nidxmerge: 2 operands given; expected CONFIG, or "
       "CONFIG... DSTIDX DSTMUL\n" + pointer, {}},
      {"--repack", {"--repack", "a/patch.cfg", "b/patch.cfg", "art.idx", "art.mul"}, 2,
       "idxmerge: --repack takes two operands, IDX and MUL; 4 given\n" + pointer, {}},
      // Marked as the configuration reader marks a patch: a base line alone,
      // spelt otherwise, and text in UTF-16.
      {"a base line alone, spelt otherwise, where the pair belongs",
       {"a/patch.cfg", "b/patch.cfg", "art.idx", "spelt.cfg"}, 2,
       "idxmerge: 'spelt.cfg', named as DSTMUL, reads as a configuration" + form + pointer,
       {{"spelt.cfg", "\xC2\xA0///\tBase  RECORDS 10\n"}}},
      {"UTF-16 where the pair belongs", {"a/patch.cfg", "b/patch.cfg", "wide.cfg", "art.mul"}, 2,
       "idxmerge: 'wide.cfg', named as DSTIDX, reads as a configuration" + form + pointer,
       {{"wide.cfg", utf16le_with_mark("SRCIDX=b/patch.idx\r\n")}}},
  };
  for (const FormCase& c : cases) {
    PatchSet set;
    for (const auto& file : c.files) write_file(set.dir().file(file.first), file.second);
    const Snapshot before = snapshot(set.dir().path());
    const ProcessResult r = set.Merge(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(snapshot(set.dir().path()) == before) << c.name;
  }
}

struct ReadCase {
  const char* name;
  std::vector<std::string> args;  // the run's, after "--in-place"
  std::string input;              // the file a pipe gives, or empty
  int status;
  std::string out, err;  // exactly
  std::map<std::uint32_t, std::string> after;
};

// Each configuration of a run is read in one pass, as one alone is: from a
// pipe too, with its base (a patch for another pair refused, naming it as
// given); one that is not text, or is UTF-16 without a byte order mark, is
// refused in one line before any of its lines is taken.
TEST(PatchesToolTest, EachConfigurationIsReadInOnePass) {
  const std::string junk(2048, '\x01');
  std::string unmarked;
  for (const char c : std::string("SRCIDX=b/patch.idx\n")) unmarked += std::string{c, '\0'};
  const ReadCase cases[] = {
#if !defined(_WIN32)
      {"a patch through a pipe", {"a/patch.cfg", "/dev/stdin"}, "b/patch.cfg", 0,
       "Copying file\n",
       "idxmerge: warning: conflict: /dev/stdin replaces id 3 that a/patch.cfg replaced in this "
       "run; /dev/stdin's records are kept\n",
       {{2, "A2"}, {3, "B3"}, {4, "B4"}, {8, "B8"}}},
      {"a patch for another pair through a pipe", {"c/patch.cfg", "/dev/stdin"}, "x/patch.cfg", 1,
       "",
       "idxmerge: /dev/stdin: DSTIDX 'art.idx' and DSTMUL 'art.mul' are not the pair the patch "
       "was made for: for ids 5-6 they hold neither the records it replaces nor its new ones\n",
       {}},
#endif
      {"a configuration that is not text", {"a/patch.cfg", "junk.cfg"}, "", 1, "",
       "idxmerge: junk.cfg is not text (2,048 of its first 2,048 bytes are control characters), "
       "so it is not a configuration\n",
       {}},
      {"UTF-16 without a byte order mark", {"unmarked.cfg", "c/patch.cfg"}, "", 1, "",
       "idxmerge: unmarked.cfg looks like UTF-16 without a byte order mark, which cannot be read; "
       "save it as UTF-8, or as UTF-16 with a byte order mark\n",
       {}},
  };
  for (const ReadCase& c : cases) {
    PatchSet set;
    write_file(set.dir().file("junk.cfg"), junk);
    write_file(set.dir().file("unmarked.cfg"), unmarked);
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"art.idx", "art.mul"});
    const Snapshot before = snapshot(set.dir().path());
    const ProcessResult r =
        c.input.empty()
            ? set.Merge(args)
            : run_process("/bin/sh",
                          {"-c", "cat " + c.input + " | '" + kMerge + "' " + joined(args)},
                          set.dir().path());
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.status != 0) {
      EXPECT_TRUE(snapshot(set.dir().path()) == before) << c.name;
    }
    EXPECT_EQ(set.Art(), contents_of(numbered(c.after))) << c.name;
  }
}

struct SourceCase {
  const char* name;
  std::vector<std::string> configs;
  std::string err;  // exactly
  std::map<std::uint32_t, std::string> after;
  std::string states;  // what idxcheck tells of the configurations before the run
};

// Each patch's source pair is chosen as for a patch alone: its own files
// beside it where they hold its records (moved with it, its path lines
// leading nowhere; beside the file a link leads to), else its SRCIDX and
// SRCMUL lines (beside it lie another patch's files); idxcheck finds them
// alike.
TEST(PatchesToolTest, EachPatchTakesItsOwnFilesFromBesideIt) {
  const SourceCase cases[] = {
      {"patches moved", {"ma/patch.cfg", "mb/patch.cfg"},
       "idxmerge: warning: conflict: mb/patch.cfg replaces id 3 that ma/patch.cfg replaced in "
       "this run; mb/patch.cfg's records are kept\n",
       {{2, "A2"}, {3, "B3"}, {4, "B4"}, {8, "B8"}},
       "ma/patch.cfg: not applied\nmb/patch.cfg: not applied\n"},
      {"another patch's files beside it", {"q/patch.cfg", "c/patch.cfg"}, "",
       {{2, "A2"}, {3, "A3"}, {7, "C7"}}, "q/patch.cfg: not applied\nc/patch.cfg: not applied\n"},
#if !defined(_WIN32)
      {"a link to a patch moved", {"c/patch.cfg", "link.cfg"}, "",
       {{2, "A2"}, {3, "A3"}, {7, "C7"}}, "c/patch.cfg: not applied\nlink.cfg: not applied\n"},
#endif
  };
  for (const SourceCase& c : cases) {
    PatchSet set;
    const TempDir& dir = set.dir();
    ASSERT_TRUE(make_directory(dir.file("q")) && make_directory(dir.file("deep")));
    fs::copy(dir.file("a/patch.cfg"), dir.file("q/patch.cfg"));
    fs::copy(dir.file("c/patch.idx"), dir.file("q/patch.idx"));
    fs::copy(dir.file("c/patch.mul"), dir.file("q/patch.mul"));
    fs::copy(dir.file("a"), dir.file("deep/a"), fs::copy_options::recursive);
#if !defined(_WIN32)
    fs::create_symlink("deep/a/patch.cfg", dir.file("link.cfg"));
#endif
    if (c.configs[0] == "ma/patch.cfg") {
      fs::rename(dir.file("a"), dir.file("ma"));
      fs::rename(dir.file("b"), dir.file("mb"));
    } else if (c.configs[1] == "link.cfg") {
      fs::remove_all(dir.file("a"));
    }
    const ProcessResult states = set.Check(c.configs);
    EXPECT_EQ(states.exit_code, 0) << c.name << "\n" << states.err;
    EXPECT_NE(states.out.find("faults: 0\n" + c.states), std::string::npos)
        << c.name << "\n" << states.out;
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), c.configs.begin(), c.configs.end());
    args.insert(args.end(), {"art.idx", "art.mul"});
    const ProcessResult r = set.Merge(args);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(set.Art(), contents_of(numbered(c.after))) << c.name;
  }
}

// The patches, the pair and the undo's directory named in every way users
// name files (on Windows with backslashes, forward slashes, another case):
// the run applies them all, its messages name them as given, idxcheck
// tells their states, and the undo takes the run back.
TEST(PatchesToolTest, EverySpellingOfThePatchesAndThePair) {
  for (const Spelling& spelling : spellings()) {
    PatchSet set;
    const std::string& root = set.dir().path();
    make_spelling_fixtures(root);
    const auto spelt = [&](std::string file) {
#if defined(_WIN32)
      std::replace(file.begin(), file.end(), '/', '\\');
#endif
      return spelling.of(root, file);
    };
    const std::string a = spelt("a/patch.cfg"), b = spelt("b/patch.cfg"), c = spelt("c/patch.cfg");
    const ProcessResult r = set.Merge(
        {"--in-place", "--undo", spelt("u"), a, b, c, spelt("art.idx"), spelt("art.mul")});
    ASSERT_EQ(r.exit_code, 0) << spelling.name << "\n" << r.err;
    EXPECT_EQ(r.err, "idxmerge: warning: conflict: " +
                         conflict_message(b, a, {IdRange{3, 1}}) + "\n")
        << spelling.name;
    EXPECT_EQ(set.Art(), contents_of(numbered({{2, "A2"}, {3, "B3"}, {4, "B4"}, {7, "C7"},
                                               {8, "B8"}})))
        << spelling.name;
    const ProcessResult states = run_process(
        kCheck, {spelt("art.idx"), spelt("art.mul"), a, b, c}, root);
    EXPECT_EQ(states.exit_code, 0) << spelling.name << "\n" << states.err;
    EXPECT_NE(states.out.find(a + ": overridden by " + b + " (id 3)\n" + b + ": applied\n" + c +
                              ": applied\n"),
              std::string::npos)
        << spelling.name << "\n" << states.out;
    const ProcessResult undone =
        set.Merge({"--in-place", spelt("u/patch.cfg"), spelt("art.idx"), spelt("art.mul")});
    ASSERT_EQ(undone.exit_code, 0) << spelling.name << "\n" << undone.err;
    EXPECT_EQ(set.Art(), contents_of(numbered())) << spelling.name;
  }
}

// 200 patches, each in a directory of its own, in one run: within the
// default limit of 1024 descriptors (on Windows, its own), and within lower
// ones that hold only some of their source pairs open at once (the others
// parked, and checked to be the same files when opened again). A limit too
// low for the run refuses it before its first write, in one line; every
// other run writes the whole result, which its undo takes back.
TEST(PatchesToolTest, TwoHundredPatchesWithinTheDescriptorsAllowed) {
  constexpr std::uint32_t kPatches = 200;
  TempDir made;
  Archive art;
  for (std::uint32_t id = 0; id < 2 * kPatches + 10; ++id) {
    art.push_back(Rec{"rec" + std::to_string(id), id});
  }
  Archive all = art;
  std::vector<std::string> configs;
  for (std::uint32_t k = 0; k < kPatches; ++k) {
    Archive one = art;
    for (const std::uint32_t id : {2 * k, 2 * k + 1}) {
      one[id].data = "P" + std::to_string(k) + "-" + std::to_string(id);
      all[id] = one[id];
    }
    char name[8];
    std::snprintf(name, sizeof name, "p%03u", static_cast<unsigned>(k));
    configs.push_back(make_patch(made, name, art, one).config);
  }
  write_archive(made.file("art.idx"), made.file("art.mul"), art);
  ASSERT_TRUE(make_directory(made.file("u")));
  std::vector<std::string> args = {"--in-place", "--undo", "u"};
  args.insert(args.end(), configs.begin(), configs.end());
  args.insert(args.end(), {"art.idx", "art.mul"});

  struct LimitCase {
    long long limit;  // -1: the system's own
    bool must_work;   // else it may be refused
  };
#if defined(_WIN32)
  const LimitCase cases[] = {{-1, true}};
#else
  const LimitCase cases[] = {{1024, true}, {300, true}, {250, false}, {200, false}, {100, false}};
#endif
  for (const LimitCase& c : cases) {
    if (kBuiltWithAddressSanitizer && c.limit >= 0 && c.limit < 1024) {
      continue;  // its runtime needs descriptors of its own
    }
    const std::string context = "ulimit -n " + std::to_string(c.limit);
    TempDir dir;
    copy_entries(made.path(), dir.path());
    const Snapshot before = snapshot(dir.path());
    ProcessOptions options;
    if (c.limit >= 0) options.open_files_limit = c.limit;
    const ProcessResult r = run_process(kMerge, args, dir.path(), options);
    if (r.exit_code != 0) {
      EXPECT_FALSE(c.must_work) << context << "\n" << r.err;
      EXPECT_EQ(r.exit_code, 1) << context;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << context << "\n" << r.err;
      EXPECT_EQ(r.err.rfind("idxmerge: too few file descriptors for this run: ", 0), 0u)
          << context << "\n" << r.err;
      EXPECT_TRUE(snapshot(dir.path()) == before) << context;
      continue;
    }
    EXPECT_EQ(r.err, "") << context;
    EXPECT_EQ(record_contents(dir.file("art.idx"), dir.file("art.mul")), contents_of(all))
        << context;
    const ProcessResult undone =
        run_process(kMerge, {"--in-place", "u/patch.cfg", "art.idx", "art.mul"}, dir.path(),
                    options);
    ASSERT_EQ(undone.exit_code, 0) << context << "\n" << undone.err;
    EXPECT_EQ(record_contents(dir.file("art.idx"), dir.file("art.mul")), contents_of(art))
        << context;
  }
}

#if !defined(_WIN32)
// What a run keeps of each configuration grows with its id lines, never
// with the records they map: 100 configurations of one line each, every
// one mapping all 65,536 ids, run and check within an address space that
// their id maps, kept whole, would outgrow several times over.
TEST(PatchesToolTest, MemoryGrowsWithIdLinesNotWithRecords) {
  if (kBuiltWithAddressSanitizer) GTEST_SKIP() << "address-space limits and ASan do not mix";
  TempDir dir;
  const std::vector<IndexRecord> empty(65536, IndexRecord{kNoDataOffset, 0, 7});
  write_file(dir.file("art.idx"), index_bytes(empty));
  write_file(dir.file("art.mul"), "");
  write_file(dir.file("s.idx"), index_bytes(std::vector<IndexRecord>(65536, IndexRecord{0, 0, 9})));
  write_file(dir.file("s.mul"), "");
  std::vector<std::string> args = {"-o", "out"};
  for (int k = 0; k < 100; ++k) {
    const std::string name = "c" + std::to_string(k) + ".cfg";
    write_file(dir.file(name), "SRCIDX=s.idx\nSRCMUL=s.mul\n0-65535 = 0\n");
    args.push_back(name);
  }
  args.insert(args.end(), {"art.idx", "art.mul"});
  ASSERT_TRUE(make_directory(dir.file("out")));
  ProcessOptions limited;
  limited.address_space_limit = std::int64_t{128} << 20;
  const ProcessResult r = run_process(kMerge, args, dir.path(), limited);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("out/idx.wfg")),
            index_bytes(std::vector<IndexRecord>(65536, IndexRecord{0, 0, 9})));
}
#endif

}  // namespace
