// The merge: the destination pair, with the records that the id map names
// replaced from the source pair, packed anew into the output pair.
//
// Output record n belongs to destination record n. An empty record (offset
// 0xFFFFFFFF or length 0) is written exactly as it was read; a non-empty one
// gets its data appended to the output data file and its offset set to where
// that data begins there, so the data of the output is packed in record
// order with no gaps. Destination ids above 65535 are never mapped. A
// trailing part of a destination record is ignored.

#ifndef IDXMERGE_TOOL_MERGE_H_
#define IDXMERGE_TOOL_MERGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "file_io.h"
#include "index_record.h"

// The index and data file of one source pair.
struct SourcePair {
  InputFile* index = nullptr;
  InputFile* data = nullptr;
};

// The destination pair, and the source pairs whose records replace some of
// its own: one for each configuration of the run, in their order.
struct MergeInputs {
  std::vector<SourcePair> sources;
  InputFile* dstidx = nullptr;  // destination index
  InputFile* dstmul = nullptr;  // destination data
};

// What takes the place of a destination record: record `id` of the source
// pair `pair` (an index into MergeInputs::sources).
struct SourceId {
  std::uint16_t id = 0;
  std::uint16_t pair = 0;
};

// Destination id -> the source record that takes its place: every pass over
// the destination reads the run's replacements from this one map, however
// many configurations they came from.
using RecordMap = std::map<std::uint16_t, SourceId>;

// The map of a run of one configuration: each destination id of `tilemap`
// takes its source id of pair 0.
RecordMap one_pair_map(const TileMap& tilemap);

enum class CopyMethod {
  // Where the platform has them: long runs of data that are not in the page
  // cache copied by the kernel, the rest from mapped inputs with gathered
  // writes. Elsewhere kPortable.
  kFastest,
  kPortable,  // positional reads into a staging buffer
  // For tests of kFastest's paths: every run of more than about 1.5 KiB
  // copied by the kernel, in calls of about 4 KiB, and the rest mapped; and
  // the same with the kernel taken to refuse every input.
  kKernelCopyForTest,
  kKernelCopyRefusedForTest,
};

// Consecutive destination ids that take consecutive source ids of one pair.
struct ReplacedRun {
  std::uint32_t first_destination = 0;
  std::uint16_t first_source = 0;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;  // data the source records bring; an empty one brings 0
  std::uint16_t pair = 0;   // the source pair
};

// What a merge does (or, in a dry run, would do).
struct MergeSummary {
  std::uint64_t records = 0;         // records written to the output index
  std::uint64_t replaced = 0;        // of them, taken from the source pair
  std::uint64_t data_bytes = 0;      // size of the output data file
  std::uint64_t trailing_bytes = 0;  // ignored partial record at the end
  std::vector<ReplacedRun> runs;     // the replaced records, each run as long as possible
};

// True when the data of the non-empty `record` lies wholly inside its data
// file of `data_size` bytes; otherwise false with the reason, naming the
// file as `data_label`: "data at offset 6, length 3 (bytes 6 to 8) lies
// beyond the end of DSTMUL 'd.mul' (8 bytes)".
bool data_inside_file(const IndexRecord& record, const std::string& data_label,
                      std::uint64_t data_size, std::string* reason);

// Checks that the data of the non-empty `record` lies inside its data file
// (`data_size` bytes, named `data_label` in the reason) and gives the record
// its place in the output data file, which holds *mul_size bytes so far:
// record->offset becomes *mul_size and *mul_size grows by the length. Fails
// when the data does not lie wholly inside the file, or when the new offset
// would be 0xFFFFFFFF or more (beyond what a 32-bit offset can address).
bool place_record(IndexRecord* record, const std::string& data_label, std::uint64_t data_size,
                  std::uint64_t* mul_size, std::string* reason);

// Counts the destination record `id`, replaced by `record` (source record
// `source`), in summary->replaced and summary->runs.
void count_replaced(std::uint64_t id, SourceId source, const IndexRecord& record,
                    MergeSummary* summary);

