#include "plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PlanTest, FormatsRunsAndTheSummary) {
  MergeSummary summary;
  summary.records = 8;
  summary.replaced = 5;
  summary.data_bytes = 75;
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
  std::vector<IdLine> lines;  // line number, destination, source, count
  std::uint64_t records;
  std::vector<std::string> expected;
};

TEST(PlanTest, WarnsOfIdLinesThatChangeNothing) {
  const std::string beyond8 = "(at or beyond the end of the destination index, which has 8 records)";
  const WarningCase cases[] = {
      {"every id counts", {{5, 0, 0, 8}}, 8, {}},
      {"one id beyond the end", {{5, 7, 0, 2}}, 8,
       {"warning: c.cfg:5: changes nothing for destination id 8 " + beyond8}},
      {"a line wholly beyond the end", {{5, 100, 0, 3}}, 8,
       {"warning: c.cfg:5: changes nothing for destination ids 100-102 " + beyond8}},
      {"mapped by earlier lines", {{2, 3, 0, 1}, {3, 4, 0, 1}, {9, 2, 0, 4}}, 8,
       {"warning: c.cfg:9: changes nothing for destination id 3 (already mapped by line 2; the "
        "first mapping counts), destination id 4 (already mapped by line 3; the first mapping "
        "counts)"}},
      {"both reasons in one line", {{2, 3, 0, 1}, {4, 2, 0, 6}}, 4,
       {"warning: c.cfg:4: changes nothing for destination id 3 (already mapped by line 2; the "
        "first mapping counts), destination ids 4-7 (at or beyond the end of the destination "
        "index, which has 4 records)"}},
      {"a wrapping range", {{6, 65534, 0, 4}}, 8,
       {"warning: c.cfg:6: changes nothing for destination ids 65534-65535 " + beyond8}},
      {"an id beyond the end, twice: both lines say why", {{2, 9, 0, 1}, {3, 9, 1, 1}}, 8,
       {"warning: c.cfg:2: changes nothing for destination id 9 " + beyond8,
        "warning: c.cfg:3: changes nothing for destination id 9 " + beyond8}},
      {"an index longer than any id", {{1, 0, 0, 65536}}, 100000, {}},
      {"an empty destination index", {{1, 0, 0, 1}}, 0,
       {"warning: c.cfg:1: changes nothing for destination id 0 (at or beyond the end of the "
        "destination index, which has 0 records)"}},
  };
  for (const WarningCase& c : cases) {
    EXPECT_EQ(id_line_warnings("c.cfg", c.lines, c.records), c.expected) << c.name;
  }
}

TEST(PlanTest, WarnsOfIdsReadFromPartOfTheirText) {
  const std::vector<LooseNumber> numbers = {
      {7, "1O", 1, "", true},
      {8, "10x5", 5, "0x", false},
      {9, "1 0X5G", 5, "0X", true},
      {10, "7\r", 7, "", true},
  };
  EXPECT_EQ(loose_number_warnings("c.cfg", numbers),
            (std::vector<std::string>{
                "warning: c.cfg:7: '1O' read as id 1; the text after the number is ignored",
                "warning: c.cfg:8: '10x5' read as id 5; the text before \"0x\" is ignored",
                "warning: c.cfg:9: '1 0X5G' read as id 5; the text before \"0X\" and after the "
                "number is ignored",
                "warning: c.cfg:10: '7\\r' read as id 7; the text after the number is ignored",
            }));
}

}  // namespace
