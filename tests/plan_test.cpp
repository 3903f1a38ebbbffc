#include "plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each run becomes one line, while the totals come from the summary's own fields and not from
// adding up the runs: the runs here hold 36 bytes, the summary says 75. An empty summary still
// prints its totals line.
TEST(PlanTest, FormatsRunsAndTheSummary) {
  MergeSummary summary;
  summary.records = 8;
  summary.replaced = 5;
  summary.data_bytes = 75;
  // A run holds its first destination id, first source id, count and bytes. {4, 1, 3, 27} ends at
  // 4 + 3 - 1 = 6 and 1 + 3 - 1 = 3, hence "4-6 with source 1-3"; a count of 1 drops both the
  // range and the record count.
  summary.runs = {{1, 0, 1, 9}, {4, 1, 3, 27}, {65535, 7, 1, 0}};
  EXPECT_EQ(format_plan(summary),
            "replace 1 with source 0 (9 bytes)\n"
            "replace 4-6 with source 1-3 (3 records, 27 bytes)\n"
            "replace 65535 with source 7 (0 bytes)\n"
            "8 records, 5 replaced, 75 bytes of data\n");
  EXPECT_EQ(format_plan(MergeSummary()), "0 records, 0 replaced, 0 bytes of data\n");
}

struct WarningCase {
  const char* name;
  std::string text;  // id lines, from line 1
  std::uint64_t records;
  std::vector<std::string> expected;
};

// The warnings of the id lines a configuration keeps, for a destination
// index of `records` records.
std::vector<std::string> idle_warnings(const std::string& text, std::uint64_t records) {
  Config config;
  parse_config_text(text, &config);
  std::vector<std::string> warnings;
  for (const IdLine& line : config.id_lines) {
    if (changes_nothing_for_some_id(line, records)) {
      warnings.push_back(idle_id_line_warning("c.cfg", line, config.line_of_id, records));
    }
  }
  return warnings;
}

TEST(PlanTest, WarnsOfIdLinesThatChangeNothing) {
  const std::string beyond8 = "(at or beyond the end of the destination index, which has 8 records)";
  const WarningCase cases[] = {
      {"every id counts", "0-7 = 0\n", 8, {}},
      {"one id beyond the end", "0-1 = 7\n", 8,
       {"c.cfg:1: changes nothing for destination id 8 " + beyond8}},
      {"a line wholly beyond the end", "0-2 = 100\n", 8,
       {"c.cfg:1: changes nothing for destination ids 100-102 " + beyond8}},
      {"mapped by earlier lines", "0 = 3\n0 = 4\n0-3 = 2\n", 8,
       {"c.cfg:3: changes nothing for destination id 3 (already mapped by line 1; the "
        "first mapping counts), destination id 4 (already mapped by line 2; the first mapping "
        "counts)"}},
      {"both reasons in one line", "0 = 3\n0-5 = 2\n", 4,
       {"c.cfg:2: changes nothing for destination id 3 (already mapped by line 1; the first "
        "mapping counts), destination ids 4-7 (at or beyond the end of the destination index, "
        "which has 4 records)"}},
      {"both reasons, inside the index", "0 = 3\n0-5 = 2\n", 6,
       {"c.cfg:2: changes nothing for destination id 3 (already mapped by line 1; the first "
        "mapping counts), destination ids 6-7 (at or beyond the end of the destination index, "
        "which has 6 records)"}},
      {"a wrapping range", "0-3 = 65534\n", 8,
       {"c.cfg:1: changes nothing for destination ids 65534-65535 " + beyond8}},
      // Beyond the end is the reason, whichever line mapped the id first.
      {"an id beyond the end, mapped before", "0 = 9\n0-1 = 8\n", 8,
       {"c.cfg:1: changes nothing for destination id 9 " + beyond8,
        "c.cfg:2: changes nothing for destination ids 8-9 " + beyond8}},
      {"an index longer than any id", "0-65535 = 0\n", 100000, {}},
      {"an index of every id", "0-65535 = 1\n", 65536, {}},
      {"an empty destination index", "0 = 0\n", 0,
       {"c.cfg:1: changes nothing for destination id 0 (at or beyond the end of the "
        "destination index, which has 0 records)"}},
  };
  for (const WarningCase& c : cases) {
    EXPECT_EQ(idle_warnings(c.text, c.records), c.expected) << c.name;
  }
}

// A loose number carries its line, the text as written, the id read from it, the prefix the
// reading started at (empty if none) and whether text follows the number. In "10x5" the reading
// starts at "0x" and gives 5, so the leading 1 is lost.
TEST(PlanTest, WarnsOfIdsReadFromPartOfTheirText) {
  const std::vector<LooseNumber> numbers = {
      {7, "1O", 1, "", true},
      {8, "10x5", 5, "0x", false},
      {9, "1 0X5G", 5, "0X", true},
      {10, "7\r", 7, "", true},
  };
  // The prefix is quoted in the case the user typed, and the CR is shown escaped.
  EXPECT_EQ(loose_number_warnings("c.cfg", numbers),
            (std::vector<std::string>{
                "c.cfg:7: '1O' read as id 1; the text after the number is ignored",
                "c.cfg:8: '10x5' read as id 5; the text before \"0x\" is ignored",
                "c.cfg:9: '1 0X5G' read as id 5; the text before \"0X\" and after the "
                "number is ignored",
                "c.cfg:10: '7\\r' read as id 7; the text after the number is ignored",
            }));
}

