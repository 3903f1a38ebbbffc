#include "config.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plan.h"
#include "test_util.h"
#include "text_decoder.h"
#include "win32_text.h"

namespace {

using Entries = std::vector<std::pair<int, int>>;  // destination, source

// A configuration with all that the reader told of its lines.
struct Read : Config, ConfigNotes {};

Read parse(const std::string& text) {
  Read read;
  parse_config_text(text, &read, &read);
  return read;
}

bool parse_file(const std::string& path, Read* read, std::string* error) {
  return parse_file(path, read, read, error);
}

// All bytes of a string literal, NULs included.
template <std::size_t N>
std::string literal(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

Entries entries(const Config& config) {
  Entries e;
  for (const auto& entry : config.tilemap) e.emplace_back(entry.first, entry.second);
  return e;
}

struct MapCase {
  std::string text;
  Entries expected;
  std::size_t rejected;
};

TEST(ConfigTest, IdLines) {
  const MapCase cases[] = {
      {"5 = 7", {{7, 5}}, 0},
      {"5=7", {{7, 5}}, 0},
      {"  5   =   7  ", {{7, 5}}, 0},
      {"\t5\t=\t7", {{7, 5}}, 0},
      {"10-12 = 100", {{100, 10}, {101, 11}, {102, 12}}, 0},
      {"10 - 12 = 100", {{100, 10}, {101, 11}, {102, 12}}, 0},
      {"7-7 = 3", {{3, 7}}, 0},
      {"12-10 = 100", {}, 1},
      {"65534-65535 = 0\n3 = 9", {{0, 65534}, {1, 65535}, {9, 3}}, 0},
      {"1-3 = 65535", {{0, 2}, {1, 3}, {65535, 1}}, 0},
      {"5 = 7\n6 = 7", {{7, 5}}, 0},          // the first mapping counts
      {"0-2 = 10\n9 = 11", {{10, 0}, {11, 1}, {12, 2}}, 0},
      {"0x10 = 0x20", {{32, 16}}, 0},
      {"0X10 = 0X20", {{32, 16}}, 0},
      {"0x1f = 1", {{1, 31}}, 0},             // upper-cased key still reads as hex
      {"0x0-0x2 = 0xFFFF", {{0, 1}, {1, 2}, {65535, 0}}, 0},
      {"a = 3", {}, 1},
      {"5 = b", {}, 1},
      {"-5 = 3", {}, 1},
      {"5- = 3", {}, 1},
      {"1-2-3 = 4", {{4, 1}}, 0},             // two dashes: one id, read up to the "-"
      {"65536 = 1", {}, 1},
      {"1 = 65536", {}, 1},
      {"5 =", {}, 1},
      {"= 5", {}, 1},
      {"SRC IDX = 5", {}, 1},                 // looks like a key, reads as an id line
      {"SRCIDX2=5", {}, 1},
      {"x", {}, 0},
      {"a=b=c", {}, 0},
      {"// 5 = 7", {}, 0},
      {"5 = 7 // 8 = 9", {{7, 5}}, 0},
      {"", {}, 0},
      {"   \t  ", {}, 0},
      {"5 = 7\n", {{7, 5}}, 0},
      {"5 = 7\r\n6 = 8\r\n", {{7, 5}, {8, 6}}, 0},
      {"5 = 7\r", {{7, 5}}, 0},               // a lone CR is trailing text after the number
      {std::string("5 = 7\0junk=1\n6=8", 16), {{7, 5}, {8, 6}}, 0},  // text ends at a NUL
      {"12abc = 4", {{4, 12}}, 0},            // trailing text after a number is ignored
      {"+3 = 4", {{4, 3}}, 0},
  };
  for (const MapCase& c : cases) {
    const Read config = parse(c.text);
    EXPECT_EQ(entries(config), c.expected) << "config: \"" << c.text << "\"";
    EXPECT_EQ(config.rejected.size(), c.rejected) << "config: \"" << c.text << "\"";
  }
}

// The first mapping of each id counts, and each line's account of its ids
// (kept with the ids it mapped first, or told as mapping none) is what a
// map filled id by id makes of it: for ranges of any length that overlap,
// repeat and wrap from 65535 to 0.
TEST(ConfigTest, TheFirstMappingCountsHoweverLinesOverlap) {
  std::mt19937 rng(38);
  for (int round = 0; round < 20; ++round) {
    std::string text;
    TileMap tilemap;
    std::vector<int> line_of_id(65536, 0);
    std::vector<IdLine> kept;
    std::vector<int> mapped_before;
    for (int line = 1; line <= 300; ++line) {
      const std::uint32_t first = rng() % 65536;
      const std::uint32_t longest = rng() % 10 == 0 ? 65536 : 40;
      const std::uint32_t last = std::min<std::uint32_t>(65535, first + rng() % longest);
      // Destinations near a few places, so that lines meet.
      const std::uint16_t destination =
          static_cast<std::uint16_t>((rng() % 4) * 16384 + rng() % 64 - 32);
      text += std::to_string(first) + "-" + std::to_string(last) + " = " +
              std::to_string(destination) + "\n";
      std::uint32_t mapped = 0;
      for (std::uint32_t id = first; id <= last; ++id) {
        const std::uint16_t d = static_cast<std::uint16_t>(destination + (id - first));
        if (tilemap.emplace(d, static_cast<std::uint16_t>(id)).second) {
          line_of_id[d] = line;
          ++mapped;
        }
      }
      const IdLine read{line, destination, static_cast<std::uint16_t>(first), last - first + 1,
                        mapped};
      if (mapped > 0) {
        kept.push_back(read);
      } else {
        mapped_before.push_back(line);
      }
    }
    const Read config = parse(text);
    EXPECT_TRUE(config.tilemap == tilemap) << round;
    EXPECT_TRUE(config.line_of_id == line_of_id) << round;
    ASSERT_EQ(config.id_lines.size(), kept.size()) << round;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const IdLine& a = config.id_lines[i];
      const IdLine& b = kept[i];
      EXPECT_TRUE(a.line_number == b.line_number && a.destination == b.destination &&
                  a.source == b.source && a.count == b.count && a.mapped_first == b.mapped_first)
          << round << ", line " << b.line_number;
    }
    std::vector<int> told;
    for (const IdLine& line : config.mapped_before) told.push_back(line.line_number);
    EXPECT_EQ(told, mapped_before) << round;
  }
}

// "LINE:'TEXT' VALUE" and what was left unread, for each loose number.
std::vector<std::string> loose(const Read& config) {
  std::vector<std::string> out;
  for (const LooseNumber& n : config.loose_numbers) {
    std::string d = std::to_string(n.line_number) + ":'" + n.text + "' " + std::to_string(n.value);
    if (!n.dropped_marker.empty()) d += " before " + n.dropped_marker;
    if (n.ignores_after) d += " after";
    out.push_back(d);
  }
  return out;
}

struct LooseCase {
  std::string text;
  Entries expected;
  std::vector<std::string> loose;
};

// Numbers keep being read by the reading rules; those read from part of
// their text are recorded, as written, with what was left unread.
TEST(ConfigTest, IdsReadFromPartOfTheirText) {
  const LooseCase cases[] = {
      {"1O = 5", {{5, 1}}, {"1:'1O' 1 after"}},
      {"1o = 5", {{5, 1}}, {"1:'1o' 1 after"}},  // shown as written, not upper-cased
      {"2 = 3 4", {{3, 2}}, {"1:'3 4' 3 after"}},
      {"0x1G = 7", {{7, 1}}, {"1:'0x1G' 1 after"}},
      {"1 = 0x1G", {{1, 1}}, {"1:'0x1G' 1 after"}},
      {"1-2x = 5", {{5, 1}, {6, 2}}, {"1:'2x' 2 after"}},
      {"1x - 2 = 5", {{5, 1}, {6, 2}}, {"1:'1x' 1 after"}},
      {"1O-2x = 3y", {{3, 1}, {4, 2}}, {"1:'1O' 1 after", "1:'2x' 2 after", "1:'3y' 3 after"}},
      {"12abc = 4", {{4, 12}}, {"1:'12abc' 12 after"}},
      {"5 = 7\r", {{7, 5}}, {"1:'7\r' 7 after"}},
      {"10x5 = 1", {{1, 5}}, {"1:'10x5' 5 before 0x"}},
      {"1 = 12 0x34", {{52, 1}}, {"1:'12 0x34' 52 before 0x"}},
      {"1 = 0x10 0X20", {{32, 1}}, {"1:'0x10 0X20' 32 before 0X"}},
      {"1 = -0x10", {{16, 1}}, {"1:'-0x10' 16 before 0x"}},
      {"1 0x5G = 2", {{2, 5}}, {"1:'1 0x5G' 5 before 0x after"}},
      {"5 = 7\n\n1O = 5\n", {{5, 1}, {7, 5}}, {"3:'1O' 1 after"}},
      // Read whole: nothing to tell.
      {"5 = 7", {{7, 5}}, {}},
      {"+3 = 4", {{4, 3}}, {}},
      {"0017 = 1", {{1, 17}}, {}},
      {"0x10 = 0X20", {{32, 16}}, {}},
      {"0x0-0x2 = 0xFFFF", {{0, 1}, {1, 2}, {65535, 0}}, {}},
      {"10 - 12 = 100", {{100, 10}, {101, 11}, {102, 12}}, {}},
      // The second "0x" is the digits' own prefix: the first is dropped text.
      {"0x0x1F = 1", {{1, 31}}, {"1:'0x0x1F' 31 before 0x"}},
      {"0x0X1 = 2", {{2, 1}}, {"1:'0x0X1' 1 before 0X"}},
      {"1 = 0x0x2", {{2, 1}}, {"1:'0x0x2' 2 before 0x"}},
      // A rejected line adds nothing, and so tells nothing of its numbers.
      {"1O = x", {}, {}},
      {"2x-1 = 5", {}, {}},
  };
  for (const LooseCase& c : cases) {
    const Read config = parse(c.text);
    EXPECT_EQ(entries(config), c.expected) << "config: \"" << c.text << "\"";
    EXPECT_EQ(loose(config), c.loose) << "config: \"" << c.text << "\"";
  }
}

TEST(ConfigTest, RangeToTheTopOfTheIdSpaceEnds) {
  const Read config = parse("0-65535 = 0\n");
  EXPECT_EQ(config.tilemap.size(), 65536u);
  EXPECT_EQ(config.tilemap.at(0), 0);
  EXPECT_EQ(config.tilemap.at(65535), 65535);
}

struct PathCase {
  std::string text;
  std::string Config::*field;
  std::string expected;
};

TEST(ConfigTest, PathLines) {
  const PathCase cases[] = {
      {"SRCIDX=a.idx", &Config::bidxfile, "a.idx"},
      {"srcidx=a.idx", &Config::bidxfile, "a.idx"},
      {"SrcMul=b.mul", &Config::bmulfile, "b.mul"},
      {"dstidx=c.idx", &Config::didxfile, "c.idx"},
      {"DSTMUL=d.mul", &Config::dmulfile, "d.mul"},
      {"SRCIDX = a.idx", &Config::bidxfile, " a.idx"},  // one blank after "=" is kept
      {"SRCIDX =a.idx", &Config::bidxfile, "a.idx"},
      {"SRCIDX=   a.idx", &Config::bidxfile, " a.idx"},
      {"  SRCIDX  =a.idx", &Config::bidxfile, "a.idx"},
      {"SRCIDX=a.idx // old", &Config::bidxfile, "a.idx"},
      {"SRCIDX=a  b.idx", &Config::bidxfile, "a b.idx"},  // inner runs are simplified
      {"SRCIDX=a.idx\nSRCIDX=b.idx", &Config::bidxfile, "b.idx"},  // the later one counts
      {"SRCIDX=a.idx\r\n", &Config::bidxfile, "a.idx"},
      {"SRCIDX=C:\\data\\a.idx", &Config::bidxfile, "C:\\data\\a.idx"},
      {"SRCIDX=http://x", &Config::bidxfile, "http:"},   // "//" always starts a comment
      {"SRCIDX=", &Config::bidxfile, ""},
      {"SRCIDX=a=b", &Config::bidxfile, ""},             // two "=": ignored
  };
  for (const PathCase& c : cases) {
    const Read config = parse(c.text);
    EXPECT_EQ(config.*c.field, c.expected) << "config: \"" << c.text << "\"";
    EXPECT_TRUE(config.tilemap.empty()) << c.text;
    EXPECT_TRUE(config.rejected.empty()) << c.text;
  }
}

TEST(ConfigTest, CrLfReadsLikeLf) {
  const std::string lf = "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n1-3 = 4\nx = 1\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const Read a = parse(lf);
  const Read b = parse(crlf);
  EXPECT_EQ(a.bidxfile, b.bidxfile);
  EXPECT_EQ(a.bmulfile, b.bmulfile);
  EXPECT_EQ(a.didxfile, b.didxfile);
  EXPECT_EQ(a.dmulfile, b.dmulfile);
  EXPECT_EQ(entries(a), entries(b));
  EXPECT_EQ(a.rejected.size(), 1u);
  EXPECT_EQ(b.rejected.size(), 1u);
  EXPECT_EQ(b.dmulfile, "d.mul");
}

TEST(ConfigTest, RejectedLinesCarryTheirPlaceAndReason) {
  const Read config = parse("5 = 7\n\n12-10 = 100\nabc = 1\n1 = xyz\n6 = 8\n");
  ASSERT_EQ(config.rejected.size(), 3u);
  EXPECT_EQ(config.rejected[0].line_number, 3);
  EXPECT_EQ(config.rejected[0].text, "12-10 = 100");
  EXPECT_EQ(config.rejected[0].reason, "range ends below its start");
  EXPECT_EQ(config.rejected[1].line_number, 4);
  // The user's text as written, not upper-cased.
  EXPECT_NE(config.rejected[1].reason.find("source id \"abc\""), std::string::npos);
  EXPECT_EQ(config.rejected[2].line_number, 5);
  EXPECT_NE(config.rejected[2].reason.find("destination id \"xyz\""), std::string::npos);
  // Lines before and after rejected ones count as usual.
  EXPECT_EQ(entries(config), (Entries{{7, 5}, {8, 6}}));
}

struct ReasonCase {
  std::string text;
  std::string reason;
};

// A rejected line's reason quotes the user's text as written; a key that
// looks like a word is told as a key, with the nearest of the four.
TEST(ConfigTest, RejectedLinesSayWhyInTheUsersText) {
  const std::string keys = " is not one of SRCIDX, SRCMUL, DSTIDX, DSTMUL (the nearest is ";
  const std::string range = " is not a number from 0 to 65535";
  const ReasonCase cases[] = {
      {"0xZZ = 1", "source id \"0xZZ\"" + range},
      {"abc = 1", "source id \"abc\"" + range},        // far from every key: an id
      {"a = 3", "source id \"a\"" + range},
      {"5 = b", "destination id \"b\"" + range},
      {"a-b = 1", "range start \"a\"" + range},
      {"1-0xq = 1", "range end \"0xq\"" + range},
      {"12-10 = 100", "range ends below its start"},
      {"SRCINDEX=b.idx", "key \"SRCINDEX\"" + keys + "SRCIDX)"},
      {"srcindex=b.idx", "key \"srcindex\"" + keys + "SRCIDX)"},
      {"DestIdx=d.idx", "key \"DestIdx\"" + keys + "DSTIDX)"},
      {"DSTMULL=d.mul", "key \"DSTMULL\"" + keys + "DSTMUL)"},
      {"SRC MUL = s.mul", "key \"SRC MUL\"" + keys + "SRCMUL)"},
      {"SRCIDX2=5", "key \"SRCIDX2\"" + keys + "SRCIDX)"},
      {"SRC-IDX=5", "range start \"SRC\"" + range},    // a range, not a word
      {"1SRCIDX=a", "destination id \"a\"" + range},   // numeric junk, not a word
      // A long text is quoted by its start.
      {std::string(200, '9') + " = 1", "source id \"" + std::string(80, '9') + "...\"" + range},
      {"5 = " + std::string(81, 'b'), "destination id \"" + std::string(80, 'b') + "...\"" + range},
      {"x\x1B = 1", "source id \"x\\x1B\"" + range},  // escaped where it is quoted
  };
  for (const ReasonCase& c : cases) {
    const Read config = parse(c.text + "\n");
    ASSERT_EQ(config.rejected.size(), 1u) << c.text;
    EXPECT_EQ(config.rejected[0].reason, c.reason) << c.text;
    EXPECT_EQ(config.rejected[0].text, c.text) << c.text;
    EXPECT_TRUE(config.tilemap.empty()) << c.text;
  }
}

struct DroppedCase {
  std::string text;
  std::vector<int> dropped;  // line numbers
};

// Lines with text that are neither path nor id lines are told of; blank
// lines, comments and lines of blanks never are.
TEST(ConfigTest, LinesThatCountForNothingAreTold) {
  const DroppedCase cases[] = {
      {"2 3", {1}},
      {"4 == 5", {1}},
      {"6:7", {1}},
      {"a=b=c", {1}},
      {"x", {1}},
      {"SRCIDX a.idx", {1}},
      {"1 = 2 // a = b = c", {}},
      {std::string("abc\0= 1", 7), {1}},  // the text ends at the NUL
      {"", {}},
      {"   \t\f\v ", {}},
      {"// 5 = 7", {}},
      {"   // note", {}},
      {"//", {}},
      {"\r", {1}},                         // a lone CR is text
      {"5 = 7\n\n2 3\n  \n// c\n4 == 5\n", {3, 6}},
  };
  for (const DroppedCase& c : cases) {
    const Read config = parse(c.text);
    std::vector<int> lines;
    for (const DroppedLine& d : config.dropped) lines.push_back(d.line_number);
    EXPECT_EQ(lines, c.dropped) << "config: \"" << c.text << "\"";
    EXPECT_TRUE(config.rejected.empty()) << c.text;
  }
  const Read counted = parse("4 == 5\n6:7\n");
  ASSERT_EQ(counted.dropped.size(), 2u);
  EXPECT_EQ(counted.dropped[0].equals_signs, 2);
  EXPECT_EQ(counted.dropped[0].text, "4 == 5");
  EXPECT_EQ(counted.dropped[1].equals_signs, 0);
}

struct KeptCase {
  std::string text;
  std::vector<int> kept;           // lines kept in id_lines
  std::vector<int> mapped_before;  // lines told as mapping nothing new
};

// Only the id lines that map an id first are kept; one whose ids were all
// mapped before is told at once, and each id knows the line that maps it.
TEST(ConfigTest, KeepsOnlyTheLinesThatMapAnId) {
  const KeptCase cases[] = {
      {"5 = 7\n6 = 7\n", {1}, {2}},
      {"0-2 = 10\n1 = 11\n9 = 12\n", {1}, {2, 3}},
      {"0-1 = 10\n5-7 = 11\n", {1, 2}, {}},     // maps 12 and 13 first
      {"0 = 1\n0 = 1\n0 = 1\n", {1}, {2, 3}},
      {"1 = 1\nx = 1\n1 = 2\n", {1, 3}, {}},
      {"0-65535 = 0\n7 = 7\n", {1}, {2}},
  };
  for (const KeptCase& c : cases) {
    const Read config = parse(c.text);
    std::vector<int> kept, before;
    for (const IdLine& line : config.id_lines) kept.push_back(line.line_number);
    for (const IdLine& line : config.mapped_before) before.push_back(line.line_number);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(before, c.mapped_before) << c.text;
  }
  const Read config = parse("0-2 = 10\n1 = 11\n3 = 13\n");
  EXPECT_EQ(config.line_of_id[10], 1);
  EXPECT_EQ(config.line_of_id[12], 1);
  EXPECT_EQ(config.line_of_id[13], 3);
  EXPECT_EQ(config.line_of_id[14], 0);
}

// Tells as it goes and keeps nothing per line.
class CountingListener : public ConfigListener {
 public:
  void Rejected(const RejectedLine&) override { ++rejected; }
  void MappedBefore(const IdLine&, const Config&) override { ++mapped_before; }
  std::size_t rejected = 0;
  std::size_t mapped_before = 0;
};

// What the reader keeps does not grow with the lines: many lines mapping
// the same id keep one line, and rejected ones keep nothing.
TEST(ConfigTest, WhatIsKeptDoesNotGrowWithTheLines) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += i % 2 ? "0 = 1\n" : "x = 1\n";
  Config config;
  CountingListener listener;
  parse_config_text(text, &config, &listener);
  EXPECT_EQ(config.id_lines.size(), 1u);
  EXPECT_EQ(config.tilemap.size(), 1u);
  EXPECT_EQ(listener.rejected, 100000u);
  EXPECT_EQ(listener.mapped_before, 99999u);
}

