// The commit of a run's outputs and the recovery of an interrupted one; see
// commit.h.

#include "commit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "console.h"
#include "file_io_platform.h"

namespace fp = file_io_platform;

namespace {

const char kRecordSuffix[] = ".commit";
// The signature of a record: its first line. Version 1 held renames only.
const char kRecordHeaderV1[] = "idxmerge update record 1\n";
const char kRecordHeader[] = "idxmerge update record 2\n";
const char kRecordEnd[] = "end\n";
// A record names a handful of paths; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// One rename of an update: an output onto its final name, or a staged
// backup onto the backup name, with the size and identity of the file
// renamed (`checked` false in a record of version 1, which has neither).
struct Step {
  enum Kind : char { kOutput = 'F', kBackup = 'B' };
  Kind kind = kOutput;
  std::string from;
  std::string to;
  bool checked = false;
  std::uint64_t size = 0;
  std::string identity;
};

// A file grown in place: its length before the run, and the length the
// run gave it (in the record PendingAppend::Begin writes, the length it is
// to have once every byte is appended; the same as before in a record of an
// earlier version, which bounds nothing).
struct Grown {
  std::string path;
  std::uint64_t original = 0;
  std::uint64_t grown = 0;
  std::string identity;  // of the file grown: a file put in its place is not cut back
};

// A file that must be as it was when the append began for its bytes to be
// cut back: the index the record stands beside, which the pair's readers
// go by. Once it was replaced or written to, the grown file's tail may be
// what that new index names.
struct Unchanged {
  std::string path;
  std::string stamp;  // fp::file_stamp
};

struct Record {
  std::string beside;  // the final name the record stands beside (version 2)
  std::string guards;  // a guard: the path of the record it points to
  std::vector<Step> steps;
  std::vector<Grown> appended;
  std::vector<Unchanged> unchanged;
};

std::string record_path_of(const std::string& first_final) { return first_final + kRecordSuffix; }

std::string counted(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'": the outputs of an update, or
// the files it grew when it has no output yet.
std::string name_outputs(const Record& record) {
  std::vector<std::string> names;
  for (const Step& step : record.steps) {
    if (step.kind == Step::kOutput) names.push_back("'" + step.to + "'");
  }
  if (names.empty()) {
    for (const Grown& file : record.appended) names.push_back("'" + file.path + "'");
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string encode_record(const Record& record) {
  std::string text = std::string(kRecordHeader) + "N " + counted(record.beside) + "\n";
  for (const Grown& file : record.appended) {
    text += "A " + counted(file.path) + " " + std::to_string(file.original) + " " +
            std::to_string(file.grown) + " " + counted(file.identity) + "\n";
  }
  for (const Unchanged& file : record.unchanged) {
    text += "S " + counted(file.path) + " " + counted(file.stamp) + "\n";
  }
  for (const Step& step : record.steps) {
    text += std::string(1, static_cast<char>(step.kind)) + " " + counted(step.from) + " " +
            counted(step.to) + " " + std::to_string(step.size) + " " + counted(step.identity) +
            "\n";
  }
  if (!record.guards.empty()) text += "G " + counted(record.guards) + "\n";
  return text + kRecordEnd;
}

bool read_number(const std::string& text, std::size_t* at, std::uint64_t* value) {
  std::size_t i = *at;
  *value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < 19) {
    *value = *value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == *at) return false;
  *at = i;
  return true;
}

bool read_counted(const std::string& text, std::size_t* at, std::string* out) {
  std::uint64_t length = 0;
  std::size_t i = *at;
  if (!read_number(text, &i, &length) || i >= text.size() || text[i] != ':' ||
      text.size() - i - 1 < length) {
    return false;
  }
  *out = text.substr(i + 1, static_cast<std::size_t>(length));
  *at = i + 1 + static_cast<std::size_t>(length);
  return true;
}

// Reads " " then a counted path or a number, as `fields` says ('p' or 'n').
bool read_fields(const std::string& text, std::size_t* at, const char* fields,
                 std::vector<std::string>* paths, std::vector<std::uint64_t>* numbers) {
  for (const char* f = fields; *f; ++f) {
    if (*at >= text.size() || text[*at] != ' ') return false;
    ++*at;
    if (*f == 'p') {
      std::string path;
      if (!read_counted(text, at, &path)) return false;
      paths->push_back(path);
    } else {
      std::uint64_t number = 0;
      if (!read_number(text, at, &number)) return false;
      numbers->push_back(number);
    }
  }
  if (*at >= text.size() || text[*at] != '\n') return false;
  ++*at;
  return true;
}

enum class RecordText {
  kWhole,       // as encode_record() writes it
  kDamaged,     // a record's signature, but not a whole record
  kNotARecord,  // some other file of that name
  kMoved,       // a whole record, in a directory other than the one it names
};

// Why a record found in another directory than its own is not finished:
// its paths lead to where it was written, so acting on them would change
// files there (or nothing, where that directory is gone) while the pair
// beside it stays as the interrupted run left it.
std::string moved_reason(const Record& record) {
  return "it was written in '" + directory_of(record.beside) +
         "', and its directory has since been moved, copied or mounted elsewhere; "
         "finish or undo the update by hand, then remove the record";
}

// One line of a record's body into *record; false when it is not one.
bool decode_line(const std::string& text, bool version1, std::size_t* at, Record* record) {
  const char kind = text[*at];
  *at += 1;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> numbers;
  if (kind == Step::kOutput || kind == Step::kBackup) {
    Step step;
    step.kind = static_cast<Step::Kind>(kind);
    if (!read_fields(text, at, version1 ? "pp" : "ppnp", &paths, &numbers)) return false;
    step.from = paths[0];
    step.to = paths[1];
    step.checked = !version1;
    if (!version1) {
      step.size = numbers[0];
      step.identity = paths[2];
    }
    record->steps.push_back(step);
    return true;
  }
  if (version1) return false;
  if (kind == 'A') {
    if (!read_fields(text, at, "pnnp", &paths, &numbers)) return false;
    record->appended.push_back({paths[0], numbers[0], numbers[1], paths[1]});
    return true;
  }
  if (kind == 'S') {
    if (!read_fields(text, at, "pp", &paths, &numbers)) return false;
    record->unchanged.push_back({paths[0], paths[1]});
    return true;
  }
  if (kind == 'N' || kind == 'G') {
    if (!read_fields(text, at, "p", &paths, &numbers)) return false;
    (kind == 'N' ? record->beside : record->guards) = paths[0];
    return true;
  }
  return false;
}

RecordText decode_record(const std::string& text, Record* record) {
  const bool version1 = text.compare(0, std::strlen(kRecordHeaderV1), kRecordHeaderV1) == 0;
  const std::string header = version1 ? kRecordHeaderV1 : kRecordHeader;
  // Only a file with a record's whole first line is one: the record is
  // written aside and renamed, so it is never seen cut inside that line.
  if (text.compare(0, header.size(), header) != 0) return RecordText::kNotARecord;
  std::size_t at = header.size();
  while (text.compare(at, std::string::npos, kRecordEnd) != 0) {
    if (at + 2 > text.size() || !decode_line(text, version1, &at, record)) {
      return RecordText::kDamaged;
    }
  }
  const bool guard = !record->guards.empty();
  const bool whole = version1 ? !record->steps.empty()
                              : !record->beside.empty() &&
                                    (guard ? record->steps.empty() && record->appended.empty()
                                           : !record->steps.empty() || !record->appended.empty());
  return whole ? RecordText::kWhole : RecordText::kDamaged;
}

bool read_record(const std::string& path, std::string* text, std::string* error) {
  // A regular file, opened without blocking: never a FIFO's reader.
  InputFile file;
  if (!file.Open(path, error)) return false;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kMaxRecordBytes + 1));
  text->resize(n);
  return file.ReadAt(0, &(*text)[0], n, error);
}

// The records of this process's begun PendingAppends, by identity: this
// run's own, which no settling of the run's files may undo, by whatever
// spelling of its path it is met ("./d.idx.commit", "d.idx.commit",
// through a link).
std::set<std::string>& begun_records() {
  static std::set<std::string> records;
  return records;
}

bool is_begun_record(const std::string& path) {
  const std::string identity = fp::file_identity(path);
  return !identity.empty() && begun_records().count(identity) != 0;
}

// The records that may stand beside `paths`: each path's own, and that of
// the file it leads to when it is a link.
std::vector<std::string> record_candidates(const std::vector<std::string>& paths) {
  std::vector<std::string> records;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    for (const std::string& name : {path, resolve_link(path)}) {
      const std::string record = record_path_of(name);
      if (std::find(records.begin(), records.end(), record) == records.end()) {
        records.push_back(record);
      }
    }
  }
  return records;
}

