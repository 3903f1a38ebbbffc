#include "config.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "console.h"
#include "file_io.h"
#include "nearest_name.h"
#include "text_decoder.h"
#include "ustring/ustring.h"
#include "win32_text.h"

namespace {

constexpr std::size_t kConfigReadBytes = 64 * 1024;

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

// The configuration being read: where its lines go.
struct Reader {
  Config* config;
  ConfigListener* listener;  // may be null
};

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
  Config* config = reader.config;
  if (config->line_of_id.empty()) config->line_of_id.assign(65536, 0);
  // emplace keeps an existing entry: the first mapping read counts.
  bool maps_an_id = false;
  std::uint16_t d = destination;
  for (std::uint32_t s = first; s <= last; ++s, ++d) {
    if (config->tilemap.emplace(d, static_cast<std::uint16_t>(s)).second) {
      config->line_of_id[d] = line_number;
      maps_an_id = true;
    }
  }
  const IdLine line{line_number, destination, first, static_cast<std::uint32_t>(last) - first + 1};
  // Only lines that map an id are kept: so at most one for each id.
  if (maps_an_id) config->id_lines.push_back(line);
  if (!reader.listener) return true;
  loose.insert(loose.end(), loose_destination.begin(), loose_destination.end());
  for (const LooseNumber& number : loose) reader.listener->Loose(number);
  if (!maps_an_id) reader.listener->MappedBefore(line, *config);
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

void parse_line(const std::string& raw, int line_number, const Reader& reader) {
  // The line's text is what precedes its first NUL. It becomes the
  // program's text here, so that its paths and the messages that quote it
  // are in one encoding with the rest (UTF-8 on Windows).
  const UString line(program_text(raw.substr(0, raw.find('\0'))));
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

void parse_config_text(const std::string& text, Config* config, ConfigListener* listener) {
  LineSplitter lines(Reader{config, listener}, std::string::npos);
  std::string ignored;
  lines.Feed(text.data(), text.size(), &ignored);
  lines.Finish(&ignored);
}

bool parse_file(const std::string& path, Config* config, ConfigListener* listener,
                std::string* error) {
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
  TextDecoder decoder;
  // The decoder knows of the first line before the splitter hands it on.
  bool told_unmarked_utf16 = false;
  auto tell_unmarked_utf16 = [&] {
    if (told_unmarked_utf16 || !listener || !decoder.LooksLikeUnmarkedUtf16()) return;
    told_unmarked_utf16 = true;
    listener->LooksLikeUnmarkedUtf16();
  };
  LineSplitter lines(Reader{config, listener}, kMaxConfigLineBytes);
  std::unique_ptr<char[]> buffer(new char[kConfigReadBytes]);
  std::string text;
  for (;;) {
    std::size_t got = 0;
    if (!file.Read(buffer.get(), kConfigReadBytes, &got, &reason)) {
      *error = "cannot read configuration " + reason;
      return false;
    }
    if (got == 0) break;
    text.clear();
    if (!decoder.Feed(buffer.get(), got, &text, &reason)) return fail(": ");
    tell_unmarked_utf16();
    if (!lines.Feed(text.data(), text.size(), &reason)) return fail(":");
  }
  text.clear();
  if (!decoder.Finish(&text, &reason)) return fail(": ");
  tell_unmarked_utf16();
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
