/*
 * Recomputes, record by record, what a merge has to give. input_record picks the source of each
 * output record, and both public functions walk the destination ids in order through it, adding up
 * the lengths of the non-empty records to know where the next one's data belongs. Call
 * merge_should_succeed first: check_merge_outputs relies on the input ranges checked there.
 */
#include "merge_oracle.h"

#include <cstdint>

#include "index_record.h"

namespace {

IndexRecord record_at(const std::string& index, std::uint64_t n) {
  return decode_record(reinterpret_cast<const unsigned char*>(&index[n * kIndexRecordSize]));
}

// The record an output record is made from, and the data file it points into.
// Returns false when a mapped source record is missing.
bool input_record(const MergeCase& c, std::uint64_t n, IndexRecord* r, const std::string** data) {
  // Mapped ids have 16 bits, so without the range check record 65536 would be cast to 0 and take
  // the mapping of id 0.
  const auto it = n <= 0xFFFF ? c.tilemap.find(static_cast<std::uint16_t>(n)) : c.tilemap.end();
  if (it == c.tilemap.end()) {
    *r = record_at(c.dstidx, n);
    *data = &c.dstmul;
    return true;
  }
  if ((std::uint64_t{it->second} + 1) * kIndexRecordSize > c.srcidx.size()) return false;
  *r = record_at(c.srcidx, it->second);
  *data = &c.srcmul;
  return true;
}

}  // namespace

bool merge_should_succeed(const MergeCase& c) {
  std::uint64_t out = 0;
  for (std::uint64_t n = 0; n < c.dstidx.size() / kIndexRecordSize; ++n) {
    IndexRecord r;
    const std::string* data = nullptr;
    if (!input_record(c, n, &r, &data)) return false;
    if (r.empty()) continue;
    // The sum is taken in 64 bits so that it cannot wrap. Only a record with data needs an output
    // offset, and that must stay below kNoDataOffset, the mark of a record without data.
    if (std::uint64_t{r.offset} + r.length > data->size() || out >= kNoDataOffset) return false;
    out += r.length;
  }
  return true;
}

std::string check_merge_outputs(const MergeCase& c, const std::string& out_idx,
                                const std::string& out_mul) {
  const std::uint64_t records = c.dstidx.size() / kIndexRecordSize;
  if (out_idx.size() != records * kIndexRecordSize) {
    return "output index holds " + std::to_string(out_idx.size()) + " bytes, expected " +
           std::to_string(records * kIndexRecordSize);
  }
  std::uint64_t expected_offset = 0;
  for (std::uint64_t n = 0; n < records; ++n) {
    IndexRecord in;
    const std::string* data = nullptr;
    if (!input_record(c, n, &in, &data)) return "record " + std::to_string(n) + ": no source";
    const IndexRecord out = record_at(out_idx, n);
    const std::string where = "record " + std::to_string(n) + ": ";
    if (in.empty()) {
      if (out.offset != in.offset || out.length != in.length || out.extra != in.extra) {
        return where + "an empty record was changed";
      }
      continue;
    }
    if (out.length != in.length || out.extra != in.extra) return where + "length or extra changed";
    if (out.offset != expected_offset) return where + "offset is not where its data was packed";
    // compare would cut short a range that runs past the end and throw for a start beyond it, so
    // the bounds come first.
    if (std::uint64_t{out.offset} + out.length > out_mul.size()) {
      return where + "points beyond the output data";
    }
    if (out_mul.compare(out.offset, out.length, *data, in.offset, in.length) != 0) {
      return where + "data differs from its input";
    }
    expected_offset += in.length;
  }
  if (out_mul.size() != expected_offset) return "output data has bytes no record names";
  return "";
}