void sync_directories_quietly(const std::vector<Step>& steps) {
  std::set<std::string> dirs;
  for (const Step& step : steps) dirs.insert(directory_of(step.to));
  for (const std::string& dir : dirs) {
    std::string ignored;
    sync_directory_of(dir + "/.", &ignored);
  }
}

enum class StepState { kToDo, kDone, kLost };

// Whether the rename of `step` is still to do, was done (the final name
// holds the file the record names), or cannot be done: its temporary is
// lost, or is not the file the update wrote (*reason says which).
StepState state_of(const Step& step, std::string* reason) {
  if (fp::exists(step.from)) {
    std::uint64_t size = 0;
    if (step.checked && (!fp::file_size(step.from, &size) || size != step.size ||
                         fp::file_identity(step.from) != step.identity)) {
      *reason = "'" + step.from + "' is not the file the update wrote";
      return StepState::kLost;
    }
    return StepState::kToDo;
  }
  if (fp::exists(step.to) && (!step.checked || fp::file_identity(step.to) == step.identity)) {
    return StepState::kDone;
  }
  *reason = fp::exists(step.to)
                ? "'" + step.from + "' is lost, and '" + step.to + "' is not the file it was"
                : "neither '" + step.from + "' nor '" + step.to + "' is there any more";
  return StepState::kLost;
}

// Every rename of the record is done. Such a record is left only when
// removing it failed.
bool all_done(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    std::string ignored;
    if (state_of(step, &ignored) != StepState::kDone) return false;
  }
  return true;
}

// The update still has work to do: renames, or grown files to cut back.
bool is_pending(const Record& record) { return record.steps.empty() || !all_done(record.steps); }

// Checks that every rename can be done or was done, then does those still
// to do: a record that cannot be finished leaves every file as it is.
bool roll_forward(const std::vector<Step>& steps, std::string* reason) {
  std::vector<const Step*> to_do;
  for (const Step& step : steps) {
    const StepState state = state_of(step, reason);
    if (state == StepState::kLost) return false;
    if (state == StepState::kToDo) to_do.push_back(&step);
  }
  for (const Step* step : to_do) {
    if (!fp::rename_replacing(step->from, step->to, reason, true)) {
      *reason = "cannot rename '" + step->from + "' to " + *reason;
      return false;
    }
  }
  sync_directories_quietly(steps);
  return true;
}

// Each grown file is the file the interrupted run grew, at least as long as
// the update needs: its length before the run (cut back) or when it was
// recorded (kept). Another file in its place would be cut, or paired with
// the new index, for bytes it never held.
bool grown_files_whole(const Record& record, bool keep, std::string* reason) {
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    const std::uint64_t needed = keep ? file.grown : file.original;
    if (!fp::file_size(file.path, &size)) {
      *reason = "'" + file.path + "' is not there any more";
      return false;
    }
    if (!file.identity.empty() && fp::file_identity(file.path) != file.identity) {
      *reason = "'" + file.path + "' is not the file the interrupted run appended to";
      return false;
    }
    if (size < needed) {
      *reason = "'" + file.path + "' is shorter (" + std::to_string(size) +
                " bytes) than the update left it (" + std::to_string(needed) + " bytes)";
      return false;
    }
  }
  return true;
}

// The bytes past the earlier lengths are the interrupted run's own: the
// index is as it was when the append began (grown_files_whole() knows the
// files for those it grew), and no file is longer than the run would have
// made it. Anything longer holds bytes of another writer too, which cannot
// be told from the run's: it is not cut. A record of an earlier version
// gives no such length.
// Every grown file is the very file the run grew, back at its earlier
// length: nothing appended is left, so there is nothing to prove.
bool nothing_appended_left(const Record& record) {
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    if (!fp::file_size(file.path, &size) || size != file.original ||
        (!file.identity.empty() && fp::file_identity(file.path) != file.identity)) {
      return false;
    }
  }
  return true;
}

bool cuttable_back(const Record& record, std::string* reason) {
  if (nothing_appended_left(record)) return true;
  for (const Unchanged& file : record.unchanged) {
    if (fp::file_stamp(file.path) != file.stamp) {
      *reason = "'" + file.path + "' has been replaced or changed since the interrupted run began";
      for (const Grown& grown : record.appended) {
        *reason += " (if it is the index you want, remove the record: the bytes of '" +
                   grown.path + "' from byte " + std::to_string(grown.original) +
                   " on are then bytes no record names, which idxmerge --repack leaves out)";
        break;
      }
      return false;
    }
  }
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    if (file.grown > file.original && fp::file_size(file.path, &size) && size > file.grown) {
      *reason = "'" + file.path + "' holds " + std::to_string(size) + " bytes, more than the " +
                std::to_string(file.grown) + " the interrupted run would have given it";
      return false;
    }
  }
  return true;
}

bool cut_back(const Record& record, std::string* reason) {
  if (!cuttable_back(record, reason)) return false;
  for (const Grown& file : record.appended) {
    std::uint64_t size = 0;
    if (fp::file_size(file.path, &size) && size == file.original) continue;
    if (!fp::truncate_file(file.path, file.original, reason)) {
      *reason = "cannot cut back " + *reason;
      return false;
    }
  }
  return true;
}

