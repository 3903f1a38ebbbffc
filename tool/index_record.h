// The index record: 12 bytes, three little-endian 32-bit fields.
//
//   bytes 0-3   offset  where the record's data begins in the data file;
//                       0xFFFFFFFF means the record has no data
//   bytes 4-7   length  number of bytes of data; 0 means no data
//   bytes 8-11  extra   carried through unchanged
//
// Record n of an index file occupies bytes 12n to 12n+11; n is its id.
// Fields are decoded byte by byte so the format does not depend on the
// host's byte order or struct padding.

#ifndef IDXMERGE_TOOL_INDEX_RECORD_H_
#define IDXMERGE_TOOL_INDEX_RECORD_H_

#include <cstddef>
#include <cstdint>

constexpr std::size_t kIndexRecordSize = 12;
constexpr std::uint32_t kNoDataOffset = 0xFFFFFFFFu;

struct IndexRecord {
  std::uint32_t offset = kNoDataOffset;
  std::uint32_t length = 0;
  std::uint32_t extra = 0;

  // A record is empty when either field says so; empty records are copied
  // exactly as they were read.
  bool empty() const { return offset == kNoDataOffset || length == 0; }
};

inline std::uint32_t decode_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void encode_u32(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline IndexRecord decode_record(const unsigned char* p) {
  IndexRecord r;
  r.offset = decode_u32(p);
  r.length = decode_u32(p + 4);
  r.extra = decode_u32(p + 8);
  return r;
}

inline void encode_record(const IndexRecord& r, unsigned char* p) {
  encode_u32(r.offset, p);
  encode_u32(r.length, p + 4);
  encode_u32(r.extra, p + 8);
}

#endif  // IDXMERGE_TOOL_INDEX_RECORD_H_
