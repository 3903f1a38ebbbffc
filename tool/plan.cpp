#include "plan.h"

namespace {

std::string id_range(std::uint64_t first, std::uint64_t count) {
  std::string text = std::to_string(first);
  if (count > 1) text += "-" + std::to_string(first + count - 1);
  return text;
}

// Destination ids of one line, in the line's order, that share one reason.
struct IdleGroup {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  int mapped_by = 0;  // the earlier line; 0: beyond the end of the index
};

std::string describe(const IdleGroup& g, std::uint64_t destination_records) {
  std::string text = (g.count == 1 ? "destination id " : "destination ids ") +
                     id_range(g.first, g.count) + " (";
  if (g.mapped_by == 0) {
    text += "at or beyond the end of the destination index, which has " +
            std::to_string(destination_records) + " records)";
  } else {
    text += "already mapped by line " + std::to_string(g.mapped_by) +
            "; the first mapping counts)";
  }
  return text;
}

// The text with its control characters escaped, so that a stray CR cannot
// overwrite the message on a terminal.
std::string shown(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 && c != '\t') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string format_plan(const MergeSummary& summary) {
  std::string plan;
  for (const ReplacedRun& run : summary.runs) {
    plan += "replace " + id_range(run.first_destination, run.count) + " with source " +
            id_range(run.first_source, run.count) + " (";
    if (run.count > 1) plan += std::to_string(run.count) + " records, ";
    plan += std::to_string(run.bytes) + " bytes)\n";
  }
  plan += std::to_string(summary.records) + " records, " + std::to_string(summary.replaced) +
          " replaced, " + std::to_string(summary.data_bytes) + " bytes of data\n";
  return plan;
}

std::vector<std::string> id_line_warnings(const std::string& config_path,
                                          const std::vector<IdLine>& id_lines,
                                          std::uint64_t destination_records) {
  std::vector<std::string> warnings;
  std::vector<int> mapped_by(65536, 0);  // destination id -> the line that counts
  for (const IdLine& line : id_lines) {
    std::vector<IdleGroup> idle;
    for (std::uint32_t k = 0; k < line.count; ++k) {
      const std::uint32_t id = (line.destination + k) & 0xFFFFu;
      int reason = 0;
      if (id < destination_records) {
        if (mapped_by[id] == 0) {
          mapped_by[id] = line.line_number;
          continue;
        }
        reason = mapped_by[id];
      }
      if (!idle.empty() && idle.back().mapped_by == reason &&
          idle.back().first + idle.back().count == id) {
        ++idle.back().count;
      } else {
        idle.push_back(IdleGroup{id, 1, reason});
      }
    }
    if (idle.empty()) continue;
    std::string text = "warning: " + config_path + ":" + std::to_string(line.line_number) +
                       ": changes nothing for ";
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (i > 0) text += ", ";
      text += describe(idle[i], destination_records);
    }
    warnings.push_back(text);
  }
  return warnings;
}

std::vector<std::string> loose_number_warnings(const std::string& config_path,
                                               const std::vector<LooseNumber>& numbers) {
  std::vector<std::string> warnings;
  for (const LooseNumber& n : numbers) {
    std::string ignored;
    if (!n.dropped_marker.empty()) ignored = "before \"" + n.dropped_marker + "\"";
    if (n.ignores_after) ignored += std::string(ignored.empty() ? "" : " and ") + "after the number";
    warnings.push_back("warning: " + config_path + ":" + std::to_string(n.line_number) + ": '" +
                       shown(n.text) + "' read as id " + std::to_string(n.value) + "; the text " +
                       ignored + " is ignored");
  }
  return warnings;
}