TEST(ConfigTest, LongLinesAreReadWhole) {
  // A comment padding the line to exactly 2047 characters, then far beyond.
  for (std::size_t length : {2047u, 2048u, 5000u}) {
    std::string line = "SRCIDX=a.idx //";
    line += std::string(length - line.size(), 'x');
    ASSERT_EQ(line.size(), length);
    const Read config = parse(line + "\n5 = 7\n" + std::string(length - 6, ' ') + "6 = 8\n");
    EXPECT_EQ(config.bidxfile, "a.idx") << length;
    EXPECT_EQ(entries(config), (Entries{{7, 5}, {8, 6}})) << length;
  }
}

TEST(ConfigTest, ParseFileReportsWhyItCannotRead) {
  TempDir dir;
  Read config;
  std::string error;
  EXPECT_FALSE(parse_file(dir.file("missing.cfg"), &config, &error));
  EXPECT_NE(error.find("missing.cfg': No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(parse_file(dir.path(), &config, &error));
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;

  write_file(dir.file("empty.cfg"), "");
  EXPECT_TRUE(parse_file(dir.file("empty.cfg"), &config, &error));
  EXPECT_TRUE(config.tilemap.empty());
  write_file(dir.file("a.cfg"), "DSTIDX=d.idx\r\n0x2 = 3\r\n");
  EXPECT_TRUE(parse_file(dir.file("a.cfg"), &config, &error));
  EXPECT_EQ(config.didxfile, "d.idx");
  EXPECT_EQ(entries(config), (Entries{{3, 2}}));
}

void expect_same_config(const Read& a, const Read& b, const std::string& context) {
  EXPECT_EQ(a.bidxfile, b.bidxfile) << context;
  EXPECT_EQ(a.dmulfile, b.dmulfile) << context;
  EXPECT_EQ(entries(a), entries(b)) << context;
  ASSERT_EQ(a.rejected.size(), b.rejected.size()) << context;
  for (std::size_t i = 0; i < a.rejected.size(); ++i) {
    EXPECT_EQ(a.rejected[i].line_number, b.rejected[i].line_number) << context;
    EXPECT_EQ(a.rejected[i].text, b.rejected[i].text) << context;
  }
}

// The file is read in pieces: a line, or the CR and LF of one line end, may
// be split between two of them. Lines around 64 KiB put those splits in
// every place.
TEST(ConfigTest, ParseFileReadsAFileInPiecesLikeTheWholeText) {
  TempDir dir;
  for (std::size_t first_line : {65533u, 65534u, 65535u, 65536u, 131071u, 200000u}) {
    const std::string text = "//" + std::string(first_line - 2, 'x') +
                             "\r\nSRCIDX=a.idx\r\n1 = 2\r\nx = 1\r\n" +
                             std::string(70000, ' ') + "DSTMUL=d.mul\r\n3-4 = 5\r\ny = 1";
    write_file(dir.file("c.cfg"), text);
    Read from_file;
    std::string error;
    ASSERT_TRUE(parse_file(dir.file("c.cfg"), &from_file, &error)) << error;
    expect_same_config(from_file, parse(text), std::to_string(first_line));
    EXPECT_EQ(entries(from_file), (Entries{{2, 1}, {5, 3}, {6, 4}}));
    ASSERT_EQ(from_file.rejected.size(), 2u);
    EXPECT_EQ(from_file.rejected[0].line_number, 4);
    EXPECT_EQ(from_file.rejected[0].text, "x = 1");
    EXPECT_EQ(from_file.rejected[1].line_number, 7);
  }
}

// Each line is read in its own encoding: a UTF-8 line as it is, a
// Windows-1252 line (not valid UTF-8) in the ANSI code page on Windows, as
// bytes elsewhere.
TEST(ConfigTest, PathTextIsTheProgramsTextLineByLine) {
  const Read config = parse("SRCIDX=my caf\xC3\xA9/s.idx\nDSTIDX=my caf\xE9/d.idx\n"
                              "1\xE9 = 1\n1 = 1\xC3\xA9\nx\xE9 = 1\n");
  EXPECT_EQ(config.bidxfile, "my caf\xC3\xA9/s.idx");
  ASSERT_EQ(config.loose_numbers.size(), 2u);
  ASSERT_EQ(config.rejected.size(), 1u);
#if defined(_WIN32)
  std::wstring e_acute(1, L'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, &e_acute[0], 1), 1);
  const std::string e = to_utf8(e_acute);  // the ANSI character, in UTF-8
#else
  const std::string e = "\xE9";
#endif
  EXPECT_EQ(config.didxfile, "my caf" + e + "/d.idx");
  EXPECT_EQ(config.loose_numbers[0].text, "1" + e);
  EXPECT_EQ(config.loose_numbers[1].text, "1\xC3\xA9");
  EXPECT_EQ(config.rejected[0].text, "x" + e + " = 1");
}

TEST(ConfigTest, QuotedPathsNameWhatStandsBetweenTheQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"SRCIDX=\"C:\\Games\\art.mul\"", "C:\\Games\\art.mul"},
      {"SRCIDX=\"my   dir/a.idx\"", "my dir/a.idx"},  // blank runs reduced, as before
      {"SRCIDX=\"a.idx\" // comment", "a.idx"},
      {"SRCIDX=\"a.idx", "\"a.idx"},                  // a lone quote is part of the name
      {"SRCIDX=a.idx\"", "a.idx\""},
      {"SRCIDX=a\"b\".idx", "a\"b\".idx"},
      {"SRCIDX=\"", "\""},
      {"SRCIDX=\"\"", ""},
      {"SRCIDX= \"a.idx\"", " \"a.idx\""},            // begins with a blank, not a quote
      {"SRCIDX=\"\"a.idx\"\"", "\"a.idx\""},          // one pair of quotes comes off
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.first + "\n").bidxfile, c.second) << c.first;
}

