#include "config.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "console.h"
#include "file_io.h"
#include "nearest_name.h"
#include "plan.h"
#include "text_decoder.h"
#include "ustring/ustring.h"
#include "win32_text.h"

namespace {

struct PathKey {
  const char* key;
  std::string Config::*path;
};

const PathKey kPathKeys[] = {
    {"SRCIDX", &Config::bidxfile},
    {"SRCMUL", &Config::bmulfile},
    {"DSTIDX", &Config::didxfile},
    {"DSTMUL", &Config::dmulfile},
};

// The white space that the number reader skips before a number.
bool is_number_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit_of(char c, int base) {
  if (c >= '0' && c <= '9') return true;
  return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Follows toUShort's reading of `text` with the automatic base, which has
// succeeded, and tells what it left unread: the text before a "0x" marker,
// dropped with it, and text after the digits. `written` is the same text as
// the user wrote it (`text` may be upper-cased), for the message.
LooseNumber unread_text(const std::string& text, const std::string& written) {
  LooseNumber loose;
  std::string::size_type pos = 0;
  int base = 10;
  std::string::size_type marker = text.find("0X");
  if (marker == std::string::npos) marker = text.find("0x");
  if (marker != std::string::npos) {
    base = 16;
    pos = marker + 2;
    if (marker > 0) loose.dropped_marker = written.substr(marker, 2);
  }
  const std::string::size_type n = text.size();
  while (pos < n && is_number_space(text[pos])) ++pos;
  if (pos < n && text[pos] == '+') ++pos;
  if (base == 16 && pos + 1 < n && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    // The digits' own "0x" prefix, right behind the marker: the marker
    // before it is dropped text, as in "10x5".
    loose.dropped_marker = written.substr(pos, 2);
    pos += 2;
  }
  while (pos < n && is_digit_of(text[pos], base)) ++pos;
  loose.ignores_after = pos < n;
  return loose;
}

// Reads one id of an id line; `written` is its text before upper-casing.
// An id read from part of its text is added to *loose.
bool convert_id(UString text, UString written, int line_number, std::uint16_t* id,
                std::vector<LooseNumber>* loose) {
  bool ok = false;
  const UString stripped = text.stripWhiteSpace();
  *id = stripped.toUShort(&ok, -1);
  if (!ok) return false;
  LooseNumber number = unread_text(stripped, written.stripWhiteSpace());
  if (!number.dropped_marker.empty() || number.ignores_after) {
    number.line_number = line_number;
    number.text = written.stripWhiteSpace();
    number.value = *id;
    loose->push_back(number);
  }
  return true;
}

std::string not_an_id(const char* what, const UString& written) {
  return std::string(what) + " \"" + quote_start(written.stripWhiteSpace()) +
         "\" is not a number from 0 to 65535";
}

// The destination ids that no line has mapped yet, each found in nearly
// constant time, so that a line mapping ids that earlier lines mapped costs
// what a line of one id costs, not a lookup per id.
class UnmappedIds {
 public:
  // The first unmapped id at or after `id`; 65536 when there is none.
  std::uint32_t From(std::uint32_t id, const std::vector<int>& line_of_id) {
    if (next_.empty()) Start(line_of_id);
    // Each id points at or before the next unmapped one; halve the path.
    while (next_[id] != id) {
      next_[id] = next_[next_[id]];
      id = next_[id];
    }
    return id;
  }
  void Map(std::uint32_t id) { next_[id] = id + 1; }

 private:
  // From what an earlier reading left in the configuration, if anything.
  void Start(const std::vector<int>& line_of_id) {
    next_.resize(65537);
    for (std::uint32_t id = 0; id <= 65536; ++id) {
      next_[id] = id < line_of_id.size() && line_of_id[id] != 0 ? id + 1 : id;
    }
  }

  std::vector<std::uint32_t> next_;  // empty until the first id line
};

// The configuration being read: where its lines go.
struct Reader {
  Config* config;
  ConfigListener* listener;  // may be null
  LineWatcher* watcher;      // may be null
  UnmappedIds* unmapped;
};

// Maps the ids of an accepted line that no earlier line mapped: the first
// mapping read counts. Returns how many it mapped.
std::uint32_t map_new_ids(std::uint16_t destination, std::uint16_t first, std::uint32_t count,
                          int line_number, const Reader& reader) {
  Config* config = reader.config;
  if (config->line_of_id.empty()) config->line_of_id.assign(65536, 0);
  // Destination ids wrap from 65535 to 0: at most two runs.
  const std::uint32_t begin = destination;
  const std::uint32_t end = begin + count;
  const std::uint32_t runs[2][2] = {{begin, end < 65536 ? end : 65536},
                                    {0, end > 65536 ? end - 65536 : 0}};
  std::uint32_t mapped = 0;
  for (const auto& run : runs) {
    for (std::uint32_t d = reader.unmapped->From(run[0], config->line_of_id); d < run[1];
         d = reader.unmapped->From(d + 1, config->line_of_id)) {
      const std::uint16_t s = static_cast<std::uint16_t>(first + ((d - begin) & 0xFFFFu));
      config->tilemap.emplace(static_cast<std::uint16_t>(d), s);
      config->line_of_id[d] = line_number;
      reader.unmapped->Map(d);
      ++mapped;
    }
  }
  return mapped;
}

// Adds the entries of one id line; returns the reason when it is rejected.
// `written_key` is the key before upper-casing, which the reason quotes.
bool add_id_line(UString key, UString written_key, UString value, int line_number,
                 const Reader& reader, std::string* reason) {
  // Told in the order written: the source side, then the destination.
  std::vector<LooseNumber> loose;
  std::vector<LooseNumber> loose_destination;
  std::uint16_t destination = 0;
  if (!convert_id(value, value, line_number, &destination, &loose_destination)) {
    *reason = not_an_id("destination id", value);
    return false;
  }
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  if (key.sectionCount("-") == 1) {
    const UString first_written = written_key.section("-", 0, 0);
    const UString last_written = written_key.section("-", 1, -1);
    if (!convert_id(key.section("-", 0, 0), first_written, line_number, &first, &loose)) {
      *reason = not_an_id("range start", first_written);
      return false;
    }
    if (!convert_id(key.section("-", 1, -1), last_written, line_number, &last, &loose)) {
      *reason = not_an_id("range end", last_written);
      return false;
    }
    if (last < first) {
      *reason = "range ends below its start";
      return false;
    }
  } else {
    if (!convert_id(key, written_key, line_number, &first, &loose)) {
      *reason = not_an_id("source id", written_key);
      return false;
    }
    last = first;
  }
  IdLine line{line_number, destination, first, static_cast<std::uint32_t>(last) - first + 1, 0};
  line.mapped_first = map_new_ids(destination, first, line.count, line_number, reader);
  // Only lines that map an id are kept: so at most one for each id.
  if (line.mapped_first > 0) reader.config->id_lines.push_back(line);
  if (!reader.listener) return true;
  loose.insert(loose.end(), loose_destination.begin(), loose_destination.end());
  for (const LooseNumber& number : loose) reader.listener->Loose(number);
  if (line.mapped_first == 0) reader.listener->MappedBefore(line, *reader.config);
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A key written as a word ("SRCINDEX", "Src Idx", "DSTIDX2"), not numeric
// junk: a letter first, then letters, digits, "_" and blanks.
bool looks_like_a_word(const std::string& key) {
  if (key.empty() || !is_ascii_letter(key[0])) return false;
  for (const char c : key) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != ' ' && c != '\t') {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* nearest_path_key(const std::string& key) {
  // Farther than this, a word is more likely a mistyped id than a key.
  constexpr std::size_t kMostEdits = 3;
  if (!looks_like_a_word(key)) return nullptr;
  std::vector<const char*> keys;
  for (const PathKey& k : kPathKeys) keys.push_back(k.key);
  const NearestName nearest = nearest_name(UString(key).upper(), keys);
  return nearest.edits <= kMostEdits ? nearest.name : nullptr;
}

namespace {

// A path in double quotes, as Windows' "Copy as path" gives it, names what
// stands between them; quotes anywhere else are part of the name.
std::string unquote_path(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// `text` is the line's text: what precedes its first NUL.
void parse_line(const std::string& text, int line_number, const Reader& reader) {
  if (reader.watcher && reader.watcher->Line(line_number, text)) return;
  // It becomes the program's text here, so that its paths and the messages
  // that quote it are in one encoding with the rest (UTF-8 on Windows).
  const UString line(program_text(text));
  UString cleaned = line.removeComment().simplifyWhiteSpace();
  if (cleaned.empty()) return;
  const int equals_signs = cleaned.sectionCount("=");
  if (equals_signs != 1) {
    // Blank lines and comments are what configurations are made of.
    // (stripWhiteSpace leaves a text of blanks alone as it is.)
    if (reader.listener && cleaned.find_first_not_of(" \t\v\f") != std::string::npos) {
      reader.listener->Dropped(DroppedLine{line_number, std::string(line), equals_signs});
    }
    return;
  }

  const UString written_key = cleaned.section("=", 0, 0).stripWhiteSpace();
  const UString key = written_key.upper();
  const UString value = cleaned.section("=", 1, -1);
  for (const PathKey& k : kPathKeys) {
    if (UString(key) == k.key) {
      reader.config->*k.path = unquote_path(value);
      return;
    }
  }
  std::string reason;
  if (!add_id_line(key, written_key, value, line_number, reader, &reason) && reader.listener) {
    if (const char* nearest = nearest_path_key(written_key)) {
      reason = "key \"" + quote_start(written_key) +
               "\" is not one of SRCIDX, SRCMUL, DSTIDX, DSTMUL (the nearest is " + nearest + ")";
    }
    reader.listener->Rejected(RejectedLine{line_number, std::string(line), reason});
  }
}

// Cuts text into lines as it arrives, however it is divided into pieces,
// and hands each line to parse_line. Lines end at LF; a CR directly before
// the LF belongs to the line end. A line longer than `max_line` bytes stops
// the reading.
class LineSplitter {
 public:
  LineSplitter(const Reader& reader, std::size_t max_line) : reader_(reader), max_line_(max_line) {}

  bool Feed(const char* data, std::size_t n, std::string* error) {
    pending_.append(data, n);
    std::string::size_type start = 0;
    std::string::size_type end;
    while ((end = pending_.find('\n', scanned_)) != std::string::npos) {
      std::string::size_type text_end = end;
      if (text_end > start && pending_[text_end - 1] == '\r') --text_end;
      if (!Line(start, text_end - start, error)) return false;
      start = scanned_ = end + 1;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    // One more byte may still be the CR of a CR LF.
    if (pending_.size() > max_line_ && pending_.size() - max_line_ > 1) {
      return TooLong(error);
    }
    return true;
  }

  bool Finish(std::string* error) {
    if (pending_.empty()) return true;
    const bool ok = Line(0, pending_.size(), error);
    pending_.clear();
    scanned_ = 0;
    return ok;
  }

 private:
  bool Line(std::string::size_type start, std::string::size_type length, std::string* error) {
    if (length > max_line_) return TooLong(error);
    // The line's text ends at its first NUL; looked for within the line
    // alone, so that each byte is looked at once.
    const char* nul = std::char_traits<char>::find(pending_.data() + start, length, '\0');
    if (nul) length = static_cast<std::string::size_type>(nul - (pending_.data() + start));
    parse_line(pending_.substr(start, length), ++line_number_, reader_);
    return true;
  }

  // The line being read is the one after the last complete one.
  bool TooLong(std::string* error) {
    *error = std::to_string(line_number_ + 1) + ": the line is longer than " +
             std::to_string(max_line_) + " bytes, more than any configuration needs";
    return false;
  }

  Reader reader_;
  std::size_t max_line_;
  std::string pending_;
  std::string::size_type scanned_ = 0;  // pending_ holds no LF before this
  int line_number_ = 0;
};

}  // namespace

void parse_config_text(const std::string& text, Config* config, ConfigListener* listener,
                       LineWatcher* watcher) {
  UnmappedIds unmapped;
  LineSplitter lines(Reader{config, listener, watcher, &unmapped}, std::string::npos);
  std::string ignored;
  lines.Feed(text.data(), text.size(), &ignored);
  lines.Finish(&ignored);
}

namespace {

// Reads until `n` bytes are in `buffer` or the file ends: a pipe may hand
// them over in parts.
bool read_whole_piece(SequentialFile* file, char* buffer, std::size_t n, std::size_t* got,
                      std::string* error) {
  *got = 0;
  while (*got < n) {
    std::size_t more = 0;
    if (!file->Read(buffer + *got, n - *got, &more, error)) return false;
    if (more == 0) break;
    *got += more;
  }
  return true;
}

// A file whose first text is not a configuration's is refused in one line
// before any of its lines is taken, rather than told line by line.
bool check_text_start(const std::string& path, const std::string& text, std::size_t file_bytes,
                      std::string* error) {
  const TextStart start = judge_text_start(text, file_bytes);
  switch (start.kind) {
    case TextStart::kText:
      return true;
    case TextStart::kUnmarkedUtf16:
      *error = path +
               " looks like UTF-16 without a byte order mark, which cannot be read; save it as "
               "UTF-8, or as UTF-16 with a byte order mark";
      return false;
    case TextStart::kNotText:
      break;
  }
  *error = path + " is not text (" + group_digits(start.control_bytes) + " of its first " +
           group_digits(start.text_bytes) +
           " bytes are control characters), so it is not a configuration";
  return false;
}

}  // namespace

bool parse_file(const std::string& path, Config* config, ConfigListener* listener,
                std::string* error, LineWatcher* watcher) {
  SequentialFile file;
  std::string reason;
  if (!file.Open(path, &reason)) {
    *error = "cannot read configuration " + reason;
    return false;
  }
  // Decoding reasons are about the file, line reasons begin with the line
  // number ("12: the line is longer ...").
  auto fail = [&](const char* separator) {
    *error = path + separator + reason;
    return false;
  };
  std::unique_ptr<char[]> buffer(new char[kTextSampleBytes]);
  std::size_t got = 0;
  // The first piece is the whole of the file's first kTextSampleBytes, which
  // are judged before any line is taken.
  if (!read_whole_piece(&file, buffer.get(), kTextSampleBytes, &got, &reason)) {
    *error = "cannot read configuration " + reason;
    return false;
  }
  TextDecoder decoder;
  std::string text;
  if (!decoder.Feed(buffer.get(), got, &text, &reason)) return fail(": ");
  if (!check_text_start(path, text, got, error)) return false;
  UnmappedIds unmapped;
  LineSplitter lines(Reader{config, listener, watcher, &unmapped}, kMaxConfigLineBytes);
  while (got > 0) {
    if (!lines.Feed(text.data(), text.size(), &reason)) return fail(":");
    if (!file.Read(buffer.get(), kTextSampleBytes, &got, &reason)) {
      *error = "cannot read configuration " + reason;
      return false;
    }
    text.clear();
    if (got > 0 && !decoder.Feed(buffer.get(), got, &text, &reason)) return fail(": ");
  }
  text.clear();
  if (!decoder.Finish(&text, &reason)) return fail(": ");
  if (!lines.Feed(text.data(), text.size(), &reason) || !lines.Finish(&reason)) return fail(":");
  return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Why no configuration line reads `path` back.
std::string unwritable_reason(const std::string& path) {
  if (path.find_first_of("\n") != std::string::npos) return "it holds a line break";
  if (path.find("//") != std::string::npos) return "it holds \"//\", which starts a comment";
  if (path.find('=') != std::string::npos) return "it holds \"=\", which ends the key";
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (is_blank(path[i - 1]) && is_blank(path[i])) {
      return "it holds a run of blanks, which the reader reduces to one";
    }
  }
  return "the reader does not read it back";
}

}  // namespace

bool format_path_line(const std::string& key, const std::string& path, std::string* line,
                      std::string* error) {
  const PathKey* target = nullptr;
  for (const PathKey& k : kPathKeys) {
    if (key == k.key) target = &k;
  }
  // The reader itself decides: a candidate line counts only when it sets
  // this one path and nothing else.
  auto reads_back = [&](const std::string& candidate) {
    if (candidate.find('\n') != std::string::npos) return false;
    Config config;
    ConfigNotes notes;
    parse_config_text(candidate + "\n", &config, &notes);
    std::string others;
    for (const PathKey& k : kPathKeys) {
      if (&k != target) others += config.*k.path;
    }
    return config.*target->path == path && others.empty() && config.tilemap.empty() &&
           config.id_lines.empty() && notes.rejected.empty() && notes.dropped.empty();
  };
  if (target && !path.empty()) {
    for (const std::string& candidate : {key + "=" + path, key + "=\"" + path + "\""}) {
      if (reads_back(candidate)) {
        *line = candidate;
        return true;
      }
    }
  }
  // The message stays one line, whatever the path holds.
  *error = "the path '" + escape_control_bytes(path) +
           "' cannot be written as a configuration value (" + key + "=): " +
           (path.empty() ? std::string("it is empty") : unwritable_reason(path));
  return false;
}
