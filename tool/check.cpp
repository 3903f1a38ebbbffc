// Checking a pair from its index and the size of its data file; see check.h.

#include "check.h"

#include <algorithm>
#include <queue>
#include <utility>

#include "merge.h"

namespace {

const char kDataLabel[] = "the data file";

// Ranges in one block: 8 MiB of them. A larger index's ranges are sorted a
// block at a time and merged as they are measured.
constexpr std::size_t kBlockRanges = std::size_t{1} << 20;

std::uint64_t end_of(std::uint32_t offset, std::uint32_t length) {
  return std::uint64_t{offset} + length;
}

// Sorts `ranges` by offset, a byte of it at a time from the lowest (a
// stable radix sort): linear in the number of records, where a comparison
// sort of a shuffled index of 65,536 records costs more than reading it.
// *sorted is the room it works in, kept from one block to the next.
template <typename Range>
void sort_by_offset(std::vector<Range>* ranges, std::vector<Range>* scratch) {
  std::vector<Range>& sorted = *scratch;
  sorted.resize(ranges->size());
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

// Hands out the ranges of all blocks (each sorted) in order of offset, by
// always taking the least of the blocks' next ranges.
template <typename Range>
class MergedRanges {
 public:
  explicit MergedRanges(const std::vector<std::vector<Range>>& blocks) : blocks_(blocks) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (!blocks[b].empty()) heads_.push(Head{blocks[b][0].offset, b, 0});
    }
  }

  bool Next(Range* range) {
    if (heads_.empty()) return false;
    const Head head = heads_.top();
    heads_.pop();
    const std::vector<Range>& block = blocks_[head.block];
    *range = block[head.at];
    if (head.at + 1 < block.size()) {
      heads_.push(Head{block[head.at + 1].offset, head.block, head.at + 1});
    }
    return true;
  }

 private:
  struct Head {
    std::uint32_t offset;
    std::size_t block;
    std::size_t at;
    bool operator>(const Head& other) const { return offset > other.offset; }
  };

  const std::vector<std::vector<Range>>& blocks_;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads_;
};

std::string fault_line(std::uint64_t id, const IndexRecord& record, std::uint64_t data_size) {
  std::string reason;
  data_inside_file(record, kDataLabel, data_size, &reason);
  return "fault: record " + std::to_string(id) + ": " + reason + "\n";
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

PairChecker::PairChecker(std::uint64_t data_size, FaultLine fault_line)
    : fault_line_(std::move(fault_line)) {
  report_.data_size = data_size;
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

void PairChecker::AddZeros(std::uint64_t n) {
  static const unsigned char kZeros[kIndexRecordSize] = {};
  if (partial_size_ > 0) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(kIndexRecordSize - partial_size_, n));
    Add(kZeros, wanted);
    n -= wanted;
    if (partial_size_ > 0) return;
  }
  // A record of zeros has length 0: no data.
  const std::uint64_t records = n / kIndexRecordSize;
  report_.records += records;
  report_.without_data += records;
  Add(kZeros, static_cast<std::size_t>(n % kIndexRecordSize));
}

void PairChecker::Take(const unsigned char* record_bytes, const RecordVisit& visit) {
  const std::uint64_t id = report_.records++;
  const IndexRecord record = decode_record(record_bytes);
  const RecordKind kind = classify_record(record, report_.data_size);
  switch (kind) {
    case RecordKind::kNone: ++report_.without_data; break;
    case RecordKind::kData:
      ++report_.with_data;
      Keep(Range{record.offset, record.length});
      break;
    case RecordKind::kFault:
      ++report_.with_data;
      ++report_.beyond;
      if (fault_line_) fault_line_(fault_line(id, record, report_.data_size));
      break;
  }
  if (visit) visit(id, record, kind);
}

void PairChecker::Keep(const Range& range) {
  // A block grows as ranges come, up to its most: a small index takes only
  // what it needs.
  if (blocks_.empty() || blocks_.back().size() == kBlockRanges) blocks_.emplace_back();
  blocks_.back().push_back(range);
}

// One sweep over the ranges in order of where they begin. The bytes in use
// grow by what each range adds beyond the furthest end so far. A range
// shares bytes with an earlier one exactly when it begins before the
// furthest end of those, and with a later one exactly when the next range
// begins before its own end: so each range is settled once the next is
// seen, and nothing is marked per range.
void PairChecker::MeasureRanges() {
  std::vector<Range> scratch;
  for (std::vector<Range>& block : blocks_) sort_by_offset(&block, &scratch);
  scratch = std::vector<Range>();
  MergedRanges<Range> ranges(blocks_);
  Range range;
  bool have_previous = false;
  std::uint64_t previous_end = 0;
  bool previous_overlaps = false;
  std::uint64_t furthest_end = 0;
  while (ranges.Next(&range)) {
    const std::uint64_t begin = range.offset;
    const std::uint64_t end = end_of(range.offset, range.length);
    bool overlaps = false;
    if (have_previous) {
      if (previous_overlaps || begin < previous_end) ++report_.overlapping;
      overlaps = begin < furthest_end;
    }
    if (end > furthest_end) {
      report_.used_bytes += end - std::max(begin, furthest_end);
      furthest_end = end;
    }
    have_previous = true;
    previous_end = end;
    previous_overlaps = overlaps;
  }
  if (have_previous && previous_overlaps) ++report_.overlapping;
}

CheckReport PairChecker::Finish() {
  report_.trailing_bytes = partial_size_;
  if (report_.trailing_bytes > 0 && fault_line_) {
    fault_line_("fault: the index ends in " + std::to_string(report_.trailing_bytes) +
                " bytes that are not a whole record\n");
  }
  MeasureRanges();
  blocks_ = std::vector<std::vector<Range>>();
  return report_;
}

SwapProbe::SwapProbe(std::uint64_t index_size, std::uint64_t data_size)
    : checker_(index_size, [this](const std::string&) { failed_ = true; }),
      failed_(data_size == 0 || data_size % kIndexRecordSize != 0) {}

void SwapProbe::Add(const unsigned char* bytes, std::size_t n) {
  if (!failed_) checker_.Add(bytes, n);
}

bool SwapProbe::Sound() {
  const CheckReport report = checker_.Finish();
  return report.faults() == 0 && report.with_data > 0;
}

CheckReport check_index(const std::string& index, std::uint64_t data_size,
                        std::string* fault_lines) {
  PairChecker checker(data_size, [fault_lines](const std::string& line) {
    if (fault_lines) *fault_lines += line;
  });
  checker.Add(reinterpret_cast<const unsigned char*>(index.data()), index.size());
  return checker.Finish();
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