TEST(ConfigTest, ParseFileDecodesMarksAndUtf16) {
  TempDir dir;
  const std::string path = dir.file("c.cfg");
  Read config;
  std::string error;
  // A UTF-8 mark at the start is not part of the first line; anywhere else
  // it is, and the line is rejected as before.
  write_file(path, "\xEF\xBB\xBF" "0 = 1\n\xEF\xBB\xBF" "2 = 3\n");
  ASSERT_TRUE(parse_file(path, &config, &error)) << error;
  EXPECT_EQ(entries(config), (Entries{{1, 0}}));
  ASSERT_EQ(config.rejected.size(), 1u);
  EXPECT_EQ(config.rejected[0].line_number, 2);

  config = Read();
  write_file(path, literal("\xFF\xFE" "S\0R\0C\0I\0D\0X\0=\0\xE9\0\r\0\n\0" "5\0=\0" "6\0"));
  ASSERT_TRUE(parse_file(path, &config, &error)) << error;
  EXPECT_EQ(config.bidxfile, "\xC3\xA9");
  EXPECT_EQ(entries(config), (Entries{{6, 5}}));

  write_file(path, literal("\xFE\xFF\0" "5\0=\xD8\x00"));
  EXPECT_FALSE(parse_file(path, &config, &error));
  EXPECT_EQ(error, path + ": the text is UTF-16BE (it begins with the byte order mark FE FF) but "
                          "does not decode: a high surrogate without its low half at byte 6");
}

