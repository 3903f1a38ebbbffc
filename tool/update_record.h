// The update record and its guards as files: their text, written and read,
// and the names the update gives its own files. The record's format is
// described at the top of commit.h; the commit (commit.cpp) writes records,
// the settling (recovery.cpp) reads them. Internal to those two.

#ifndef IDXMERGE_TOOL_UPDATE_RECORD_H_
#define IDXMERGE_TOOL_UPDATE_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"

namespace update_record {

extern const char kRecordSuffix[];  // ".commit"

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
// earlier version, by which no byte past it is the run's).
struct Grown {
  std::string path;
  std::uint64_t original = 0;
  std::uint64_t grown = 0;
  std::string identity;  // of the file grown: a file put in its place is not cut back
  // In the record PendingAppend::Begin writes: the bytes the run is to
  // append, piece by piece as it writes them, by which a later run tells
  // them from another program's (all of a length but the last, which may
  // be shorter). Empty in the commit's record, and in one of an earlier
  // version.
  std::vector<AppendedPiece> pieces;
};

// A file that must be as it was when the append began for its bytes to be
// cut back: the index the record stands beside, which the pair's readers
// go by. Once it was replaced or written to, the grown file's tail may be
// what that new index names.
struct Unchanged {
  std::string path;
  std::string stamp;  // file_io_platform::file_stamp
};

struct Record {
  std::string beside;  // the final name the record stands beside (version 2)
  std::string guards;  // a guard: the path of the record it points to
  std::vector<Step> steps;
  std::vector<Grown> appended;
  std::vector<Unchanged> unchanged;
};

enum class RecordText {
  kWhole,       // as encode_record() writes it
  kDamaged,     // a record's signature, but not a whole record
  kNotARecord,  // some other file of that name
  kMoved,       // a whole record, in a directory other than the one it names
};

// "FIRST.commit": the record of an update whose first output is `first_final`.
std::string record_path_of(const std::string& first_final);

// The record's text, and back: *record filled in as far as it could be
// read, whatever the answer.
std::string encode_record(const Record& record);
RecordText decode_record(const std::string& text, Record* record);

// Reads the record at `path` into *record; what it holds is *kind. Only a
// regular file (not through a link) is read: anything else is no record.
// False, with the message, where the file cannot be read.
bool load_record(const std::string& path, Record* record, RecordText* kind, std::string* error);

// A record written aside ("NAME.commit.tmp-XXXXXX", flushed with `sync`)
// and then renamed onto its name, so that it is whole or absent. Until it
// is in place a destroyed RecordFile removes its temporary.
class RecordFile {
 public:
  bool WriteAside(const std::string& path, const std::string& text, bool sync,
                  std::string* error);
  bool PutInPlace(std::string* error);
  // Leaves the temporary as a killed run would (the tests' stops).
  void Abandon() { file_.Abandon(); }

 private:
  std::string path_;
  bool sync_ = false;
  OutputFile file_;
};

// Both steps of a RecordFile, then the record's directory flushed (`sync`).
bool write_record_file(const std::string& path, const std::string& text, bool sync,
                       std::string* error);

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'": the outputs of an update, or
// the files it grew when it has no output yet.
std::string name_outputs(const Record& record);
// `paths` named so, in their order.
std::string quoted_list(const std::vector<std::string>& paths);

// Where the guards of `record` (at `record_path`) stand: beside the first
// grown file or temporary in each other directory that holds one.
std::vector<std::string> guard_paths(const Record& record, const std::string& record_path);

// Puts a guard that points to `record_path` wherever `record` needs one. A
// name taken by anything but such a guard stops it: *written lists the
// guards it put in place.
bool write_guards(const Record& record, const std::string& record_path, bool sync,
                  std::vector<std::string>* written, std::string* error);

// Removes the guards that point to `record_path`; other files of their
// names are the user's.
void remove_guards(const Record& record, const std::string& record_path);

// `name` is `base` followed by `rest` and six letters or digits, the
// unique part of a temporary's name. On Windows names are compared as the
// file system does, without regard to case.
bool names_temporary(const std::string& name, const std::string& base, const std::string& rest);

bool ends_with(const std::string& text, const std::string& end);

}  // namespace update_record

#endif  // IDXMERGE_TOOL_UPDATE_RECORD_H_