TEST(PlanTest, WarnsOfLinesAllOfWhoseIdsWereMappedBefore) {
  std::vector<int> line_of_id(65536, 0);
  line_of_id[3] = 2;
  line_of_id[4] = 2;
  line_of_id[5] = 7;
  line_of_id[65535] = 1;
  line_of_id[0] = 1;
  EXPECT_EQ(mapped_before_warning("c.cfg", IdLine{9, 4, 0, 1, 0}, line_of_id),
            "c.cfg:9: changes nothing for destination id 4 (already mapped by line 2; the first "
            "mapping counts)");
  EXPECT_EQ(mapped_before_warning("c.cfg", IdLine{9, 3, 0, 3, 0}, line_of_id),
            "c.cfg:9: changes nothing for destination ids 3-4 (already mapped by line 2; the "
            "first mapping counts), destination id 5 (already mapped by line 7; the first "
            "mapping counts)");
  EXPECT_EQ(mapped_before_warning("c.cfg", IdLine{8, 65535, 0, 2, 0}, line_of_id),
            "c.cfg:8: changes nothing for destination id 65535 (already mapped by line 1; the "
            "first mapping counts), destination id 0 (already mapped by line 1; the first "
            "mapping counts)");
}

// The message is built along with the table, so a row can come from any of the three functions
// under test and the loop only compares strings.
struct LineMessageCase {
  std::string message;
  std::string expected;
};

// The user's text is shown as written, with its control bytes escaped, so
// that a CR or an escape sequence cannot rewrite the terminal; of a long
// line (a data file named as the configuration) only the start, and its
// length.
TEST(PlanTest, LineMessagesShowTheTextEscaped) {
  // The longest text that is still shown whole; one byte more and it is cut.
  const std::string x80(80, 'x');
  // Counted before it is escaped: 80 bytes, shown as 86.
  const std::string data_file = "\x01\x02" + std::string(3712343, '\xFF');
  // A tab and bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable, while
  // CR, ESC and DEL become escapes. x80 + "y = 1" has 80 + 5 = 85 bytes and loses the last five. A
  // loose number is cut at 80 bytes too, its 1 and 79 x, but gets "..." without the length.
  const LineMessageCase cases[] = {
      {rejected_line_message("c.cfg", {4, "12-10 = 100", "range ends below its start"}),
       "c.cfg:4: range ends below its start; line ignored: 12-10 = 100"},
      {rejected_line_message("c.cfg", {5, "x\r = 1", "source id \"x\r\" is not a number"}),
       "c.cfg:5: source id \"x\\r\" is not a number; line ignored: x\\r = 1"},
      {rejected_line_message("c.cfg", {6, "\x1b[2J0xZZ\t= 1\x7f", "r"}),
       "c.cfg:6: r; line ignored: \\x1B[2J0xZZ\t= 1\\x7F"},
      {rejected_line_message("c.cfg", {7, "caf\xC3\xA9 = 1", "r"}),
       "c.cfg:7: r; line ignored: caf\xC3\xA9 = 1"},
      {dropped_line_warning("c.cfg", {3, "2 3", 0}),
       "c.cfg:3: no \"=\" in the line: it is neither a path line (KEY=path) nor an id line "
       "(S = D); line ignored: 2 3"},
      {dropped_line_warning("c.cfg", {8, "4 == 5\x01", 2}),
       "c.cfg:8: 2 \"=\" in the line: it is neither a path line (KEY=path) nor an id line "
       "(S = D); line ignored: 4 == 5\\x01"},
      {loose_number_warning("c.cfg", {2, "0x0x1", 1, "0x", false}),
       "c.cfg:2: '0x0x1' read as id 1; the text before \"0x\" is ignored"},
      {dropped_line_warning("c.cfg", {1, data_file, 0}),
       "c.cfg:1: no \"=\" in the line: it is neither a path line (KEY=path) nor an id line "
       "(S = D); line ignored: \\x01\\x02" + std::string(78, '\xFF') +
           "... (a line of 3,712,345 bytes)"},
      {dropped_line_warning("c.cfg", {2, x80, 0}),
       "c.cfg:2: no \"=\" in the line: it is neither a path line (KEY=path) nor an id line "
       "(S = D); line ignored: " + x80},
      {rejected_line_message("c.cfg", {3, x80 + "y = 1", "r"}),
       "c.cfg:3: r; line ignored: " + x80 + "... (a line of 85 bytes)"},
      {loose_number_warning("c.cfg", {4, "1" + x80, 1, "", true}),
       "c.cfg:4: '1" + std::string(79, 'x') + "...' read as id 1; the text after the number is "
       "ignored"},
  };
  for (const LineMessageCase& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(PlanTest, GroupsDigitsInThrees) {
  // 999 and 1000 stand on either side of the first comma. The last value is the largest of 64 bits
  // and needs its u suffix, as no signed type of that width holds it.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},         {7, "7"},           {999, "999"},
      {1000, "1,000"},  {155512, "155,512"}, {1234567, "1,234,567"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(group_digits(c.first), c.second) << c.first;
}

}  // namespace