// Remembers in order the lines the reader told of.
class Events : public ConfigListener {
 public:
  void Rejected(const RejectedLine& line) override { seen.push_back(line.line_number); }
  void Dropped(const DroppedLine& line) override { seen.push_back(line.line_number); }
  std::vector<int> seen;
};

struct TextStartCase {
  const char* name;
  std::string bytes;
  std::string error;  // after the path; empty: read line by line
};

// A file that is not text, or is UTF-16 without a byte order mark, is
// refused in one line before any of its lines is taken; its first 64 KiB
// (decoded behind a UTF-16 byte order mark) decide, however a pipe hands
// them over.
TEST(ConfigTest, ParseFileRefusesWhatIsNotTextBeforeAnyLine) {
  std::mt19937 rng(7);
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(rng() & 0xFF);
  const std::size_t random_controls = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 65536; ++i) {
      const unsigned char b = static_cast<unsigned char>(random[i]);
      n += b <= 8 || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
    }
    return n;
  }();
  const std::string utf16 =
      " looks like UTF-16 without a byte order mark, which cannot be read; save it as UTF-8, or "
      "as UTF-16 with a byte order mark";
  const std::string lines = "SRCIDX=s.idx\r\nxyz\r\n0 = 1\r\n";
  // Lines of text with one ESC in nine bytes.
  std::string escapes;
  while (escapes.size() < 2000) escapes += "x = \x1B[2J\n";
  const TextStartCase cases[] = {
      {"random bytes", random,
       " is not text (" + group_digits(random_controls) +
           " of its first 65,536 bytes are control characters), so it is not a configuration"},
      {"lines with many escapes", escapes,
       " is not text (223 of its first 2,007 bytes are control characters), so it is not a "
       "configuration"},
      {"the same lines, fewer than 1 KiB", escapes.substr(0, 1000), ""},
      {"text, then binary after the first 64 KiB", "//" + std::string(65534, 'x') + random,
       ""},
      {"UTF-16LE without a mark", unmarked_utf16(lines, false), utf16},
      {"UTF-16BE without a mark, one line", unmarked_utf16("0 = 1", true), utf16},
      {"a first line longer than a piece", unmarked_utf16(std::string(100 * 1024, ' '), false),
       utf16},
      {"UTF-16 with a byte order mark", "\xFF\xFE" + unmarked_utf16(lines, false), ""},
      {"control bytes behind a byte order mark",
       "\xFF\xFE" + unmarked_utf16(std::string(1000, '\x01'), false),
       " is not text (1,000 of its first 1,000 bytes are control characters), so it is not a "
       "configuration"},
      {"NULs", std::string(4096, '\0'),
       " is not text (4,096 of its first 4,096 bytes are control characters), so it is not a "
       "configuration"},
  };
  TempDir dir;
  for (const TextStartCase& c : cases) {
    write_file(dir.file("c.cfg"), c.bytes);
    Events events;
    Config config;
    std::string error;
    const bool read = parse_file(dir.file("c.cfg"), &config, &events, &error);
    EXPECT_EQ(read, c.error.empty()) << c.name << ": " << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, dir.file("c.cfg") + c.error) << c.name;
      EXPECT_EQ(events.seen, std::vector<int>()) << c.name;
      EXPECT_TRUE(config.tilemap.empty() && config.bidxfile.empty()) << c.name;
    } else {
      EXPECT_FALSE(events.seen.empty() && config.tilemap.empty() && config.bidxfile.empty())
          << c.name;
    }
  }
}

