// The undo of a run: the patch that takes the pair a run writes back to the
// destination as it was before the run. It is what idxdiff writes with the
// result as the old pair and the earlier destination as the new one
// (see diff.h, patch_base.h), but made without reading the result, which
// need not exist yet, or the whole destination: only the records the run
// replaces and their data, so that it costs what the patch costs, whatever
// the size of the archive.
//
//   check_undo_target(paths, run_files, &error);  // before anything is written
//   UndoPlan plan;
//   plan_undo(map, in, ResultDigests::kReadNow, &plan, &error);  // before anything is written
//   if (plan.changes_nothing()) ...                // no undo: say no_undo_line()
//   UndoData data;
//   write_undo_data(plan, in.dstmul, &idx, &mul, &data, &error);
//   write_undo_config(plan, data, paths, writer, &cfg, &error);
//   // cfg, idx and mul, created by the caller for undo_files(paths.dir),
//   // are closed and committed with the run's own outputs, in one update.
//
// The append, which moves the source's data itself, digests it as it goes:
//
//   plan_undo(map, in, ResultDigests::kFromTheAppend, &plan, &error);
//   write_undo_data(plan, in.dstmul, &idx, &mul, &data, &error);
//   AppendedResultDigester digester(append_plan, in, &plan);
//   append_data(append_plan, in, &dstmul, &digester, &error);
//   digester.Finish(&error);
//   write_undo_config(plan, data, paths, writer, &cfg, &error);
//
// The undo maps exactly the ids whose record the run changes, compared by
// content as idxdiff compares them; patch.idx holds their earlier records
// and patch.mul their data, each distinct data once; patch.cfg carries the
// base lines: the destination's record count and, per run of consecutive
// changed ids, the digest of the records the run puts there and of those
// it replaces. Applied to the result it gives every record back, and the
// base check says "already applied" of the destination as it was.

#ifndef IDXMERGE_TOOL_UNDO_H_
#define IDXMERGE_TOOL_UNDO_H_

#include <string>
#include <vector>

#include "append.h"
#include "config.h"
#include "diff.h"
#include "file_io.h"
#include "merge.h"
#include "patch_base.h"

// The undo's three files in DIR.
struct UndoFiles {
  std::string config, index, data;  // DIR/patch.cfg, DIR/patch.idx, DIR/patch.mul
};
UndoFiles undo_files(const std::string& dir);

struct UndoPaths {
  std::string dir;  // as the user wrote it
  // The pair the run writes, as the user would name it: the destination's
  // paths as given when written in place, otherwise idx.wfg and mul.wfg in
  // the working directory or the output directory.
  std::string result_index, result_data;
};

// DIR is a directory, or it is not there and its parent is one, so that
// make_undo_directory makes it; otherwise false with "undo directory 'DIR':
// reason" ("undo directory 'a/u' cannot be made: 'a': reason" where the
// parent is not a directory).
bool check_undo_directory(const std::string& dir, std::string* error);

// For a dry run, which writes nothing: fails where the run could not create
// the undo's temporaries in DIR (a read-only file system), or, for a DIR
// the run would make, a file in its parent (probe_directory, which leaves
// nothing there even when the run is killed). DIR is left as it was, and
// none is made.
bool probe_undo_directory(const std::string& dir, std::string* error);

// A file the run reads or writes, which no file of the undo may be.
struct RunFile {
  std::string key;  // how messages name it: "SRCIDX", "the configuration"
  std::string path;
};

// A DIR that is not there may not take the name of a file of the run
// (`run_files`, compared as names, however spelt): the run would make it,
// and then meet a directory where it reads or writes that file. False with
// "undo directory 'idx.wfg' cannot be made: it would take the name of the
// run's output 'idx.wfg'; ...".
bool check_undo_directory_name(const std::string& dir, const std::vector<RunFile>& run_files,
                               std::string* error);

// Makes DIR where it is not there and its parent is a directory (one level,
// as mkdir makes it), in *made, which removes it again if the run leaves it
// empty; nothing where DIR is a directory already. False, having made
// nothing, as check_undo_directory says, or where DIR cannot be made.
bool make_undo_directory(const std::string& dir, MadeDirectory* made, std::string* error);

// Checks, before the run writes anything, that the undo can be written as
// `paths` say: DIR is a directory (or, for a dry run, one the run would
// make: check_undo_directory); it holds none of patch.cfg, patch.idx and
// patch.mul, since an earlier undo may be the only way back and is never
// replaced; none of those is one of `run_files` (compared as files, however
// spelt); and each path of patch.cfg can be written as a configuration
// value, if need be with runs of '/' made one. Otherwise false with one line
// naming the file and the reason.
bool check_undo_target(const UndoPaths& paths, const std::vector<RunFile>& run_files,
                       std::string* error);

