#include "config.h"

#include <cstdint>

#include "file_io.h"
#include "ustring/ustring.h"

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

bool convert_id(UString text, std::uint16_t* id) {
  bool ok = false;
  *id = text.stripWhiteSpace().toUShort(&ok, -1);
  return ok;
}

// Adds the entries of one id line; returns the reason when it is rejected.
bool add_id_line(UString key, UString value, TileMap* tilemap, std::string* reason) {
  std::uint16_t destination = 0;
  if (!convert_id(value, &destination)) {
    *reason = "destination id \"" + value.stripWhiteSpace() + "\" is not a number from 0 to 65535";
    return false;
  }
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  if (key.sectionCount("-") == 1) {
    const UString first_text = key.section("-", 0, 0);
    const UString last_text = key.section("-", 1, -1);
    if (!convert_id(first_text, &first)) {
      *reason = "range start \"" + first_text.stripWhiteSpace() + "\" is not a number from 0 to 65535";
      return false;
    }
    if (!convert_id(last_text, &last)) {
      *reason = "range end \"" + last_text.stripWhiteSpace() + "\" is not a number from 0 to 65535";
      return false;
    }
    if (last < first) {
      *reason = "range ends below its start";
      return false;
    }
  } else {
    if (!convert_id(key, &first)) {
      *reason = "source id \"" + key.stripWhiteSpace() + "\" is not a number from 0 to 65535";
      return false;
    }
    last = first;
  }
  // emplace keeps an existing entry: the first mapping read counts.
  std::uint16_t d = destination;
  for (std::uint32_t s = first; s <= last; ++s, ++d) {
    tilemap->emplace(d, static_cast<std::uint16_t>(s));
  }
  return true;
}

void parse_line(const std::string& raw, int line_number, Config* config) {
  // The line's text is what precedes its first NUL.
  const UString line(raw.substr(0, raw.find('\0')));
  UString cleaned = line.removeComment().simplifyWhiteSpace();
  if (cleaned.empty() || cleaned.sectionCount("=") != 1) return;

  const UString key = cleaned.section("=", 0, 0).upper().stripWhiteSpace();
  const UString value = cleaned.section("=", 1, -1);
  for (const PathKey& k : kPathKeys) {
    if (UString(key) == k.key) {
      config->*k.path = value;
      return;
    }
  }
  std::string reason;
  if (!add_id_line(key, value, &config->tilemap, &reason)) {
    config->rejected.push_back(RejectedLine{line_number, std::string(line), reason});
  }
}

}  // namespace

void parse_config_text(const std::string& text, Config* config) {
  std::string::size_type start = 0;
  int line_number = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    const bool has_line_end = end != std::string::npos;
    if (!has_line_end) end = text.size();
    std::string::size_type text_end = end;
    if (has_line_end && text_end > start && text[text_end - 1] == '\r') --text_end;
    parse_line(text.substr(start, text_end - start), ++line_number, config);
    start = end + 1;
  }
}

bool parse_file(std::string path, Config* config, std::string* error) {
  std::string text;
  if (!read_whole_file(path, &text, error)) return false;
  parse_config_text(text, config);
  return true;
}
