#include "run_config.h"

#include <algorithm>
#include <memory>

#include "file_io.h"
#include "text_decoder.h"
#include "ustring/ustring.h"

namespace {

// A line the configuration reader takes as a path line.
bool is_path_line(const std::string& line) {
  UString text = UString(line).removeComment().simplifyWhiteSpace();
  if (text.sectionCount("=") != 1) return false;
  const UString key = text.section("=", 0, 0).upper().stripWhiteSpace();
  return key == "SRCIDX" || key == "SRCMUL" || key == "DSTIDX" || key == "DSTMUL";
}

// Watches the lines as the configuration reader splits them for one that
// only a configuration holds.
class ConfigurationLineFinder : public LineWatcher {
 public:
  bool Line(int, const std::string& text) override {
    found_ = found_ || is_patch_line(text) || is_path_line(text);
    return false;
  }
  bool found() const { return found_; }

 private:
  bool found_ = false;
};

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
  if (!is_regular_file(path)) return false;
  InputFile file;
  std::string ignored;
  if (!file.Open(path, &ignored)) return false;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kTextSampleBytes));
  std::string bytes(n, '\0');
  if (n == 0 || !file.ReadAt(0, &bytes[0], n, &ignored)) return false;
  // UTF-16 with a byte order mark is text once decoded; a piece cut inside
  // a character ends where it decodes.
  TextDecoder decoder;
  std::string text;
  if (!decoder.Feed(bytes.data(), bytes.size(), &text, &ignored)) return false;
  // A short pair is judged too: an index of a few records is not text.
  if (judge_text_start(text, std::max(n, kLeastJudgedBytes)).kind != TextStart::kText) {
    return false;
  }
  ConfigurationLineFinder finder;
  Config lines;
  parse_config_text(text, &lines, nullptr, &finder);
  return finder.found();
}
