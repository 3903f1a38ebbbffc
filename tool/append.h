// The append: the destination pair patched in place. The data of the
// replaced records goes to the end of the destination data file and a new
// index is written beside the destination index; every other record keeps
// its offset, so the cost is the index plus the patch's data, whatever the
// size of the data file.
//
//   AppendPlan plan;                    // every bound checked, nothing written
//   plan_append(map, in, &plan, &error);
//   append_data(plan, in, &mul, nullptr, &error);   // mul: AppendFile
//   write_appended_index(map, in, plan, &idx, &error);
//
// The data is appended in destination order, each distinct content once:
// records that name the same source bytes, or bytes of the same content
// (found by a hash of records of equal length, confirmed byte by byte),
// share one copy. A replaced record with no data is written as the source
// holds it. Bytes the earlier index named stay where they are, so until the
// new index is in place the earlier index still describes its pair exactly.

#ifndef IDXMERGE_TOOL_APPEND_H_
#define IDXMERGE_TOOL_APPEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "file_io.h"
#include "merge.h"

// Bytes of a source pair's data file appended as one piece.
struct AppendPiece {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint16_t pair = 0;
};

// A replaced record with data, and where the append puts it.
struct PlacedRecord {
  std::uint64_t id = 0;
  std::uint32_t offset = 0;  // in the grown data file
};

struct AppendPlan {
  std::uint64_t original_size = 0;  // DSTMUL's length before the append
  std::uint64_t appended_bytes = 0;
  std::vector<AppendPiece> pieces;  // in the order they are appended
  // Each replaced record with data, in destination order, with its new offset.
  std::vector<PlacedRecord> placed;
  // records, replaced, runs and trailing_bytes as a merge counts them;
  // data_bytes is DSTMUL's length after the append.
  MergeSummary summary;
  // The bytes of the grown data file that the new records name, counted in
  // the plan's one pass over the indexes with a fixed table and no sort:
  // every appended byte, and of the earlier ones those the unreplaced
  // records name, exact where records that share bytes lie close together
  // in the index or in a few ascending runs, and for records that share
  // nothing in any order; elsewhere more, never fewer. Known before a byte
  // is written, so that its warning comes before the append.
  std::uint64_t used_bytes = 0;
};

// Reads both indexes and checks, before anything is written: every
// unreplaced destination record with data against DSTMUL's size, every
// mapped source record against its SRCIDX and its data against its SRCMUL, and that
// every appended record's offset fits 32 bits below 0xFFFFFFFF. Fails with
// a reason naming the record and the file, as the merge words it. Reads the
// data of replaced records only where two of them have the same length.
bool plan_append(const RecordMap& map, const MergeInputs& in, AppendPlan* plan,
                 std::string* error);

// Is shown the appended bytes as they go out, each once and in order: `at`
// is where `data` lies within the appended part (0 for its first byte).
class AppendedBytesSink {
 public:
  virtual ~AppendedBytesSink() = default;
  virtual bool Take(std::uint64_t at, const unsigned char* data, std::size_t n,
                    std::string* error) = 0;
};

// Appends the planned pieces of the source pairs' data files in `in` to
// `mul`, which must hold plan.original_size bytes, pieces that lie back to
// back in one data file in one read. With
// no `sink` they are copied by the kernel where it can; with one they pass
// through a buffer of this process, which shows them to the sink, so that
// one who needs the bytes (the undo's digest) does not read them again. A
// failure leaves the appended part as it is (the caller truncates it back).
bool append_data(const AppendPlan& plan, const MergeInputs& in, AppendFile* mul,
                 AppendedBytesSink* sink, std::string* error);

// Writes the new index to `idx`: each unreplaced record byte for byte, each
// replaced one as the source holds it with its offset from the plan.
bool write_appended_index(const RecordMap& map, const MergeInputs& in, const AppendPlan& plan,
                          OutputFile* idx, std::string* error);

// The warning, without "warning: ", for a data file of `size` bytes of
// which only `used` are named by a record, when the rest exceeds half of
// it; empty otherwise.
std::string unused_bytes_warning(const std::string& dmulfile, std::uint64_t size,
                                 std::uint64_t used);

#endif  // IDXMERGE_TOOL_APPEND_H_