// "destination id 7", or "destination id 7 (source id 2)" with a source id:
// how messages name a record.
std::string id_context(std::uint64_t destination_id, const std::uint16_t* source_id);

// The source records that the entries of a map below the end of the
// destination index name: all of the source indexes that a pass over the
// destination reads, each record read once, nearby ids of one index in one
// read. Memory grows with the entries, never with the source indexes.
class SourceRecords {
 public:
  bool Load(const RecordMap& map, const MergeInputs& in, std::string* error);
  // The record of the k-th entry of the map (in id order), destination id
  // `id`, which takes `source`. Fails, naming both ids and the file, where
  // it lies beyond the end of its SRCIDX.
  bool Pick(std::size_t k, std::uint64_t id, SourceId source, const MergeInputs& in,
            IndexRecord* record, std::string* error) const;
  // Of the k-th entry, read or not.
  const IndexRecord& at(std::size_t k) const { return records_[k]; }

 private:
  std::vector<IndexRecord> records_;
  std::vector<bool> found_;  // within its index
};

// The walk of the destination index that every pass over it shares: calls
// visit(id, record, mapped, source) for every whole destination record in
// order, with a mapped one's source record in its place. A mapped source id
// whose record lies beyond the end of its SRCIDX fails the walk, with a
// reason naming both ids and the file; so does visit returning false (with
// its reason in *error). Memory does not grow with the size of the index.
using RecordVisit = std::function<bool(std::uint64_t id, IndexRecord* record, bool mapped,
                                       SourceId source)>;
bool walk_records(const RecordMap& map, const MergeInputs& in, const RecordVisit& visit,
                  std::string* error);
// The same walk, with the destination's own record of each id too (for a
// mapped id, the one its source record replaces).
using ReplacingVisit =
    std::function<bool(std::uint64_t id, IndexRecord* record, const IndexRecord& earlier,
                       bool mapped, SourceId source)>;
bool walk_replacing_records(const RecordMap& map, const MergeInputs& in,
                            const ReplacingVisit& visit, std::string* error);

// Appends record data to an output data file, in call order: the merge's
// writer, which merges adjacent ranges and picks a way of copying each.
class DataCopier {
 public:
  virtual ~DataCopier() = default;
  virtual bool Append(InputFile* in, std::uint64_t offset, std::uint64_t length,
                      std::string* error) = 0;
  // Writes out whatever is still pending.
  virtual bool Finish(std::string* error) = 0;
  // Shows the next `count` destination records, ids from `first_id` on, as
  // read from the index, before any of their data is appended.
  virtual void Expect(const unsigned char* /*records*/, std::size_t /*count*/,
                      std::uint64_t /*first_id*/) {}
};

// The merge's writer for ranges of the one data file `in` (checked by the
// caller to lie inside it), written to `out`.
std::unique_ptr<DataCopier> make_range_copier(CopyMethod method, InputFile* in, OutputFile* out);

// Runs the merge from `in` (open, read from the start) into the empty
// outputs `idx` and `mul`, each destination id of `map` taking its source
// record. Every mapped source record must lie inside its source index and
// all data inside its data file; otherwise the merge fails
// with a reason that names the destination id, the source id and the file.
// Memory use does not grow with the size of a record.
// Called now and then during a merge with the destination records done, of
// how many, and the bytes placed in the outputs so far.
using MergeProgress =
    std::function<void(std::uint64_t done, std::uint64_t total, std::uint64_t bytes)>;

bool copyart(const RecordMap& map, const MergeInputs& in, OutputFile* idx, OutputFile* mul,
             CopyMethod method, MergeSummary* summary, std::string* error,
             const MergeProgress& progress = nullptr);

// The dry run of copyart: the same checks with the same reasons, and the
// same summary, without reading any data or writing anything.
bool check_merge(const RecordMap& map, const MergeInputs& in, MergeSummary* summary,
                 std::string* error);

#endif  // IDXMERGE_TOOL_MERGE_H_
