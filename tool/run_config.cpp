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
  if (!parse_file(path, &out->config, listener, error) || !read_base(path, &out->base, error)) {
    return false;
  }
  if (destination) {
    use_destination_operands(path, out->base, destination->index, destination->data,
                             &out->config);
  }
  out->mapping = mapping_runs(out->config.tilemap);
  return true;
}

const BaseCheck& check_lines_and_keep_mapping(RunConfig* config) {
  config->lines =
      check_base_lines(config->path, config->base, config->config.tilemap, &config->base_sources);
  TileMap().swap(config->config.tilemap);
  std::vector<int>().swap(config->config.line_of_id);
  return config->lines;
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
