// What a configuration does to the destination pair, told to the user: the
// plan of a merge, and warnings for the id lines that change nothing or
// whose numbers were read from part of their text.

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
std::string format_plan(const MergeSummary& summary);

// For each accepted id line some of whose destination ids change nothing,
// one message "warning: CONFIG:LINE: changes nothing for ..." that names
// those ids and why: they lie at or beyond the end of a destination index
// of `destination_records` records, or an earlier line mapped them first.
std::vector<std::string> id_line_warnings(const std::string& config_path,
                                          const std::vector<IdLine>& id_lines,
                                          std::uint64_t destination_records);

// For each id read from part of its text, one message
//   warning: CONFIG:LINE: '1O' read as id 1; the text after the number is ignored
// or, where a "0x" inside the text dropped what stood before it,
//   warning: CONFIG:LINE: '10x5' read as id 5; the text before "0x" is ignored
// (both parts when both apply). Control characters of the text are shown
// escaped ("\r").
std::vector<std::string> loose_number_warnings(const std::string& config_path,
                                               const std::vector<LooseNumber>& numbers);

#endif  // IDXMERGE_TOOL_PLAN_H_
