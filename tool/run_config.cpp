#include "run_config.h"

#include <algorithm>
#include <memory>

#include "file_io.h"
#include "text_decoder.h"
#include "ustring/ustring.h"

namespace {

// How much of a file tells whether it reads as a configuration.
constexpr std::size_t kSniffBytes = 64 << 10;

// A control byte that text does not hold: not a blank or a line end.
bool is_binary_byte(unsigned char c) { return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

bool is_text(const std::string& bytes) {
  std::size_t binary = 0;
  for (const char c : bytes) binary += is_binary_byte(static_cast<unsigned char>(c)) ? 1 : 0;
  return binary * 20 <= bytes.size();
}

// Blanks before a comment's text: those the configuration reader strips,
// and a no-break space (C2 A0, or A0 alone) that an editor may put there.
std::size_t skip_blanks(const std::string& line, std::size_t at) {
  while (at < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[at]);
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0xA0) {
      ++at;
    } else if (c == 0xC2 && at + 1 < line.size() &&
               static_cast<unsigned char>(line[at + 1]) == 0xA0) {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "// idxmerge patch 1 ...", in any case and spacing.
bool is_format_line(const std::string& line) {
  std::size_t at = skip_blanks(line, 0);
  const std::size_t slashes = at;
  while (at < line.size() && line[at] == '/') ++at;
  if (at - slashes < 2) return false;
  at = skip_blanks(line, at);
  const std::string words = "idxmerge patch ";
  if (line.size() - at <= words.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (ascii_lower(line[at + i]) != words[i]) return false;
  }
  const char digit = line[at + words.size()];
  return digit >= '0' && digit <= '9';
}

// A line the configuration reader takes as a path line.
bool is_path_line(const std::string& line) {
  UString text = UString(line).removeComment().simplifyWhiteSpace();
  if (text.sectionCount("=") != 1) return false;
  const UString key = text.section("=", 0, 0).upper().stripWhiteSpace();
  return key == "SRCIDX" || key == "SRCMUL" || key == "DSTIDX" || key == "DSTMUL";
}

// Whether an id line maps some ids that an earlier line mapped first.
bool maps_ids_again(const Config& config) {
  for (const IdLine& line : config.id_lines) {
    if (line.mapped_first < line.count) return true;
  }
  return false;
}

// The id map again from its runs, for the little while a patch's source
// pair is chosen.
TileMap tilemap_of(const std::vector<MappedRun>& mapping) {
  TileMap tilemap;
  for (const MappedRun& run : mapping) {
    for (std::uint32_t k = 0; k < run.count; ++k) {
      tilemap.emplace_hint(tilemap.end(), static_cast<std::uint16_t>(run.destination + k),
                           static_cast<std::uint16_t>(run.source + k));
    }
  }
  return tilemap;
}

}  // namespace

std::vector<MappedRun> mapping_runs(const TileMap& tilemap) {
  std::vector<MappedRun> runs;
  for (const auto& entry : tilemap) {
    if (!runs.empty()) {
      MappedRun& last = runs.back();
      if (last.destination + std::uint64_t{last.count} == entry.first &&
          last.source + std::uint64_t{last.count} == entry.second) {
        ++last.count;
        continue;
      }
    }
    runs.push_back(MappedRun{entry.first, entry.second, 1});
  }
  return runs;
}

bool read_run_config(const std::string& path, const DestinationOperands* destination,
                     ConfigListener* listener, RunConfig* out, std::string* error) {
  *out = RunConfig();
  out->path = path;
  if (!parse_file_and_base(path, &out->config, &out->base, listener, error)) return false;
  if (destination) {
    out->config.didxfile = destination->index;
    out->config.dmulfile = destination->data;
  }
  out->mapping = mapping_runs(out->config.tilemap);
  return true;
}

void choose_run_source(RunConfig* config) {
  if (patch_file_places(config->path, config->base).empty()) return;
  choose_patch_source(config->path, config->base, tilemap_of(config->mapping), &config->config);
}

const BaseCheck& check_lines_and_keep_mapping(RunConfig* config) {
  config->lines =
      check_base_lines(config->path, config->base, config->config.tilemap, &config->base_sources);
  TileMap().swap(config->config.tilemap);
  if (!maps_ids_again(config->config)) std::vector<int>().swap(config->config.line_of_id);
  return config->lines;
}

std::vector<int> line_of_id_of(const RunConfig& config) {
  if (!config.config.line_of_id.empty()) return config.config.line_of_id;
  // Each kept id line maps all its ids first.
  std::vector<int> line_of_id(0x10000, 0);
  for (const IdLine& line : config.config.id_lines) {
    for (std::uint32_t k = 0; k < line.count; ++k) {
      line_of_id[(line.destination + k) & 0xFFFFu] = line.line_number;
    }
  }
  return line_of_id;
}

bool mapped_source(const RunConfig& config, std::uint64_t id, std::uint16_t* source) {
  const auto after = std::upper_bound(
      config.mapping.begin(), config.mapping.end(), id,
      [](std::uint64_t wanted, const MappedRun& run) { return wanted < run.destination; });
  if (after == config.mapping.begin()) return false;
  const MappedRun& run = *(after - 1);
  if (id >= run.destination + std::uint64_t{run.count}) return false;
  *source = static_cast<std::uint16_t>(run.source + (id - run.destination));
  return true;
}

bool reads_as_configuration(const std::string& path) {
  InputFile file;
  std::string ignored;
  if (!file.Open(path, &ignored)) return false;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kSniffBytes));
  std::string bytes(n, '\0');
  if (n == 0 || !file.ReadAt(0, &bytes[0], n, &ignored)) return false;
  // UTF-16 with a byte order mark is text once decoded; a piece cut inside
  // a character ends where it decodes.
  TextDecoder decoder;
  std::string text;
  if (!decoder.Feed(bytes.data(), bytes.size(), &text, &ignored)) return false;
  if (!is_text(text)) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line = line.substr(0, line.find('\0'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_format_line(line) || is_path_line(line)) return true;
    start = end + 1;
  }
  return false;
}
