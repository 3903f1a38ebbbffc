// The difference of two pairs as a patch: the records that an old pair and
// a new pair of the same record count hold differently, and the source pair
// and configuration that idxmerge applies to the old pair to get what it
// writes of the new one.
//
// Two records of one id differ when
//   - both have data, and the data bytes, the length or `extra` differ;
//   - one has data and the other has none;
//   - neither has data and their 12 bytes differ (a merge copies such
//     records as they stand).
// Where the data lies (`offset`) does not count.
//
// The patch:
//   patch.idx  one record per differing id, in id order (source id s is the
//              s-th differing id): the new record, its offset pointing into
//              patch.mul when it has data, as it stands otherwise;
//   patch.mul  each distinct data of the differing records once, in order
//              of first use; records with identical data share it;
//   patch.cfg  a "//" line saying what made it, the four path lines (the
//              patch as source, the old pair as destination:
//              shared_patch_paths), then one id line per run of
//              consecutive differing ids ("0-41 = 1000").
//
// Merging the patch into the old pair writes, byte for byte, what a merge
// writes of the new pair with no record replaced: the same records in the
// same order, all data packed anew.

#ifndef IDXMERGE_TOOL_DIFF_H_
#define IDXMERGE_TOOL_DIFF_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_io.h"
#include "index_record.h"
#include "merge.h"

struct DiffInputs {
  InputFile* oldidx = nullptr;
  InputFile* oldmul = nullptr;
  InputFile* newidx = nullptr;
  InputFile* newmul = nullptr;
};

enum class CompareMethod {
  kFastest,   // compare mapped files in place where the platform can map them
  kPortable,  // positional reads into bounded buffers
  // Positional reads of just the bytes asked for, nothing mapped and
  // nothing read ahead: for a few records of a large file.
  kExactReads,
};

// Compares records of one id as the diff does (see above), the data of the
// one in `a_data`, of the other in `b_data`. Reads data only where both
// records have data of one length and extra, and only theirs.
class RecordComparer {
 public:
  RecordComparer(InputFile* a_data, InputFile* b_data, CompareMethod method);
  ~RecordComparer();
  RecordComparer(const RecordComparer&) = delete;
  RecordComparer& operator=(const RecordComparer&) = delete;

  // *differ tells whether `a` and `b` differ; the data of each must have
  // been checked to lie inside its file. Fails only where a read fails.
  bool Differ(const IndexRecord& a, const IndexRecord& b, bool* differ, std::string* error);

 private:
  struct Views;
  std::unique_ptr<Views> views_;
  bool one_data_file_;
};

// A comparer of each source pair's data file with the destination's, for
// source records compared with the destination records they replace
// (CompareMethod::kExactReads): made when the pair's first record comes.
class SourceComparers {
 public:
  explicit SourceComparers(const MergeInputs& in);
  RecordComparer* Of(std::uint16_t pair);

 private:
  const MergeInputs& in_;
  std::vector<std::unique_ptr<RecordComparer>> comparers_;
};

// A record of the new pair that the old pair holds differently.
struct ChangedRecord {
  std::uint16_t id = 0;
  IndexRecord record;  // as the new index holds it
};

struct PairDiff {
  std::uint64_t records = 0;  // whole records of each index
  std::uint64_t old_trailing_bytes = 0;  // ignored partial record at the end
  std::uint64_t new_trailing_bytes = 0;
  std::uint64_t packed_bytes = 0;  // data of the new pair, packed as a merge packs it
  std::vector<ChangedRecord> changed;  // in id order
};

// Compares the two pairs (all four open) record by record. Fails, with one
// line of reason, when they cannot be made into a patch: the record counts
// differ, an id beyond 65535 differs, a record of either pair has data
// beyond the end of its data file, the new pair's data packed anew would not
// fit 32-bit offsets, or a read fails. Memory use does not grow with the
// length of a record or the size of an index.
bool diff_pairs(const DiffInputs& in, CompareMethod method, PairDiff* diff, std::string* error);

// A piece of the new data file that patch.mul holds, in order.
struct DataPiece {
  std::uint64_t offset = 0;  // in the new data file
  std::uint32_t length = 0;
};

struct Patch {
  std::vector<IndexRecord> records;  // patch.idx, source id = position
  std::vector<DataPiece> pieces;     // patch.mul, one after the other
  std::uint64_t data_bytes = 0;      // size of patch.mul
};

// Builds the patch's records and data of `diff`, reading the new data file
// to find records with identical data (a hash of each candidate, confirmed
// byte by byte).
bool build_patch(const PairDiff& diff, InputFile* newmul, CompareMethod method, Patch* patch,
                 std::string* error);

// Writes patch.idx of `patch`.
bool write_patch_index(const Patch& patch, OutputFile* idx, std::string* error);

// Writes patch.idx and patch.mul of `patch`, the data taken from `newmul`.
bool write_patch(const Patch& patch, InputFile* newmul, CompareMethod method, OutputFile* idx,
                 OutputFile* mul, std::string* error);

// What a merge of the patch into the old pair does, as check_merge gives it
// for patch.cfg: the plan that its dry run prints.
MergeSummary patch_summary(const PairDiff& diff);

// The patch's id map: differing id -> its position among them.
TileMap patch_tilemap(const PairDiff& diff);

struct PatchPaths {
  std::string srcidx, srcmul;  // the patch's index and data file
  std::string dstidx, dstmul;  // the old pair
};

// The paths patch.cfg names, for a patch that is handed on: the patch's
// own files as the working directory reaches them by a relative path where
// one exists, so that no folder above the two shows; the old pair by their
// names alone, since a patch is applied in the directory of the pair it
// patches (idxmerge takes the patch's own files from beside patch.cfg).
PatchPaths shared_patch_paths(const std::string& patch_index, const std::string& patch_data,
                              const std::string& oldidx, const std::string& oldmul);

// The four path lines of patch.cfg, each read back by the configuration
// reader as the path itself. Fails with the reason when a path cannot be
// written as a configuration value.
bool format_patch_paths(const PatchPaths& paths, std::string* lines, std::string* error);

// The whole of patch.cfg: `heading` (one "//" line), the path lines, a blank
// line and the id lines.
std::string patch_config_text(const std::string& heading, const std::string& path_lines,
                              const PairDiff& diff);

#endif  // IDXMERGE_TOOL_DIFF_H_