TEST(ConfigTest, ParseFileRefusesALineBeyondTheBound) {
  TempDir dir;
  const std::string over = std::string(kMaxConfigLineBytes + 1, 'x');
  write_file(dir.file("c.cfg"), "1 = 2\n// fine\n" + over + "\n3 = 4\n");
  Read config;
  std::string error;
  EXPECT_FALSE(parse_file(dir.file("c.cfg"), &config, &error));
  EXPECT_EQ(error, dir.file("c.cfg") + ":3: the line is longer than " +
                       std::to_string(kMaxConfigLineBytes) +
                       " bytes, more than any configuration needs");
}

#if !defined(_WIN32)
// Windows has no FIFOs in the file system.
//
// A rejected line is told while the rest of the file is still to come: the
// writer of a pipe waits for it before it writes the rest. (The reader
// takes the first 64 KiB whole before any line, to judge whether they are
// text.)
TEST(ConfigTest, RejectedLinesAreToldAsTheyAreRead) {
  TempDir dir;
  const std::string fifo = dir.file("c.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> told;
  std::future<void> told_future = told.get_future();
  bool told_before_the_rest = false;
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << "1 = 2\nx = 1\n//" << std::string(kTextSampleBytes, ' ') << "\n" << std::flush;
    // Waits long enough for any reader that tells as it reads; one that
    // waits for the end would stop the test here for good.
    told_before_the_rest =
        told_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    out << "3 = 4\n";
  });
  class Listener : public ConfigListener {
   public:
    explicit Listener(std::promise<void>* told) : told_(told) {}
    void Rejected(const RejectedLine& line) override {
      lines.push_back(line.line_number);
      if (lines.size() == 1) told_->set_value();
    }
    std::vector<int> lines;

   private:
    std::promise<void>* told_;
  } listener(&told);
  Config config;
  std::string error;
  const bool ok = parse_file(fifo, &config, &listener, &error);
  writer.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(told_before_the_rest);
  EXPECT_EQ(listener.lines, std::vector<int>{2});
  EXPECT_EQ(entries(config), (Entries{{2, 1}, {4, 3}}));
}