// Two names of one directory entry: on Windows without regard to case, as
// the file system compares them.
bool names_match(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
#else
  return a == b;
#endif
}

// Reads the record at `path` into *record; what it holds is *kind. Only a
// regular file (not through a link) is read: anything else is no record.
bool load_record(const std::string& path, Record* record, RecordText* kind, std::string* error) {
  if (!fp::is_plain_file(path)) {
    *kind = RecordText::kNotARecord;
    return true;
  }
  std::string text, reason;
  if (!read_record(path, &text, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + path + "': " + reason;
    return false;
  }
  *kind = decode_record(text, record);
  // A record stands beside the name it was written for; a copy under any
  // other name is the user's file. One of that name in another directory
  // (the directory moved, copied or mounted elsewhere since) is a record
  // that cannot be finished: its paths lead elsewhere, and the pair beside
  // it may be half renamed.
  if (*kind != RecordText::kNotARecord && !record->beside.empty()) {
    if (!names_match(base_name(path), base_name(record->beside) + kRecordSuffix)) {
      *kind = RecordText::kNotARecord;
    } else if (absolute_path(record->beside) != record->beside) {
      *kind = RecordText::kDamaged;  // a run writes every path whole
    } else if (!same_path(path, record->beside + kRecordSuffix)) {
      *kind = RecordText::kMoved;
    }
  }
  return true;
}

// Where the guards of `record` (at `record_path`) stand: beside the first
// grown file or temporary in each other directory that holds one.
std::vector<std::string> guard_paths(const Record& record, const std::string& record_path) {
  std::vector<std::string> names;
  for (const Grown& file : record.appended) names.push_back(file.path);
  for (const Step& step : record.steps) {
    if (step.checked) names.push_back(step.to);
  }
  std::set<std::string> dirs = {fp::directory_identity(directory_of(absolute_path(record_path)))};
  std::vector<std::string> guards;
  for (const std::string& name : names) {
    const std::string dir = fp::directory_identity(directory_of(name));
    if (dir.empty() || !dirs.insert(dir).second) continue;
    guards.push_back(record_path_of(name));
  }
  return guards;
}

// Removes the guards that point to `record_path`; other files of their
// names are the user's.
void remove_guards(const Record& record, const std::string& record_path) {
  for (const std::string& guard : guard_paths(record, record_path)) {
    Record read;
    RecordText kind;
    std::string ignored;
    if (load_record(guard, &read, &kind, &ignored) && kind == RecordText::kWhole &&
        same_path(read.guards, record_path)) {
      fp::remove_file(guard, nullptr);
    }
  }
}

std::string cannot_finish(const std::string& record, const std::string& reason) {
  return "cannot finish the interrupted update recorded in '" + record + "': " + reason +
         "; the record and the files it names are left as they are";
}

bool finish_recorded_update(const std::string& record_path, std::vector<std::string>* notices,
                            std::string* error);

// A guard only ever points to the record of an update. One that points to
// a guard (itself, or one of a ring of guards) was written by no run: it is
// neither followed, which would go round for ever, nor taken for stale.
// False, naming the guard at `guard`, when `target` (what it points to) is
// a guard.
bool guard_leads_to_record(const std::string& guard, const Record& guard_text,
                           const Record& target, RecordText kind, std::string* error) {
  if (kind != RecordText::kWhole || target.guards.empty()) return true;
  const std::string what = same_path(guard_text.guards, guard)
                               ? "itself"
                               : "'" + guard_text.guards + "', which is a guard too";
  *error = cannot_finish(guard, "it is a guard that points to " + what +
                                    ", not to the record of an update");
  return false;
}

// A guard: finishes the record it points to; a guard whose record is gone
// (finished, or never put in place) is stale and goes. The record's
// directory is locked first, without waiting: where another run holds it,
// that run is still making or finishing the update, which is left to it.
bool finish_guarded_update(const std::string& guard, const Record& record,
                           std::vector<std::string>* notices, std::string* error) {
  if (is_begun_record(record.guards)) return true;
  UpdateLock record_directory;
  if (!record_directory.TryAcquire({record.guards})) return record_directory.ok(error);
  if (fp::exists(record.guards)) {
    Record main;
    RecordText kind;
    if (!load_record(record.guards, &main, &kind, error)) return false;
    if (kind == RecordText::kMoved) {
      *error = cannot_finish(record.guards, moved_reason(main));
      return false;
    }
    if (!guard_leads_to_record(guard, record, main, kind, error)) return false;
    if (kind == RecordText::kWhole) return finish_recorded_update(record.guards, notices, error);
  }
  std::string reason;
  if (!fp::remove_file(guard, &reason)) {
    *error = "cannot remove the stale guard of an update: " + reason;
    return false;
  }
  return true;
}

// Finishes the update recorded at `record_path`, if it is one and is not
// done: renames go forward; grown files of an update that has no rename
// yet are cut back.
bool finish_recorded_update(const std::string& record_path, std::vector<std::string>* notices,
                            std::string* error) {
  if (is_begun_record(record_path)) return true;
  Record record;
  RecordText kind;
  if (!load_record(record_path, &record, &kind, error)) return false;
  if (kind == RecordText::kNotARecord) return true;
  if (kind == RecordText::kMoved) {
    *error = cannot_finish(record_path, moved_reason(record));
    return false;
  }
  if (kind == RecordText::kDamaged) {
    *error = cannot_finish(record_path, "the record is damaged");
    return false;
  }
  if (!record.guards.empty()) return finish_guarded_update(record_path, record, notices, error);
  const bool forward = !record.steps.empty();
  const bool was_done = forward && all_done(record.steps);
  // Until its record goes, an interrupted settling leaves that update to
  // the next run; then this run has changed nothing yet.
  fp::note_interrupted(fp::Interrupted::kUpdateRecorded, record_path);
  std::string reason;
  if (!grown_files_whole(record, forward, &reason) ||
      !(forward ? roll_forward(record.steps, &reason) : cut_back(record, &reason))) {
    *error = cannot_finish(record_path, reason);
    return false;
  }
  if (!fp::remove_file(record_path, &reason)) {
    *error = "cannot finish the interrupted update recorded in '" + record_path +
             "': cannot remove " + reason;
    return false;
  }
  fp::note_interrupted(fp::Interrupted::kNothingChanged);
  remove_guards(record, record_path);
  if (!forward) {
    notices->push_back("removed what an interrupted run had appended to " +
                       name_outputs(record));
  } else if (!was_done) {
    notices->push_back("finished an interrupted update of " + name_outputs(record) +
                       " left by an earlier run");
  }
  return true;
}

// `name` is `base` followed by `rest` and six letters or digits, the
// unique part of a temporary's name. On Windows names are compared as the
// file system does, without regard to case.
bool names_temporary(const std::string& name, const std::string& base, const std::string& rest) {
  const std::string prefix = base + rest;
  if (name.size() != prefix.size() + 6) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = name[i], b = prefix[i];
#if defined(_WIN32)
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
#endif
    if (a != b) return false;
  }
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The files this run's commit writes: outputs and backups, and the files
// they lead to through links.
std::vector<std::string> with_link_targets(const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    all.push_back(path);
    const std::string target = resolve_link(path);
    if (target != path) all.push_back(target);
  }
  return all;
}

