// What a configuration does to the destination pair, told to the user: the
// plan of a merge, and the messages about its lines: rejected lines, lines
// that count for nothing, id lines that change nothing or whose numbers were
// read from part of their text. The messages come without "warning: ",
// which the caller adds where they are warnings (see findings.h); the
// user's text in them has its control bytes escaped.

#ifndef IDXMERGE_TOOL_PLAN_H_
#define IDXMERGE_TOOL_PLAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "merge.h"

// One line per run of replaced records, in destination order, then a
// summary, each ended by "\n":
//
//   replace 1 with source 0 (9 bytes)
//   replace 4-6 with source 1-3 (3 records, 27 bytes)
//   8 records, 4 replaced, 75 bytes of data
//
// With `pair_names` (a run of several source pairs), each line names the
// pair's: "replace 4-6 with source 1-3 of b/patch.cfg (3 records, 27 bytes)".
std::string format_plan(const MergeSummary& summary,
                        const std::vector<std::string>& pair_names = {});

// True when some destination id of `line`, an id line kept in
// Config::id_lines, changes nothing: it lies at or beyond the end of a
// destination index of `destination_records` records, or an earlier line
// mapped it first. As quick for a line of 65,536 ids as for one.
bool changes_nothing_for_some_id(const IdLine& line, std::uint64_t destination_records);

// For such a line, one message "CONFIG:LINE: changes nothing for ..." that
// names those ids and why (`line_of_id` is Config::line_of_id).
std::string idle_id_line_warning(const std::string& config_path, const IdLine& line,
                                 const std::vector<int>& line_of_id,
                                 std::uint64_t destination_records);

// The same message for a line all of whose destination ids earlier lines
// mapped, as `line_of_id` (destination id -> line) says, whatever the size
// of the destination index.
std::string mapped_before_warning(const std::string& config_path, const IdLine& line,
                                  const std::vector<int>& line_of_id);

// For an id read from part of its text,
//   CONFIG:LINE: '1O' read as id 1; the text after the number is ignored
// or, where a "0x" inside the text dropped what stood before it,
//   CONFIG:LINE: '10x5' read as id 5; the text before "0x" is ignored
// (both parts when both apply).
std::string loose_number_warning(const std::string& config_path, const LooseNumber& number);
std::vector<std::string> loose_number_warnings(const std::string& config_path,
                                               const std::vector<LooseNumber>& numbers);

//   CONFIG:LINE: range ends below its start; line ignored: 12-10 = 100
std::string rejected_line_message(const std::string& config_path, const RejectedLine& line);

//   CONFIG:LINE: no "=" in the line: it is neither a path line (KEY=path)
//   nor an id line (S = D); line ignored: 2 3
std::string dropped_line_warning(const std::string& config_path, const DroppedLine& line);

// 155512 as "155,512".
std::string group_digits(std::uint64_t n);

#endif  // IDXMERGE_TOOL_PLAN_H_