// Windows has no FIFOs in the file system.
TEST(ConfigTest, ParseFileReadsAPipe) {
  TempDir dir;
  const std::string fifo = dir.file("c.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo] {
    std::ofstream out(fifo, std::ios::binary);
    for (int id = 0; id < 3000; ++id) out << id << " = " << id + 1 << "\n" << std::flush;
    out << "SRCIDX=s.idx";
  });
  Read config;
  std::string error;
  const bool ok = parse_file(fifo, &config, &error);
  writer.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(config.tilemap.size(), 3000u);
  EXPECT_EQ(config.tilemap.at(2999), 2998);
  EXPECT_EQ(config.bidxfile, "s.idx");

  // Bytes that are not text, a few at a time, are judged as from a file.
  std::thread binary_writer([&fifo] {
    std::ofstream out(fifo, std::ios::binary);
    for (int i = 0; i < 3000; ++i) out << "0 = \x01\x02\n" << std::flush;
  });
  Events events;
  Config refused;
  const bool refused_ok = parse_file(fifo, &refused, &events, &error);
  binary_writer.join();
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(error, fifo + " is not text (6,000 of its first 21,000 bytes are control "
                          "characters), so it is not a configuration");
  EXPECT_EQ(events.seen, std::vector<int>());
}
#endif

}  // namespace
