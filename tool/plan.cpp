/*
 * Turns the results of parsing and merging into text for the user and returns it as strings,
 * printing nothing itself. The plan is built from the replaced runs of a merge summary. For id
 * lines without effect, a quick test tells whether some id is idle, and a slower walk over the ids
 * then groups the idle ones by reason and words the message. The other messages quote a
 * configuration line or number, shortened where it is long.
 */
#include "plan.h"

#include <cstdint>

#include "console.h"

namespace {

// The range is inclusive: first 4 and count 3 give "4-6", while a count of 1 gives just "4".
std::string id_range(std::uint64_t first, std::uint64_t count) {
  std::string text = std::to_string(first);
  if (count > 1) text += "-" + std::to_string(first + count - 1);
  return text;
}

// Destination ids of one line, in the line's order, that share one reason.
struct IdleGroup {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  // Zero can serve as the mark for "beyond the end" only as long as no real line has the number 0.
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

// A configuration line as a message quotes it; a long one by its start
// and its length: "SRCIDX=... (a line of 3,712,345 bytes)".
std::string quoted_line(const std::string& text) {
  std::string quoted = quote_start(text);
  if (text.size() > kQuotedBytes) quoted += " (a line of " + group_digits(text.size()) + " bytes)";
  return quoted;
}

}  // namespace

std::string format_plan(const MergeSummary& summary, const std::vector<std::string>& pair_names) {
  std::string plan;
  for (const ReplacedRun& run : summary.runs) {
    plan += "replace " + id_range(run.first_destination, run.count) + " with source " +
            id_range(run.first_source, run.count);
    // An index without a name is left out of the text, so the default empty list gives a plan that
    // names no pairs.
    if (run.pair < pair_names.size()) plan += " of " + pair_names[run.pair];
    plan += " (";
    if (run.count > 1) plan += std::to_string(run.count) + " records, ";
    plan += std::to_string(run.bytes) + " bytes)\n";
  }
  plan += std::to_string(summary.records) + " records, " + std::to_string(summary.replaced) +
          " replaced, " + std::to_string(summary.data_bytes) + " bytes of data\n";
  return plan;
}

namespace {

// Ids of one line that share a reason, grouped into runs.
void add_idle(std::vector<IdleGroup>* idle, std::uint32_t id, int reason) {
  // An id extends the last group only if it has the same reason and follows directly. For a range
  // that wraps, 0 after 65535 starts a new group, since first + count is then 65536, so no group
  // ever runs across the wrap.
  if (!idle->empty() && idle->back().mapped_by == reason &&
      idle->back().first + idle->back().count == id) {
    ++idle->back().count;
  } else {
    idle->push_back(IdleGroup{id, 1, reason});
  }
}

std::string idle_line_warning(const std::string& config_path, int line_number,
                              const std::vector<IdleGroup>& idle,
                              std::uint64_t destination_records) {
  std::string text = config_path + ":" + std::to_string(line_number) + ": changes nothing for ";
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i > 0) text += ", ";
    text += describe(idle[i], destination_records);
  }
  return text;
}

}  // namespace

bool changes_nothing_for_some_id(const IdLine& line, std::uint64_t destination_records) {
  // Fewer ids mapped first than the line has means that an earlier line took at least one of them.
  // This and the sum below replace a walk over the ids.
  if (line.mapped_first < line.count) return true;
  // A range that wraps reaches 65535, beyond the end of any shorter index.
  const std::uint64_t end = std::uint64_t{line.destination} + line.count;
  // Destination 10 with count 3 ends at 13, so an index of 12 records lacks id 12. Destination
  // 65534 with count 4 ends at 65538 and covers 65534, 65535, 0 and 1; it has an idle id unless
  // the index holds all 65536.
  return end > 65536 ? destination_records < 65536 : end > destination_records;
}

std::string idle_id_line_warning(const std::string& config_path, const IdLine& line,
                                 const std::vector<int>& line_of_id,
                                 std::uint64_t destination_records) {
  std::vector<IdleGroup> idle;
  for (std::uint32_t k = 0; k < line.count; ++k) {
    // The mask wraps ids past 65535 round to 0, in step with the test in
    // changes_nothing_for_some_id.
    const std::uint32_t id = (line.destination + k) & 0xFFFFu;
    // The end of the index is tested first, so an id that is both beyond it and mapped earlier is
    // reported as beyond it. line_of_id needs an entry for each id that gets past this test.
    if (id >= destination_records) {
      add_idle(&idle, id, 0);
    } else if (line_of_id[id] != line.line_number) {
      add_idle(&idle, id, line_of_id[id]);
    }
  }
  return idle_line_warning(config_path, line.line_number, idle, destination_records);
}

std::string mapped_before_warning(const std::string& config_path, const IdLine& line,
                                  const std::vector<int>& line_of_id) {
  // No 16-bit id reaches UINT64_MAX, so the "beyond the end" reason cannot arise and this number
  // never shows up in the text.
  return idle_id_line_warning(config_path, line, line_of_id, UINT64_MAX);
}

std::string loose_number_warning(const std::string& config_path, const LooseNumber& n) {
  std::string ignored;
  // At least one of the two parts must apply, or the sentence would have nothing to name as
  // ignored.
  if (!n.dropped_marker.empty()) ignored = "before \"" + n.dropped_marker + "\"";
  if (n.ignores_after) ignored += std::string(ignored.empty() ? "" : " and ") + "after the number";
  return config_path + ":" + std::to_string(n.line_number) + ": '" +
         quote_start(n.text) + "' read as id " + std::to_string(n.value) +
         "; the text " + ignored + " is ignored";
}

std::vector<std::string> loose_number_warnings(const std::string& config_path,
                                               const std::vector<LooseNumber>& numbers) {
  std::vector<std::string> warnings;
  for (const LooseNumber& n : numbers) warnings.push_back(loose_number_warning(config_path, n));
  return warnings;
}

std::string rejected_line_message(const std::string& config_path, const RejectedLine& line) {
  return config_path + ":" + std::to_string(line.line_number) + ": " +
         escape_control_bytes(line.reason) + "; line ignored: " + quoted_line(line.text);
}

std::string dropped_line_warning(const std::string& config_path, const DroppedLine& line) {
  const std::string count = line.equals_signs == 0
                                ? std::string("no \"=\"")
                                : std::to_string(line.equals_signs) + " \"=\"";
  return config_path + ":" + std::to_string(line.line_number) + ": " + count +
         " in the line: it is neither a path line (KEY=path) nor an id line (S = D); line "
         "ignored: " + quoted_line(line.text);
}

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, so the positions still to come are not shifted: 3712345 becomes
  // 3712,345 and then 3,712,345. Stopping at i <= 3 avoids a leading comma and keeps the unsigned
  // i from going below zero.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}