// The names "NAME.commit" (records and guards, or files of that name) in
// the directories of `paths`.
bool records_in_directories(const std::vector<std::string>& paths,
                            std::vector<std::string>* records, std::string* error) {
  std::set<std::string> dirs;
  for (const std::string& path : paths) dirs.insert(directory_of(path));
  for (const std::string& dir : dirs) {
    std::vector<std::string> names;
    std::string reason;
    if (!fp::list_directory(dir, &names, &reason)) {
      *error = "cannot look for interrupted updates in " + reason;
      return false;
    }
    for (const std::string& name : names) {
      if (!ends_with(name, kRecordSuffix)) continue;
      records->push_back(dir == "." ? name : join_path(dir, name));
    }
  }
  return true;
}

// Finishes every update recorded (or guarded) in the directories of
// `paths`, so that no temporary that a record still needs is taken for
// abandoned. A directory that cannot be listed fails the run: what it
// holds cannot be told.
bool finish_updates_in_directories(const std::vector<std::string>& paths,
                                   std::vector<std::string>* notices, std::string* error) {
  std::vector<std::string> records;
  if (!records_in_directories(paths, &records, error)) return false;
  for (const std::string& record : records) {
    if (!finish_recorded_update(record, notices, error)) return false;
  }
  return true;
}

// Reads the file at `path` as a guard: true with the record it points to
// in *record where that is another run's record and still there, an
// update the settling leaves to the run at work in the record's directory.
// False where it is no such guard; *unread tells a file that could not be
// read.
bool guards_live_update(const std::string& path, std::string* record, bool* unread) {
  Record guard;
  RecordText kind;
  std::string ignored;
  *unread = !load_record(path, &guard, &kind, &ignored);
  if (*unread || kind != RecordText::kWhole || guard.guards.empty() ||
      !fp::exists(guard.guards) || is_begun_record(guard.guards)) {
    return false;
  }
  *record = guard.guards;
  return true;
}

// True when one of `names`, the entries of `dir`, is a guard of another
// run's update that is still to be finished, which may need temporaries
// of `dir`; a guard that cannot be read counts too.
bool guards_an_update_of_another_run(const std::string& dir,
                                     const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!ends_with(name, kRecordSuffix)) continue;
    std::string record;
    bool unread = false;
    if (guards_live_update(dir == "." ? name : join_path(dir, name), &record, &unread) ||
        unread) {
      return true;
    }
  }
  return false;
}

// Removes the temporaries beside `path` whose runs have ended:
// "NAME.tmp-XXXXXX" (outputs and staged backups) and
// "NAME.commit.tmp-XXXXXX" (records being written). The run's own files
// (`own`, by identity) and inputs stay, whether or not their locks hold;
// so does every temporary of a directory where an update of another run
// is still guarded, since it may be that update's.
void remove_abandoned_temporaries(const std::string& path, const std::vector<std::string>& inputs,
                                  const std::set<std::string>& own) {
  const std::string dir = directory_of(path);
  const std::string base = base_name(path);
  if (base.empty()) return;
  std::vector<std::string> names;
  std::string ignored;
  if (!fp::list_directory(dir, &names, &ignored)) return;  // nothing is removed
  if (guards_an_update_of_another_run(dir, names)) return;
  for (const std::string& name : names) {
    if (!names_temporary(name, base, ".tmp-") &&
        !names_temporary(name, base, std::string(kRecordSuffix) + ".tmp-")) {
      continue;
    }
    const std::string temporary = dir == "." ? name : join_path(dir, name);
    // The run's own first: one call, where asking each input costs several.
    if (own.count(fp::file_identity(temporary)) != 0) continue;
    const bool is_input = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
      return same_path(input, temporary);
    });
    if (is_input) continue;
    if (fp::temporary_is_abandoned(temporary)) fp::remove_file(temporary, nullptr);
  }
}

// Why the whole record `record` (at `path`) cannot be finished; false
// when it can.
bool unfinishable(const Record& record, const std::string& path, std::string* error) {
  const bool forward = !record.steps.empty();
  std::string reason;
  if (!grown_files_whole(record, forward, &reason) ||
      (!forward && !cuttable_back(record, &reason))) {
    *error = cannot_finish(path, reason);
    return true;
  }
  for (const Step& step : record.steps) {
    if (state_of(step, &reason) == StepState::kLost) {
      *error = cannot_finish(path, reason);
      return true;
    }
  }
  return false;
}

// The error of a dry run (or a reader) that meets the record at `path`;
// false when that record asks nothing of it. *pending names the record of
// an update that is only pending, and stays empty for one that cannot be
// finished either. `guard`: the guard at `guard_path` that points to
// `path`, if any.
bool pending_update_error(const std::string& path, std::string* error, std::string* pending,
                          const Record* guard = nullptr, const std::string& guard_path = "") {
  Record record;
  RecordText kind;
  pending->clear();
  if (!load_record(path, &record, &kind, error)) return true;
  if (guard && !guard_leads_to_record(guard_path, *guard, record, kind, error)) return true;
  if (kind == RecordText::kNotARecord || is_begun_record(path)) return false;
  if (kind == RecordText::kMoved) {
    *error = cannot_finish(path, moved_reason(record));
    return true;
  }
  if (kind == RecordText::kDamaged) {
    *error = cannot_finish(path, "the record is damaged");
    return true;
  }
  if (!record.guards.empty()) {
    // A guard whose record's directory another run holds is that run's,
    // still at work, not an interrupted update.
    UpdateLock record_directory;
    if (!record_directory.TryAcquire({record.guards})) return !record_directory.ok(error);
    return fp::exists(record.guards) &&
           pending_update_error(record.guards, error, pending, &record, path);
  }
  if (unfinishable(record, path, error)) return true;
  if (!is_pending(record)) return false;
  *pending = path;
  *error = "an interrupted update of " + name_outputs(record) +
           " left by an earlier run is pending ('" + path +
           "'); the next run that writes these files finishes it";
  return true;
}

// settle_pending_updates() with kReportOnly; *pending names the record of
// an update that is only pending, as pending_update_error() says.
bool report_pending_updates(const std::vector<std::string>& paths, std::string* pending,
                            std::string* error) {
  pending->clear();
  const UpdateLock lock(paths);
  if (!lock.ok(error)) return false;
  for (const std::string& record : record_candidates(paths)) {
    if (fp::exists(record) && pending_update_error(record, error, pending)) return false;
  }
  return true;
}

}  // namespace

bool settle_pending_updates(const std::vector<std::string>& paths, PendingAction action,
                            std::vector<std::string>* notices, std::string* error) {
  if (action == PendingAction::kReportOnly) {
    std::string pending;
    return report_pending_updates(paths, &pending, error);
  }
  const UpdateLock lock(paths);
  if (!lock.ok(error)) return false;
  for (const std::string& record : record_candidates(paths)) {
    if (fp::exists(record) && !finish_recorded_update(record, notices, error)) return false;
  }
  return true;
}

