// Checking a pair: what the records of an index say about its data file,
// found from the index and the size of the data file alone (the data itself
// is never read).
//
//   std::string lines;
//   PairChecker checker(data_size, [&](const std::string& line) { lines += line; });
//   checker.Add(bytes, n);        // the index, in pieces, from its start;
//                                 // its fault lines come as they are found
//   const CheckReport report = checker.Finish();  // and the last one here
//   write_stdout(lines + format_summary(report));
//
// Each whole record is one of three kinds:
//   none   offset 0xFFFFFFFF or length 0: no data, as the merge reads it
//   data   its data lies wholly inside the data file: a sound record
//   fault  its data reaches beyond the end of the data file
// Bytes at the end of the index that are not a whole record are a fault of
// their own. Only sound records count towards the bytes in use and the
// overlaps.

#ifndef IDXMERGE_TOOL_CHECK_H_
#define IDXMERGE_TOOL_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "index_record.h"

enum class RecordKind { kNone, kData, kFault };

RecordKind classify_record(const IndexRecord& record, std::uint64_t data_size);

// "none", "data" or "fault", as the listing shows it.
const char* record_kind_name(RecordKind kind);

struct CheckReport {
  std::uint64_t records = 0;       // whole records
  std::uint64_t without_data = 0;  // kind none
  std::uint64_t with_data = 0;     // kind data or fault
  std::uint64_t data_size = 0;     // of the data file
  // Bytes of the data file that at least one sound record covers, each
  // counted once.
  std::uint64_t used_bytes = 0;
  // Sound records whose data shares at least one byte with another sound
  // record's: identical ranges as well as partly overlapping ones.
  std::uint64_t overlapping = 0;
  std::uint64_t beyond = 0;          // records of kind fault
  std::uint64_t trailing_bytes = 0;  // a partial record at the end (0 to 11)

  std::uint64_t faults() const { return beyond + (trailing_bytes > 0 ? 1 : 0); }
};

// Takes an index in pieces and gathers its report. Memory grows with the
// sound records only (8 bytes each: the range of its data), never with the
// records without data, the faults or the data; nothing is reserved ahead.
class PairChecker {
 public:
  // Called with each fault line, "\n" included, as the fault is found: the
  // records beyond the data file in id order, then the partial record at
  // the end, if any:
  //   "fault: record 17: data at offset 1040, length 20 (bytes 1040 to 1059)
  //    lies beyond the end of the data file (1050 bytes)"   (one line)
  //   "fault: the index ends in 5 bytes that are not a whole record"
  using FaultLine = std::function<void(const std::string& line)>;

  explicit PairChecker(std::uint64_t data_size, FaultLine fault_line = nullptr);

  // Called with every whole record as it is taken, by rising id.
  using RecordVisit = std::function<void(std::uint64_t id, const IndexRecord& record,
                                         RecordKind kind)>;

  // Takes the next `n` bytes of the index; a piece may end inside a record.
  void Add(const unsigned char* bytes, std::size_t n, const RecordVisit& visit = nullptr);

  // Takes the next `n` bytes of the index as zeros (a hole of a sparse
  // file) without their bytes: records without data, which no visit sees.
  void AddZeros(std::uint64_t n);

  // The report of everything taken; call once, after the last Add.
  CheckReport Finish();

 private:
  struct Range {
    std::uint32_t offset;
    std::uint32_t length;
  };

  void Take(const unsigned char* record_bytes, const RecordVisit& visit);
  void Keep(const Range& range);
  void MeasureRanges();

  CheckReport report_;
  FaultLine fault_line_;
  unsigned char partial_[kIndexRecordSize] = {};
  std::size_t partial_size_ = 0;
  // The ranges of the sound records, in blocks of a fixed most: a block
  // that fills is never copied to grow, so the ranges take little more
  // than their own bytes however many there are.
  std::vector<std::vector<Range>> blocks_;
};

// Tells a pair given the wrong way round: its data file, read as an index
// whose data file is the given index, is a sound pair with data (a whole
// number of records, at least one with data, none beyond the end). A real
// data file almost never reads so, and fails within its first records:
// Failed() says when the rest need not be read.
//
//   SwapProbe probe(index_size, data_size);
//   while (!probe.Failed() && more) probe.Add(bytes, n);   // the data file
//   if (probe.Sound()) ...                                  // after the last
class SwapProbe {
 public:
  // A data file that is not a whole number of records has failed already.
  SwapProbe(std::uint64_t index_size, std::uint64_t data_size);

  void Add(const unsigned char* bytes, std::size_t n);
  bool Failed() const { return failed_; }
  // Call once, after the last Add.
  bool Sound();

 private:
  PairChecker checker_;
  bool failed_ = false;
};

// The report of a whole index held in memory; its fault lines are appended
// to *fault_lines when given.
CheckReport check_index(const std::string& index, std::uint64_t data_size,
                        std::string* fault_lines = nullptr);

// The four lines that end the check:
//   records: 65536 (1204 without data, 64332 with data)
//   data file: 268435456 bytes, 268400000 used by records, 35456 used by none
//   overlaps: 12 records share data with another
//   faults: 2
std::string format_summary(const CheckReport& report);

// The listing: a header line, then per record a line of id, offset, length,
// extra (decimal) and kind, separated by tabs.
std::string format_list_header();
std::string format_list_row(std::uint64_t id, const IndexRecord& record, RecordKind kind);

#endif  // IDXMERGE_TOOL_CHECK_H_
