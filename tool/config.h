// The configuration file: four paths and the id map.
//
// Each line is cut at its first "//" and simplified (outer whitespace
// removed, inner runs reduced to their first character). A line holding
// exactly one "=" is a path line or an id line; every other line is ignored
// (and told to the listener when it holds text).
//
//   SRCIDX=path  SRCMUL=path  DSTIDX=path  DSTMUL=path   (keys in any case)
//       The value is everything after "=", unchanged: "SRCIDX = a" sets
//       " a", with the blank kept; a value that begins and ends with a
//       double quote names what stands between them. A later line replaces
//       an earlier one. On Windows a line that is not valid UTF-8 is read in
//       the ANSI code page and held, like all text there, as UTF-8.
//   S = D         destination id D takes source record S
//   F - L = D     destination ids D, D+1, ... take source records F..L;
//                 destination ids wrap from 65535 to 0
//
// Ids are unsigned 16-bit numbers, decimal, or hexadecimal behind "0x"/"0X".
// The first mapping read for a destination id counts. An id line whose
// numbers do not convert, or whose range ends below its start, is rejected
// and adds nothing. A number is read from the start of its text, and what
// follows the digits is ignored ("1O" reads as 1); a "0x" inside the text
// drops what stands before it ("10x5" reads as 5), and so does a second
// "0x" right behind the first ("0x0x1" reads as 1). Such numbers are told
// to the reader's listener, so that the user can be told.
//
// A rejected line whose key looks like a word ("SRCINDEX") is told as a
// key that is none of the four, with the nearest of them.

#ifndef IDXMERGE_TOOL_CONFIG_H_
#define IDXMERGE_TOOL_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Destination id -> source id.
using TileMap = std::map<std::uint16_t, std::uint16_t>;

struct RejectedLine {
  int line_number = 0;  // counted from 1
  std::string text;     // the line as read, without its line end
  std::string reason;   // quotes the user's text as written (the start of a long
                        // one, control bytes escaped)
};

// An id line that was accepted: `count` destination ids from `destination`
// upwards (wrapping from 65535 to 0) take the source ids from `source`.
struct IdLine {
  int line_number = 0;
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  std::uint32_t count = 0;        // 1 to 65536
  std::uint32_t mapped_first = 0;  // of those ids, the ones no earlier line mapped
};

// A number of an accepted id line that was read from part of its text.
struct LooseNumber {
  int line_number = 0;
  std::string text;             // as written, without outer whitespace
  std::uint16_t value = 0;      // as read
  std::string dropped_marker;   // "0x" or "0X" when text before it was dropped
  bool ignores_after = false;   // text follows the digits
};

// A line with text that is neither a path line nor an id line: it does not
// hold exactly one "=" ("2 3", "4 == 5"). It counts for nothing.
struct DroppedLine {
  int line_number = 0;
  std::string text;     // the line as read
  int equals_signs = 0;
};

struct Config;

// What the reader tells of the lines as it reads them, in the order of the
// lines; nothing of it is kept, so that memory does not grow with them.
class ConfigListener {
 public:
  virtual ~ConfigListener() = default;
  // An id line that adds nothing (its numbers do not convert, its range
  // ends below its start, or its key is a misspelled path key).
  virtual void Rejected(const RejectedLine& line) { (void)line; }
  // A number of an accepted id line read from part of its text.
  virtual void Loose(const LooseNumber& number) { (void)number; }
  // An accepted id line every destination id of which an earlier line
  // mapped: it changes nothing. config.line_of_id names those lines.
  virtual void MappedBefore(const IdLine& line, const Config& config) {
    (void)line;
    (void)config;
  }
  virtual void Dropped(const DroppedLine& line) { (void)line; }
};

// Takes the configuration's lines beside the reader, in the same pass: the
// lines of a patch's base, which are comments to the reader.
class LineWatcher {
 public:
  virtual ~LineWatcher() = default;
  // Line `line_number` (from 1), its text up to its first NUL, as read
  // (before the reader makes it the program's text). True when the line is
  // the watcher's: the reader then takes nothing from it and tells nothing
  // of it.
  virtual bool Line(int line_number, const std::string& text) = 0;
};

// Keeps everything it is told: for small texts (tests, a generated line).
class ConfigNotes : public ConfigListener {
 public:
  void Rejected(const RejectedLine& line) override { rejected.push_back(line); }
  void Loose(const LooseNumber& number) override { loose_numbers.push_back(number); }
  void MappedBefore(const IdLine& line, const Config&) override { mapped_before.push_back(line); }
  void Dropped(const DroppedLine& line) override { dropped.push_back(line); }

  std::vector<RejectedLine> rejected;
  std::vector<LooseNumber> loose_numbers;
  std::vector<IdLine> mapped_before;
  std::vector<DroppedLine> dropped;
};

// What a configuration leaves in memory: bounded by its distinct mapping,
// never by its number of lines.
struct Config {
  std::string bidxfile;  // SRCIDX: source index
  std::string bmulfile;  // SRCMUL: source data
  std::string didxfile;  // DSTIDX: destination index
  std::string dmulfile;  // DSTMUL: destination data
  TileMap tilemap;
  // The accepted id lines that map at least one destination id first, in
  // the order read (so at most 65,536 of them).
  std::vector<IdLine> id_lines;
  // Destination id -> the line that maps it (0: none); empty until the
  // first id line.
  std::vector<int> line_of_id;
};

// No real configuration has a line anywhere near this long; a file that
// does (/dev/zero, a binary file named by mistake) is refused rather than
// read into memory without end.
constexpr std::size_t kMaxConfigLineBytes = std::size_t{16} << 20;

// Reads configuration text into *config, telling *listener (when given) of
// the lines as it goes, and handing each line to *watcher (when given)
// first. Lines end at LF; a CR directly before the LF belongs to the line
// end, so CR LF text reads like LF text. A line's text ends at its first
// NUL. Lines of any length are read whole. Reading costs time in proportion
// to the text, however many ids its lines map again.
void parse_config_text(const std::string& text, Config* config,
                       ConfigListener* listener = nullptr, LineWatcher* watcher = nullptr);

// Reads the configuration file at `path` (a file or a pipe) into *config as
// a stream, once, so that memory is bounded by the longest line. The file's
// bytes become text as TextDecoder says (byte order marks, UTF-16). Returns
// false, with the whole message in *error, when the file cannot be read,
// when its first text is not text or UTF-16 without a byte order mark (see
// judge_text_start; told before any line is taken), or when it holds a line
// longer than kMaxConfigLineBytes ("cfg:12: the line is longer..."). Otherwise
// what the file holds never makes it fail.
bool parse_file(const std::string& path, Config* config, ConfigListener* listener,
                std::string* error, LineWatcher* watcher = nullptr);

// The path key nearest to `key` as written ("SRCINDEX": "SRCIDX"), when
// `key` looks like a word and lies within a few edits of one; else null.
const char* nearest_path_key(const std::string& key);

// The path line "KEY=path" (KEY one of the four path keys) that the reader
// reads back as exactly `path`: as it stands where it can, else in double
// quotes. Fails, with the reason in *error, for a path that no line can
// hold: one with a line break, "//", "=", or a run of blanks in it.
bool format_path_line(const std::string& key, const std::string& path, std::string* line,
                      std::string* error);

#endif  // IDXMERGE_TOOL_CONFIG_H_