bool settle_updates_in_directories(const std::vector<std::string>& paths, PendingAction action,
                                   std::vector<std::string>* notices, std::string* error) {
  const UpdateLock lock(paths);
  if (!lock.ok(error)) return false;
  if (action == PendingAction::kFinish) return finish_updates_in_directories(paths, notices, error);
  std::vector<std::string> records;
  if (!records_in_directories(paths, &records, error)) return false;
  std::string pending;
  for (const std::string& record : records) {
    if (pending_update_error(record, error, &pending)) return false;
  }
  return true;
}

bool check_no_pending_update(const std::vector<std::string>& paths, std::string* error) {
  std::string pending;
  if (report_pending_updates(paths, &pending, error)) return true;
  if (!pending.empty()) {
    *error = "an interrupted update of this pair is pending, recorded in '" + pending +
             "'; the next idxmerge run that writes the pair settles it";
  }
  return false;
}

bool has_pending_update(const std::vector<std::string>& paths) {
  std::vector<std::string> notices;
  std::string error;
  return !settle_pending_updates(paths, PendingAction::kReportOnly, &notices, &error);
}

std::string record_of_live_guard(const std::string& guard) {
  std::string record;
  bool unread = false;
  return guards_live_update(guard, &record, &unread) ? record : std::string();
}

bool record_name_is_free(const std::string& first_output, std::string* error) {
  const std::string record = record_path_of(first_output);
  if (!fp::exists(record)) return true;
  // A record of an earlier run is settled, or reported, as such: only a
  // file that is not one keeps the commit from its name. (A dry run leaves
  // a finished record that could not be removed where it is.)
  Record earlier;
  RecordText kind;
  std::string ignored;
  if (load_record(record, &earlier, &kind, &ignored) && kind != RecordText::kNotARecord) {
    return true;
  }
  *error = "cannot update '" + first_output + "': '" + record +
           "', the name of its update record, is taken by a file that is not one; nothing "
           "was changed";
  return false;
}

bool is_update_file_name(const std::string& name) {
  if (ends_with(name, kRecordSuffix)) return true;
  const std::string::size_type tmp = name.rfind(".tmp-");
  return tmp != std::string::npos && tmp > 0 &&
         names_temporary(name, name.substr(0, tmp), ".tmp-");
}

namespace {

// Writes `text` to `path` aside and renames it into place, so that it is
// whole or absent.
bool write_record_file(const std::string& path, const std::string& text, bool sync,
                       std::string* error) {
  OutputFile file;
  if (!file.Create(path, error) || !file.Write(text.data(), text.size(), error) ||
      (sync && !file.Sync(error)) || !file.Close(error)) {
    return false;
  }
  std::string reason;
  if (!fp::rename_replacing(file.temp_path(), path, &reason, sync)) {
    *error = "cannot rename '" + file.temp_path() + "' to " + reason;
    return false;
  }
  file.MarkCommitted();
  return !sync || sync_directory_of(path, error);
}

// Puts a guard that points to `record_path` wherever `record` needs one. A
// name taken by anything but such a guard stops it: *written lists the
// guards it put in place.
bool write_guards(const Record& record, const std::string& record_path, bool sync,
                  std::vector<std::string>* written, std::string* error) {
  for (const std::string& guard : guard_paths(record, record_path)) {
    if (fp::exists(guard)) {
      Record read;
      RecordText kind;
      if (!load_record(guard, &read, &kind, error)) return false;
      if (kind != RecordText::kWhole || !same_path(read.guards, record_path)) {
        *error = "'" + guard + "', a name the update needs beside '" +
                 guard.substr(0, guard.size() - std::strlen(kRecordSuffix)) +
                 "', is taken by a file that is not one of its own";
        return false;
      }
    }
    Record text;
    text.beside = absolute_path(guard.substr(0, guard.size() - std::strlen(kRecordSuffix)));
    text.guards = absolute_path(record_path);
    if (!write_record_file(guard, encode_record(text), sync, error)) return false;
    written->push_back(guard);
  }
  return true;
}

// Why the bytes past the earlier length of `file` cannot be proved to be
// this run's own, which alone may be committed or cut: empty when the file
// is the one the run opened, at the very length it gave it, beside an index
// that has not changed since the append began.
std::string why_not_own(const PendingAppend::Grown& file, bool index_changed,
                        const std::string& index) {
  std::uint64_t length = 0;
  if (!fp::file_size(file.path, &length) || fp::file_identity(file.path) != file.identity) {
    return "it is no longer the file this run appended to";
  }
  if (length != file.file->size()) {
    return "it holds " + std::to_string(length) + " bytes, not the " +
           std::to_string(file.file->size()) + " this run gave it";
  }
  if (index_changed) return "'" + index + "' has been replaced or changed meanwhile";
  return std::string();
}

// The size and identity of the file a step renames, which the record keeps.
bool describe_step(Step* step, std::string* error) {
  step->checked = true;
  step->identity = fp::file_identity(step->from);
  if (fp::file_size(step->from, &step->size) && !step->identity.empty()) return true;
  *error = "cannot tell the size and identity of '" + step->from + "'; nothing was changed";
  return false;
}

// One commit, in the four steps of commit.h. Until the record is in place a
// failure undoes what was done (the staged backups) and removes the
// temporaries; from then on the update only ever goes forward.
class Commit {
 public:
  Commit(const std::vector<OutputFile*>& outputs, const CommitOptions& options)
      : outputs_(outputs), options_(options) {}

  bool Run(std::string* error);

 private:
  // Before the steps, under the update locks.
  std::vector<std::string> FinalNames() const;
  bool NoDirectoryInTheWay(const std::vector<std::string>& names, std::string* error) const;
  std::vector<std::string> FilesInvolved(const std::vector<std::string>& names) const;
  bool SettleEndedRuns(const std::vector<std::string>& names,
                       const std::vector<std::string>& files, std::string* error);
  bool NothingToBeReplaced(std::string* error) const;

  // 1. Stage the backups (hard links).
  bool StageBackups(std::string* error);
  bool ListOutputRenames(std::string* error);
  bool StageBackup(std::size_t output_index, std::string* error);
  // 2. Write the update record.
  bool WriteRecord(std::string* error);
  bool PrepareRecord(std::string* error);
  bool RecordNameIsFree(std::string* error);
  bool ListGrownFiles(std::string* error);
  bool PutRecordInPlace(std::string* error);
  bool WriteRecordAside(OutputFile* record, std::string* error);
  void HandOverAppend();
  bool SyncRecordDirectory(std::string* error);
  // 3. Rename the outputs, then the staged backups.
  bool RenameOutputsThenBackups(std::string* error);
  // 4. Flush the directories (sync) and remove the record.
  bool FlushDirectoriesAndRemoveRecord(std::string* error);

