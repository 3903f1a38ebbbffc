// Checking a pair from its index and the size of its data file; see check.h.

#include "check.h"

#include <algorithm>

#include "merge.h"

namespace {

const char kDataLabel[] = "the data file";

std::uint64_t end_of(std::uint32_t offset, std::uint32_t length) {
  return std::uint64_t{offset} + length;
}

// Sorts `ranges` by offset, a byte of it at a time from the lowest (a
// stable radix sort): linear in the number of records, where a comparison
// sort of a shuffled index of 65,536 records costs more than reading it.
template <typename Range>
void sort_by_offset(std::vector<Range>* ranges) {
  std::vector<Range> sorted(ranges->size());
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t starts[257] = {};
    for (const Range& r : *ranges) ++starts[((r.offset >> shift) & 0xFF) + 1];
    // A byte that all offsets share leaves the order as it is.
    if (std::count(starts + 1, starts + 257, std::size_t{0}) == 255) continue;
    for (int digit = 0; digit < 256; ++digit) starts[digit + 1] += starts[digit];
    for (const Range& r : *ranges) sorted[starts[(r.offset >> shift) & 0xFF]++] = r;
    ranges->swap(sorted);
  }
}

}  // namespace

RecordKind classify_record(const IndexRecord& record, std::uint64_t data_size) {
  if (record.empty()) return RecordKind::kNone;
  return end_of(record.offset, record.length) <= data_size ? RecordKind::kData
                                                           : RecordKind::kFault;
}

const char* record_kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::kNone: return "none";
    case RecordKind::kData: return "data";
    case RecordKind::kFault: return "fault";
  }
  return "fault";
}

PairChecker::PairChecker(std::uint64_t data_size) { report_.data_size = data_size; }

void PairChecker::Reserve(std::uint64_t records) {
  if (records <= ranges_.max_size()) ranges_.reserve(static_cast<std::size_t>(records));
}

void PairChecker::Add(const unsigned char* bytes, std::size_t n, const RecordVisit& visit) {
  if (partial_size_ > 0) {
    const std::size_t wanted = std::min(kIndexRecordSize - partial_size_, n);
    std::copy(bytes, bytes + wanted, partial_ + partial_size_);
    partial_size_ += wanted;
    bytes += wanted;
    n -= wanted;
    if (partial_size_ < kIndexRecordSize) return;
    Take(partial_, visit);
    partial_size_ = 0;
  }
  for (; n >= kIndexRecordSize; bytes += kIndexRecordSize, n -= kIndexRecordSize) {
    Take(bytes, visit);
  }
  std::copy(bytes, bytes + n, partial_);
  partial_size_ = n;
}

void PairChecker::Take(const unsigned char* record_bytes, const RecordVisit& visit) {
  const std::uint64_t id = report_.records++;
  const IndexRecord record = decode_record(record_bytes);
  const RecordKind kind = classify_record(record, report_.data_size);
  switch (kind) {
    case RecordKind::kNone: ++report_.without_data; break;
    case RecordKind::kData:
      ++report_.with_data;
      ranges_.push_back(Range{record.offset, record.length});
      break;
    case RecordKind::kFault:
      ++report_.with_data;
      report_.beyond.push_back(RecordAt{id, record});
      break;
  }
  if (visit) visit(id, record, kind);
}

// One sweep over the ranges sorted by where they begin. The bytes in use
// grow by what each range adds beyond the furthest end so far. A range that
// begins before that end shares bytes with the range that reaches it (which
// began no later), so both overlap; every overlapping pair is found this
// way, through the later of its two ranges.
void PairChecker::MeasureRanges() {
  sort_by_offset(&ranges_);
  std::vector<bool> overlapping(ranges_.size(), false);
  std::uint64_t furthest_end = 0;
  std::size_t furthest = 0;  // the range that reaches furthest_end
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const std::uint64_t begin = ranges_[i].offset;
    const std::uint64_t end = end_of(ranges_[i].offset, ranges_[i].length);
    if (i > 0 && begin < furthest_end) {
      overlapping[i] = true;
      overlapping[furthest] = true;
    }
    if (end > furthest_end) {
      report_.used_bytes += end - std::max(begin, furthest_end);
      furthest_end = end;
      furthest = i;
    }
  }
  report_.overlapping =
      static_cast<std::uint64_t>(std::count(overlapping.begin(), overlapping.end(), true));
}

CheckReport PairChecker::Finish() {
  report_.trailing_bytes = partial_size_;
  MeasureRanges();
  ranges_.clear();
  ranges_.shrink_to_fit();
  return report_;
}

CheckReport check_index(const std::string& index, std::uint64_t data_size) {
  PairChecker checker(data_size);
  checker.Add(reinterpret_cast<const unsigned char*>(index.data()), index.size());
  return checker.Finish();
}

std::string format_fault_lines(const CheckReport& report) {
  std::string lines;
  for (const RecordAt& fault : report.beyond) {
    std::string reason;
    data_inside_file(fault.record, kDataLabel, report.data_size, &reason);
    lines += "fault: record " + std::to_string(fault.id) + ": " + reason + "\n";
  }
  if (report.trailing_bytes > 0) {
    lines += "fault: the index ends in " + std::to_string(report.trailing_bytes) +
             " bytes that are not a whole record\n";
  }
  return lines;
}

std::string format_summary(const CheckReport& report) {
  return "records: " + std::to_string(report.records) + " (" +
         std::to_string(report.without_data) + " without data, " +
         std::to_string(report.with_data) + " with data)\n" +
         "data file: " + std::to_string(report.data_size) + " bytes, " +
         std::to_string(report.used_bytes) + " used by records, " +
         std::to_string(report.data_size - report.used_bytes) + " used by none\n" +
         "overlaps: " + std::to_string(report.overlapping) + " records share data with another\n" +
         "faults: " + std::to_string(report.faults()) + "\n";
}

std::string format_list_header() { return "id\toffset\tlength\textra\tkind\n"; }

std::string format_list_row(std::uint64_t id, const IndexRecord& record, RecordKind kind) {
  return std::to_string(id) + "\t" + std::to_string(record.offset) + "\t" +
         std::to_string(record.length) + "\t" + std::to_string(record.extra) + "\t" +
         record_kind_name(kind) + "\n";
}
