// The update record's text and its files; see update_record.h.

#include "update_record.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "commit.h"
#include "file_io.h"
#include "file_io_platform.h"

namespace fp = file_io_platform;

namespace update_record {

const char kRecordSuffix[] = ".commit";

namespace {

// The signature of a record: its first line. Version 1 held renames only.
const char kRecordHeaderV1[] = "idxmerge update record 1\n";
const char kRecordHeader[] = "idxmerge update record 2\n";
const char kRecordEnd[] = "end\n";
// A record names a handful of paths; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

std::string counted(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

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

constexpr std::size_t kDigestDigits = 16;

std::string hex_digest(std::uint64_t digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(kDigestDigits, '0');
  for (std::size_t i = kDigestDigits; i-- > 0; digest >>= 4) text[i] = kDigits[digest & 15];
  return text;
}

bool read_hex_digest(const std::string& text, std::size_t at, std::uint64_t* digest) {
  *digest = 0;
  for (std::size_t i = at; i < at + kDigestDigits; ++i) {
    const char c = text[i];
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return false;
    *digest = *digest << 4 | static_cast<std::uint64_t>(value);
  }
  return true;
}

// The "D" line of a grown file: its path, the length of its pieces, and
// their digests, one after another.
std::string encode_pieces(const Grown& file) {
  std::string digests;
  for (const AppendedPiece& piece : file.pieces) digests += hex_digest(piece.digest);
  return "D " + counted(file.path) + " " + std::to_string(file.pieces.front().length) + " " +
         counted(digests) + "\n";
}

// The pieces of a "D" line, given to the "A" line of the same path before
// it: each of `piece_bytes` but the last, which holds the rest of the
// bytes the run is to append, so that the digests are exactly as many as
// those bytes need.
bool attach_pieces(const std::string& path, std::uint64_t piece_bytes, const std::string& digests,
                   Record* record) {
  if (record->appended.empty() || record->appended.back().path != path ||
      !record->appended.back().pieces.empty() || piece_bytes == 0 ||
      digests.size() % kDigestDigits != 0) {
    return false;
  }
  Grown& file = record->appended.back();
  if (file.grown <= file.original) return false;
  const std::uint64_t bytes = file.grown - file.original;
  if ((bytes + piece_bytes - 1) / piece_bytes != digests.size() / kDigestDigits) return false;
  for (std::size_t at = 0; at < digests.size(); at += kDigestDigits) {
    AppendedPiece piece;
    piece.length = std::min(piece_bytes, bytes - at / kDigestDigits * piece_bytes);
    if (!read_hex_digest(digests, at, &piece.digest)) return false;
    file.pieces.push_back(piece);
  }
  return true;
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
    record->appended.push_back({paths[0], numbers[0], numbers[1], paths[1], {}});
    return true;
  }
  if (kind == 'S') {
    if (!read_fields(text, at, "pp", &paths, &numbers)) return false;
    record->unchanged.push_back({paths[0], paths[1]});
    return true;
  }
  if (kind == 'D') {
    return read_fields(text, at, "pnp", &paths, &numbers) &&
           attach_pieces(paths[0], numbers[0], paths[1], record);
  }
  if (kind == 'N' || kind == 'G') {
    if (!read_fields(text, at, "p", &paths, &numbers)) return false;
    (kind == 'N' ? record->beside : record->guards) = paths[0];
    return true;
  }
  return false;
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

}  // namespace

std::string record_path_of(const std::string& first_final) { return first_final + kRecordSuffix; }

std::string name_outputs(const Record& record) {
  std::vector<std::string> names;
  for (const Step& step : record.steps) {
    if (step.kind == Step::kOutput) names.push_back(step.to);
  }
  if (names.empty()) {
    for (const Grown& file : record.appended) names.push_back(file.path);
  }
  return quoted_list(names);
}

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += i + 1 == paths.size() ? " and " : ", ";
    text += "'" + paths[i] + "'";
  }
  return text;
}

std::string encode_record(const Record& record) {
  std::string text = std::string(kRecordHeader) + "N " + counted(record.beside) + "\n";
  for (const Grown& file : record.appended) {
    text += "A " + counted(file.path) + " " + std::to_string(file.original) + " " +
            std::to_string(file.grown) + " " + counted(file.identity) + "\n";
    if (!file.pieces.empty()) text += encode_pieces(file);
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

bool RecordFile::WriteAside(const std::string& path, const std::string& text, bool sync,
                            std::string* error) {
  path_ = path;
  sync_ = sync;
  return file_.Create(path, error) && file_.Write(text.data(), text.size(), error) &&
         (!sync || file_.Sync(error)) && file_.Close(error);
}

bool RecordFile::PutInPlace(std::string* error) {
  std::string reason;
  if (!fp::rename_replacing(file_.temp_path(), path_, &reason, sync_)) {
    *error = "cannot rename '" + file_.temp_path() + "' to " + reason;
    return false;
  }
  file_.MarkCommitted();
  return true;
}

bool write_record_file(const std::string& path, const std::string& text, bool sync,
                       std::string* error) {
  RecordFile file;
  return file.WriteAside(path, text, sync, error) && file.PutInPlace(error) &&
         (!sync || sync_directory_of(path, error));
}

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
    RecordFile file;
    if (!file.WriteAside(guard, encode_record(text), sync, error) || !file.PutInPlace(error)) {
      return false;
    }
    // Known from the moment it has its name, so that a failure from here on
    // (its directory's flush) removes it with the others.
    written->push_back(guard);
    if (sync && !sync_directory_of(guard, error)) return false;
  }
  return true;
}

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

}  // namespace update_record

bool is_update_file_name(const std::string& name) {
  using update_record::names_temporary;
  if (update_record::ends_with(name, update_record::kRecordSuffix)) return true;
  const std::string::size_type tmp = name.rfind(".tmp-");
  return tmp != std::string::npos && tmp > 0 &&
         names_temporary(name, name.substr(0, tmp), ".tmp-");
}