  // True when the tests asked the commit to stop here, as a killed process
  // would: everything stays as it is, temporaries included.
  bool CrashesAfter(int step, std::string* error);
  // Flushes the directories of the renames' sources (`sources`) or targets.
  bool SyncDirectories(bool sources, std::string* error);
  void Undo();
  // Undo(), for a failure that changed nothing: always false.
  bool Undone();
  void AbandonAll();

  const std::vector<OutputFile*>& outputs_;
  const CommitOptions& options_;
  Record record_text_;
  std::vector<Step>& steps_ = record_text_.steps;
  std::vector<std::string> staged_;  // second names of earlier files, while they exist
  std::vector<std::string> read_only_backups_;  // of read-only earlier files
  std::vector<std::string> guards_;  // put in place by this commit
  std::string record_;
  bool own_append_ = false;  // record_ is the record this run's append began with
  int step_ = 0;
};

bool Commit::Run(std::string* error) {
  const std::vector<std::string> names = FinalNames();
  if (!NoDirectoryInTheWay(names, error)) return Undone();
  const std::vector<std::string> files = FilesInvolved(names);
  // Waiting for another run is done before the signals are held, so that
  // Ctrl+C still ends a run that waits.
  const UpdateLock lock(files);
  if (!lock.ok(error)) {
    *error += "; nothing was changed";
    return Undone();
  }
  if (!SettleEndedRuns(names, files, error) || !NothingToBeReplaced(error)) return Undone();

  const fp::CleanupSignalsHeld held;
  return StageBackups(error) && WriteRecord(error) && RenameOutputsThenBackups(error) &&
         FlushDirectoriesAndRemoveRecord(error);
}

// The names the commit puts files on: the outputs' and the backups'.
std::vector<std::string> Commit::FinalNames() const {
  std::vector<std::string> names;
  for (const OutputFile* output : outputs_) names.push_back(output->final_path());
  for (const std::string& backup : options_.backups) {
    if (!backup.empty()) names.push_back(backup);
  }
  return names;
}

bool Commit::NoDirectoryInTheWay(const std::vector<std::string>& names,
                                 std::string* error) const {
  for (const std::string& name : names) {
    if (is_directory(name)) {
      *error = fp::directory_reason(name) + "; it cannot be replaced by a file";
      return false;
    }
  }
  return true;
}

// Every file the update touches, links followed, the grown files included:
// the update locks and the settling of ended runs cover their directories.
std::vector<std::string> Commit::FilesInvolved(const std::vector<std::string>& names) const {
  std::vector<std::string> files = with_link_targets(names);
  if (options_.append) {
    for (const PendingAppend::Grown& file : options_.append->files()) files.push_back(file.path);
  }
  return files;
}

// What ended runs left here goes first: an update recorded beside these
// files (so that this one's record never meets it), then their abandoned
// temporaries.
bool Commit::SettleEndedRuns(const std::vector<std::string>& names,
                             const std::vector<std::string>& files, std::string* error) {
  std::vector<std::string> notices;
  const bool settled = settle_pending_updates(names, PendingAction::kFinish, &notices, error) &&
                       finish_updates_in_directories(files, &notices, error);
  for (const std::string& notice : notices) write_message(notice);
  if (!settled) return false;
  std::set<std::string> own;
  for (const OutputFile* output : outputs_) own.insert(fp::file_identity(output->temp_path()));
  for (const std::string& file : files) remove_abandoned_temporaries(file, options_.inputs, own);
  return true;
}

// Checked under the locks, after the settling: a file that an earlier
// run's update has put at a name this commit may not replace.
bool Commit::NothingToBeReplaced(std::string* error) const {
  for (const std::string& name : options_.never_replaced) {
    if (name_exists(name)) {
      *error = "cannot commit: '" + name +
               "' has come there since the run looked (an interrupted update finished, or "
               "another program), and it is never replaced; nothing was changed";
      return false;
    }
  }
  return true;
}

// Step 1: the renames to do are listed, and each earlier file that is to be
// backed up is kept under a second name beside its backup name (a hard
// link), made before anything is renamed, so that failing to make it
// changes nothing.
bool Commit::StageBackups(std::string* error) {
  if (!ListOutputRenames(error)) return Undone();
  for (std::size_t i = 0; i < outputs_.size() && i < options_.backups.size(); ++i) {
    if (!StageBackup(i, error)) return Undone();
  }
  return !CrashesAfter(++step_, error);
}

bool Commit::ListOutputRenames(std::string* error) {
  for (const OutputFile* output : outputs_) {
    Step step;
    step.from = absolute_path(output->temp_path());
    step.to = absolute_path(output->final_path());
    if (!describe_step(&step, error)) return false;
    steps_.push_back(step);
  }
  return true;
}

bool Commit::StageBackup(std::size_t output_index, std::string* error) {
  const std::string& backup = options_.backups[output_index];
  const OutputFile* output = outputs_[output_index];
  if (backup.empty() || !fp::exists(output->final_path())) return true;
  // The temporary's unique suffix keeps runs from meeting.
  const std::string staged = backup + output->temp_path().substr(output->final_path().size());
  std::string reason;
  if (!fp::hard_link(output->final_path(), staged, &reason)) {
    *error = "cannot keep the earlier '" + output->final_path() + "' as '" + backup + "': " +
             reason + "; nothing was changed";
    return false;
  }
  staged_.push_back(staged);
  Step step;
  step.kind = Step::kBackup;
  step.from = absolute_path(staged);
  step.to = absolute_path(backup);
  if (!describe_step(&step, error)) return false;
  steps_.push_back(step);
  if (fp::is_read_only(output->final_path())) read_only_backups_.push_back(backup);
  return true;
}

// Step 2: the record is written aside and renamed into place: from then on
// it is whole, and the update is as good as done. A failure before that
// undoes step 1; a stop asked for by the tests leaves everything.
bool Commit::WriteRecord(std::string* error) {
  if (!PrepareRecord(error) || !PutRecordInPlace(error)) {
    if (options_.crash_after_step != step_) Undo();
    return false;
  }
  return !CrashesAfter(++step_, error);
}

// The record's name checked and its text made, with the guards in the other
// directories in place first, so that the record never stands without them.
bool Commit::PrepareRecord(std::string* error) {
  if (!RecordNameIsFree(error)) return false;
  record_text_.beside = absolute_path(outputs_[0]->final_path());
  if (!ListGrownFiles(error)) return false;
  if (!write_guards(record_text_, record_, options_.sync, &guards_, error)) {
    *error += "; nothing was changed";
    return false;
  }
  return true;
}

// Any record beside the first output was finished before: what is left is
// another file, unless it is the record of this run's own append (met by
// identity however the output's path is spelt), which this one replaces.
bool Commit::RecordNameIsFree(std::string* error) {
  record_ = record_path_of(outputs_[0]->final_path());
  const std::string found = fp::file_identity(record_);
  own_append_ = options_.append && !found.empty() &&
                found == options_.append->record_identity() && is_begun_record(record_);
  if (options_.append && !own_append_) {
    *error = "cannot commit the data appended beside '" + outputs_[0]->final_path() +
             "': no append was begun there; nothing was changed";
    return false;
  }
  if (fp::exists(record_) && !own_append_) {
    *error = "cannot update '" + outputs_[0]->final_path() + "': '" + record_ +
             "', the name of its update record, is taken by a file that is not one; nothing "
             "was changed";
    return false;
  }
  return true;
}

// The files grown in place, which the new outputs need: each the file the
// append began with, at the very length the run gave it. A file changed
// behind the run's back would have the new index name bytes it does not
// hold, or not the bytes the run wrote there.
bool Commit::ListGrownFiles(std::string* error) {
  if (!options_.append) return true;
  for (const PendingAppend::Grown& file : options_.append->files()) {
    const std::string reason = why_not_own(file, false, std::string());
    if (!reason.empty()) {
      *error = "cannot commit the data appended to '" + file.file->path() + "': " + reason +
               "; the earlier index is left in place";
      return false;
    }
    record_text_.appended.push_back({file.path, file.original, file.file->size(), file.identity});
  }
  return true;
}

bool Commit::PutRecordInPlace(std::string* error) {
  OutputFile record;
  if (!WriteRecordAside(&record, error)) return false;
  std::string reason;
  if (!fp::rename_replacing(record.temp_path(), record_, &reason, options_.sync)) {
    *error = "cannot rename '" + record.temp_path() + "' to " + reason + "; nothing was changed";
    return false;
  }
  record.MarkCommitted();
  fp::note_interrupted(fp::Interrupted::kUpdateRecorded, record_);
  HandOverAppend();
  return !options_.sync || SyncRecordDirectory(error);
}

bool Commit::WriteRecordAside(OutputFile* record, std::string* error) {
  const std::string text = encode_record(record_text_);
  if (!record->Create(record_, error) || !record->Write(text.data(), text.size(), error) ||
      (options_.sync && !record->Sync(error)) || !record->Close(error)) {
    return false;
  }
  if (CrashesAfter(++step_, error)) {
    record->Abandon();
    return false;
  }
  // With sync, the names of the temporaries and staged backups are on the
  // disk before the record that names them.
  if (options_.sync && !SyncDirectories(true, error)) {
    *error += "; nothing was changed";
    return false;
  }
  return true;
}

// The append's record is this one now: it goes forward with the commit,
// and no signal may cut back what the new index names.
void Commit::HandOverAppend() {
  if (own_append_) begun_records().erase(options_.append->record_identity());
  for (const Grown& file : record_text_.appended) fp::release_append_undo_of(file.identity);
}

// The record's name flushed (sync). Failing that, a record that replaced
// the append's stays, as the append's own would have; any other is removed.
bool Commit::SyncRecordDirectory(std::string* error) {
  if (sync_directory_of(record_, error)) return true;
  if (own_append_) {
    *error += "; the update is recorded in '" + record_ +
              "', and the next run that reads or writes these files finishes it";
    AbandonAll();
    return false;
  }
  fp::remove_file(record_, nullptr);
  *error += "; nothing was changed";
  return false;
}

// Step 3: every output onto its final name, then every staged backup onto
// its backup name, in the record's order. A rename that fails leaves the
// record for the next run to finish.
bool Commit::RenameOutputsThenBackups(std::string* error) {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    std::string reason;
    if (!fp::rename_replacing(step.from, step.to, &reason, options_.sync)) {
      AbandonAll();
      *error = "cannot rename '" + step.from + "' to " + reason + "; the update is recorded in '" +
               record_ + "', and the next run that reads or writes these files finishes it";
      return false;
    }
    // The outputs' steps come first, one per output in its order.
    if (i < outputs_.size()) outputs_[i]->MarkCommitted();
    if (CrashesAfter(++step_, error)) return false;
  }
  staged_.clear();
  for (const std::string& backup : read_only_backups_) fp::make_read_only(backup);
  return true;
}

