// The append: the destination pair patched in place. The data of the
// replaced records goes to the end of the destination data file and a new
// index is written beside the destination index; every other record keeps
// its offset, so the cost is the index plus the patch's data, whatever the
// size of the data file.
//
//   AppendPlan plan;                    // every bound checked, nothing written
//   plan_append(map, in, &plan, &error);
//   digest_appended_pieces(plan, in, &pieces, &error);  // for the record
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

// A replaced record with data, and where the new index points it: into the
// appended part, or, for one that equals the destination's own record,
// where that record's data lies.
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
  // The replaced records that differ from the destination's own, compared
  // as idxdiff compares them: those the append changes.
  std::uint64_t changed = 0;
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

  // No record changes: nothing is to be appended, and the new index would
  // be the earlier one.
  bool changes_nothing() const { return changed == 0; }
};

// Reads both indexes and checks, before anything is written: every
// unreplaced destination record with data against DSTMUL's size, every
// mapped source record against its SRCIDX and its data against its SRCMUL, and that
// every appended record's offset fits 32 bits below 0xFFFFFFFF. Fails with
// a reason naming the record and the file, as the merge words it. A mapped
// record whose content equals the destination's own is kept as the
// destination holds it, and nothing is appended for it. Reads the data of
// replaced records only where two of them, or one and the destination's
// record it replaces, have the same length (and extra).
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

// The appended bytes go out in writes of this many bytes, the last one
// shorter: few calls, and a buffer no larger than what the index's writing
// touches after it, so that the append with an undo faults in hardly more
// pages than the append alone (a page first touched can cost as much as
// several calls).
constexpr std::size_t kAppendPieceBytes = 128 * 1024;

// The pieces append_data() will write, each with its digest, read from the
// source pairs' data files in `in` before a byte is appended: what the
// update record holds, so that a later run can tell the append's bytes
// from another program's.
bool digest_appended_pieces(const AppendPlan& plan, const MergeInputs& in,
                            std::vector<AppendedPiece>* pieces, std::string* error);

// Appends the planned pieces of the source pairs' data files in `in` to
// `mul`, which must hold plan.original_size bytes, pieces that lie back to
// back in one data file in one read, through a buffer of this process (the
// kernel copies into no file opened for appending), in writes of
// kAppendPieceBytes. Where there is a `sink` it is shown the bytes, so that
// one who needs them (the undo's digest) does not read them again. A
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