struct UndoPlan {
  // records: DSTIDX's whole-record count, which the result's is; changed:
  // the ids whose record the run changes, each with its record as DSTIDX
  // holds it before the run. packed_bytes is not known (the whole
  // destination is not read): 0.
  PairDiff diff;
  // Of each changed id, the source record the run puts there, and its pair.
  std::vector<IndexRecord> results;
  std::vector<std::uint16_t> result_pairs;
  // One per run of consecutive changed ids: old_records digests what the
  // result holds there (the records of `results`), digested by plan_undo
  // or by an AppendedResultDigester. Its new_records, the destination's
  // records before the run, are digested by write_undo_data as it reads them
  // for patch.mul.
  std::vector<BaseRun> runs;

  bool changes_nothing() const { return diff.changed.empty(); }
};

// Who digests the data the result takes from the source: plan_undo, which
// reads it, or the append as it moves it (AppendedResultDigester).
enum class ResultDigests { kReadNow, kFromTheAppend };

// Plans the undo of the merge of `in` (open) by `map`, before the run
// writes anything: reads the destination records of the mapped ids within
// DSTIDX, the source records the merge reads, and the data of a
// mapped id's two records where they have data of one length and extra (to
// compare them), and with kReadNow the data of the source records that
// replace others (to digest them); nothing else of the destination. Fails,
// with one line naming the ids and the file, where a mapped source record
// lies beyond the end of SRCIDX, a record's data beyond the end of its
// data file (a replaced one's too: the undo must hold it), patch.mul would
// pass what 32-bit offsets address, or a read fails.
bool plan_undo(const RecordMap& map, const MergeInputs& in, ResultDigests digests,
               UndoPlan* plan, std::string* error);

// Digests the result's side of an undo planned with kFromTheAppend from the
// bytes the append moves (append_data's sink), filling each run's
// old_records once Finish succeeds. A changed record whose data the append
// moved before it was needed (data shared with an earlier record) is read
// again from its source pair's data file in `in`, at its own offset.
class AppendedResultDigester : public AppendedBytesSink {
 public:
  AppendedResultDigester(const AppendPlan& append, const MergeInputs& in, UndoPlan* undo);
  ~AppendedResultDigester() override;

  bool Take(std::uint64_t at, const unsigned char* data, std::size_t n,
            std::string* error) override;
  // Once every appended byte was taken: digests the records left and sets
  // the runs' old_records; fails where a record's data never came.
  bool Finish(std::string* error);

 private:
  bool DigestUpTo(std::uint64_t at, const unsigned char* data, std::size_t n,
                  std::string* error);
  void EndRecord();

  const MergeInputs& in_;
  UndoPlan* undo_;
  // Of each changed record with data, where it lies within the appended
  // bytes; unused for one without. A record the append did not place (it
  // places every one) would be read back rather than taken from bytes that
  // are not its own.
  static constexpr std::uint64_t kNotAppended = ~std::uint64_t{0};
  std::vector<std::uint64_t> appended_at_;
  RecordDigester digester_;
  std::size_t next_ = 0;       // the changed record being digested
  std::uint32_t done_ = 0;     // of its data bytes
  std::size_t run_ = 0;        // the run it belongs to
  std::uint64_t streamed_ = 0;  // appended bytes taken so far
};

// Writes the undo of `plan` into the caller's outputs, created for
// undo_files(paths.dir) and left open, in two steps: patch.idx and
// patch.mul, then patch.cfg, saying it was written by `writer` ("idxmerge
// 1.0.0"), once every run's old_records is known. The earlier data is read
// from `dstmul` as the plan found it (a data file grown in place since
// still holds it), exactly the bytes of the changed records, each once
// (twice where build_patch looks for data shared between them).
struct UndoData {
  Patch patch;
  std::vector<RecordDigest> earlier_digests;  // each run's new_records
};
bool write_undo_data(const UndoPlan& plan, InputFile* dstmul, OutputFile* idx, OutputFile* mul,
                     UndoData* data, std::string* error);
bool write_undo_config(const UndoPlan& plan, const UndoData& data, const UndoPaths& paths,
                       const std::string& writer, OutputFile* cfg, std::string* error);

// The line of the plan of a dry run that names the undo: "undo: DIR/patch.cfg".
std::string undo_plan_line(const std::string& dir);

// What a run that changes no record says instead of writing an undo.
std::string no_undo_line();

#endif  // IDXMERGE_TOOL_UNDO_H_