// Step 4: with sync, the renames' directories flushed; then the record and
// its guards removed.
bool Commit::FlushDirectoriesAndRemoveRecord(std::string* error) {
  if (options_.sync && !SyncDirectories(false, error)) {
    // The record stays: should the power go now, the next run finds the
    // renames done and only removes it.
    *error += "; the new files are in place, but their names may not survive a power loss (the "
              "update record '" + record_ + "' stays, and the next run that writes these files "
              "removes it)";
    return false;
  }
  std::string reason;
  if (!fp::remove_file(record_, &reason)) {
    *error = "the new files are in place, but the update record cannot be removed: " + reason;
    return false;
  }
  fp::note_interrupted(fp::Interrupted::kUpdateDone);
  remove_guards(record_text_, record_);
  return !CrashesAfter(++step_, error);
}

bool Commit::CrashesAfter(int step, std::string* error) {
  if (options_.crash_after_step != step) return false;
  AbandonAll();
  *error = "stopped after step " + std::to_string(step) + " of the commit, as asked";
  return true;
}

bool Commit::SyncDirectories(bool sources, std::string* error) {
  std::set<std::string> dirs;
  for (const Step& step : steps_) dirs.insert(directory_of(sources ? step.from : step.to));
  for (const std::string& dir : dirs) {
    if (!sync_directory_of(join_path(dir, "."), error)) return false;
  }
  return true;
}

void Commit::Undo() {
  for (const std::string& name : staged_) fp::remove_file(name, nullptr);
  staged_.clear();
  // The guards of a begun append stay with its record.
  if (!options_.append) {
    for (const std::string& guard : guards_) fp::remove_file(guard, nullptr);
  }
  guards_.clear();
  for (OutputFile* output : outputs_) output->Discard();
}

bool Commit::Undone() {
  Undo();
  return false;
}

void Commit::AbandonAll() {
  staged_.clear();
  guards_.clear();
  for (OutputFile* output : outputs_) output->Abandon();
}

}  // namespace

bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error) {
  if (outputs.empty()) return true;
  Commit commit(outputs, options);
  return commit.Run(error);
}

// --- PendingAppend -------------------------------------------------------------

