/*
 * Rewrites an index and data file pair so that the new data file holds just the bytes some record
 * names. A first walk over the index gathers those bytes into disjoint, sorted spans; a second
 * copies each span when a record first reaches it and rewrites the record's offset to match. The
 * new data thus follows index order, and records that shared bytes still share them.
 */
#include "repack.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kIndexOutRecords = 8192;
// Zero cannot mark an unplaced span, since the first one copied is placed at 0.
constexpr std::uint64_t kNotPlaced = UINT64_MAX;

// Bytes of the data file that records name, apart from every other such
// span, and where the new data file holds them.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t placed = kNotPlaced;
};

// The spans that the records with data cover, in file order; records that
// overlap share one span. Fails where a record's data lies beyond the end
// of `mul`.
bool collect_spans(const RecordMap& no_mapping, const MergeInputs& pair, std::vector<Span>* spans,
                   std::string* error) {
  const std::string label = "MUL '" + pair.dstmul->path() + "'";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  const bool ok = walk_records(
      no_mapping, pair,
      [&](std::uint64_t id, IndexRecord* record, bool, SourceId) {
        if (record->empty()) return true;
        std::string reason;
        if (!data_inside_file(*record, label, pair.dstmul->size(), &reason)) {
          *error = "record " + std::to_string(id) + ": " + reason;
          return false;
        }
        // Widened before the addition, so that an end past 4 GiB does not wrap.
        ranges.emplace_back(record->offset, std::uint64_t{record->offset} + record->length);
        return true;
      },
      error);
  if (!ok) return false;
  // Comparing with the last span alone is enough only in sorted order, which span_of() needs too.
  std::sort(ranges.begin(), ranges.end());
  for (const auto& range : ranges) {
    // Ranges 0-10, 5-20 and 20-30 give spans 0-20 and 20-30: those that merely touch stay apart.
    if (!spans->empty() && range.first < spans->back().end) {
      spans->back().end = std::max(spans->back().end, range.second);
    } else {
      spans->push_back(Span{range.first, range.second, kNotPlaced});
    }
  }
  return true;
}

// The span that holds bytes from `offset` on.
Span* span_of(std::vector<Span>* spans, std::uint64_t offset) {
  // Finds the first span beginning after `offset` and steps back one; the offset must come from a
  // collected record, or there may be none before it.
  auto it = std::upper_bound(spans->begin(), spans->end(), offset,
                             [](std::uint64_t at, const Span& span) { return at < span.begin; });
  return &*(it - 1);
}

}  // namespace

bool repack_pair(InputFile* idx, InputFile* mul, OutputFile* out_idx, OutputFile* out_mul,
                 CopyMethod method, RepackSummary* summary, std::string* error) {
  *summary = RepackSummary();
  summary->trailing_bytes = idx->size() % kIndexRecordSize;
  const RecordMap no_mapping;
  const MergeInputs pair{{}, idx, mul};
  std::vector<Span> spans;
  if (!collect_spans(no_mapping, pair, &spans, error)) return false;

  const std::unique_ptr<DataCopier> copier = make_range_copier(method, mul, out_mul);
  const std::unique_ptr<unsigned char[]> out(new unsigned char[kIndexOutRecords * kIndexRecordSize]);
  std::size_t used = 0;
  std::uint64_t data_size = 0;
  const bool ok = walk_records(
      no_mapping, pair,
      [&](std::uint64_t id, IndexRecord* record, bool, SourceId) {
        if (!record->empty()) {
          Span* span = span_of(&spans, record->offset);
          if (span->placed == kNotPlaced) {
            span->placed = data_size;
            data_size += span->end - span->begin;
            if (!copier->Append(mul, span->begin, span->end - span->begin, error)) return false;
          }
          // A record at 120 in a span from 100 that was placed at 40 now begins at 60.
          const std::uint64_t offset = span->placed + (record->offset - span->begin);
          // Tested while still 64 bits wide, as the cast below would silently wrap.
          if (offset >= kNoDataOffset) {
            *error = "record " + std::to_string(id) + ": its data would begin at byte " +
                     std::to_string(offset) +
                     " of the output data file, beyond what a 32-bit offset can address";
            return false;
          }
          record->offset = static_cast<std::uint32_t>(offset);
        }
        // Empty records are written too, offset untouched, so every record keeps its position.
        encode_record(*record, out.get() + used * kIndexRecordSize);
        ++summary->records;
        if (++used == kIndexOutRecords) {
          if (!out_idx->Write(out.get(), used * kIndexRecordSize, error)) return false;
          used = 0;
        }
        return true;
      },
      error);
  summary->data_bytes = data_size;
  // Cannot underflow: spans are disjoint, lie inside `mul` and are counted once.
  summary->dropped_bytes = mul->size() - data_size;
  // Writes the last, partly filled batch, unless the walk failed.
  return ok && out_idx->Write(out.get(), used * kIndexRecordSize, error) && copier->Finish(error);
}