namespace {

// The record an append begins with: the files, their identities, their
// lengths before it and once it is done, and the index beside which it
// stands as it is (`index_stamp`) when there is one.
Record begun_record(const std::string& record_beside, const std::string& index_stamp,
                    const std::vector<PendingAppend::Grown>& files) {
  Record record;
  record.beside = absolute_path(record_beside);
  for (const PendingAppend::Grown& file : files) {
    record.appended.push_back({file.path, file.original, file.planned, file.identity});
  }
  if (!index_stamp.empty()) record.unchanged.push_back({record.beside, index_stamp});
  return record;
}

std::vector<std::string> paths_of(const std::string& record_beside,
                                  const std::vector<PendingAppend::Grown>& files) {
  std::vector<std::string> paths = {record_beside};
  for (const PendingAppend::Grown& file : files) paths.push_back(file.path);
  return paths;
}

// A file of the append shorter than it was before the run: the earlier
// index names bytes that are gone. Nothing can put that right, so the
// record stays, and every run names it.
bool shorter_than_before(const std::vector<PendingAppend::Grown>& files, std::string* reason) {
  for (const PendingAppend::Grown& file : files) {
    std::uint64_t length = 0;
    if (fp::file_identity(file.path) == file.identity && fp::file_size(file.path, &length) &&
        length < file.original) {
      *reason = "'" + file.file->path() + "' is shorter (" + std::to_string(length) +
                " bytes) than it was before this run (" + std::to_string(file.original) +
                " bytes)";
      return true;
    }
  }
  return false;
}

// Has the cleanup signals undo the append that `record` (at `record_path`)
// begins: its files cut back, then the record and its guards removed.
// Called with the signals held. The token, or 0 with the reason.
int register_signal_undo(const std::string& record_beside, const Record& record,
                         const std::string& record_path, std::string* error) {
  std::vector<fp::AppendUndoFile> files;
  for (const Grown& file : record.appended) {
    files.push_back({file.path, file.original, file.grown, file.identity});
  }
  std::vector<std::string> own = {record_path};
  for (const std::string& guard : guard_paths(record, record_path)) own.push_back(guard);
  std::string reason;
  const int token = fp::register_append_undo(files, own, &reason);
  if (token == 0) *error = "cannot append beside '" + record_beside + "': " + reason;
  return token;
}

// Lets go of the signals' undo of an append, with the signals held.
void release_signal_undo(int* token) {
  if (*token == 0) return;
  const fp::CleanupSignalsHeld held;
  fp::release_append_undo(*token);
  *token = 0;
}

}  // namespace

PendingAppend::~PendingAppend() {
  std::string ignored;
  Abort(&ignored);
}

bool PendingAppend::Begin(const std::string& record_beside, const std::vector<AppendedFile>& files,
                          bool sync, std::string* error) {
  const std::string record_path = absolute_path(record_path_of(record_beside));
  std::vector<Grown> grown;
  for (const AppendedFile& file : files) {
    const std::uint64_t size = file.file->size();
    const std::string path = absolute_path(file.file->path());
    const std::string& opened = file.file->identity();
    grown.push_back({file.file, path, size, size + file.bytes,
                     opened.empty() ? fp::file_identity(path) : opened});
  }
  const UpdateLock lock(paths_of(record_beside, grown));
  if (!lock.ok(error)) return false;
  for (const Grown& file : grown) {
    const std::string now = fp::file_identity(file.path);
    if (file.identity.empty() || now != file.identity) {
      *error = "cannot append to '" + file.file->path() + "': " +
               (now.empty() ? "its identity cannot be told" : "it is no longer the file opened") +
               "; nothing was changed";
      return false;
    }
  }
  if (fp::exists(record_path)) {
    *error = "cannot append beside '" + record_beside + "': '" + record_path +
             "', the name of its update record, is taken; nothing was changed";
    return false;
  }
  const std::string index_stamp = fp::file_stamp(record_beside);
  const Record record = begun_record(record_beside, index_stamp, grown);
  // A signal from here on waits until the undo it does is in place.
  const fp::CleanupSignalsHeld held;
  const int undo = register_signal_undo(record_beside, record, record_path, error);
  std::vector<std::string> guards;
  const bool written = undo != 0 && write_guards(record, record_path, sync, &guards, error) &&
                       write_record_file(record_path, encode_record(record), sync, error);
  const std::string identity = written ? fp::file_identity(record_path) : std::string();
  if (identity.empty()) {
    // Nothing was appended yet: a record that did reach its name (a flush
    // of its directory failed) goes too, so that no run cuts back later.
    if (written) *error = "cannot tell the identity of '" + record_path + "'";
    fp::release_append_undo(undo);
    fp::remove_file(record_path, nullptr);
    for (const std::string& guard : guards) fp::remove_file(guard, nullptr);
    *error += "; nothing was changed";
    return false;
  }
  signal_undo_ = undo;
  begun_records().insert(identity);
  record_beside_ = record_beside;
  record_identity_ = identity;
  index_stamp_ = index_stamp;
  files_ = grown;
  begun_ = true;
  return true;
}

bool PendingAppend::Abort(std::string* error) {
  if (!begun_) return true;
  begun_ = false;
  // The signals' undo stays until this one is done: a signal meanwhile
  // does the same.
  struct ReleasedAtEnd {
    int* token;
    ~ReleasedAtEnd() { release_signal_undo(token); }
  } released{&signal_undo_};
  // Taken over by a commit that went on to record its renames: the update
  // goes forward, and the appended bytes belong to it.
  if (begun_records().erase(record_identity_) == 0) return true;
  const std::string record_path = absolute_path(record_path_of(record_beside_));
  const std::string kept = "; the update is recorded in '" + record_path +
                           "', and the next run that reads or writes these files finishes it";
  const UpdateLock lock(paths_of(record_beside_, files_));
  std::string reason;
  if (!lock.ok(&reason) || shorter_than_before(files_, &reason)) {
    *error = "cannot remove what was appended: " + reason + kept;
    return false;
  }
  // Each file whose appended bytes are proved this run's own is cut back;
  // any other is left as it is, named. Either way no later run could tell
  // more, so the record goes.
  const bool index_changed =
      !index_stamp_.empty() && fp::file_stamp(record_beside_) != index_stamp_;
  std::vector<std::string> whys;
  for (const Grown& file : files_) whys.push_back(why_not_own(file, index_changed, record_beside_));
  // A file that is not proved the run's own is no signal's to cut either:
  // a signal from here on leaves the record, for the next run to judge.
  const auto unproved =
      std::find_if(whys.begin(), whys.end(), [](const std::string& w) { return !w.empty(); });
  if (unproved != whys.end()) {
    fp::note_interrupted(fp::Interrupted::kAppendLeft,
                         files_[static_cast<std::size_t>(unproved - whys.begin())].file->path());
    release_signal_undo(&signal_undo_);
  }
  std::string left;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const Grown& file = files_[i];
    const std::string& why = whys[i];
    if (!why.empty()) {
      left += (left.empty() ? "" : "; ") + ("'" + file.file->path() + "' is left as it is: " + why);
      continue;
    }
    std::uint64_t length = 0;
    if (fp::file_size(file.path, &length) && length == file.original) continue;
    if (!fp::truncate_file(file.file->path(), file.original, &reason)) {
      *error = "cannot remove what was appended: cannot cut back " + reason + kept;
      return false;
    }
  }
  const bool record_is_ours = fp::file_identity(record_path) == record_identity_;
  if (record_is_ours && !fp::remove_file(record_path, &reason)) {
    *error = "the appended bytes are removed, but the update record cannot be: " + reason;
    return false;
  }
  remove_guards(begun_record(record_beside_, index_stamp_, files_), record_path);
  if (!left.empty()) {
    *error = left + ", so what this run appended is not cut back";
    return false;
  }
  return true;
}

void PendingAppend::MarkCommitted() {
  if (begun_) begun_records().erase(record_identity_);
  begun_ = false;
  release_signal_undo(&signal_undo_);
}
