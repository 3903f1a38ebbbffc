// The base of a patch: what idxdiff records in patch.cfg about the pair a
// patch was made from, so that idxmerge can tell the pair it is given is that
// one, one the patch was already applied to, or another, before it writes.
//
// The base is a few "//" comment lines, which the configuration reader
// ignores, so a patch.cfg with a base merges like one without:
//
//   // idxmerge patch 1 from idxdiff 1.0.0: 9:patch.idx 9:patch.mul
//   // base records 4
//   // base ids 1-2 old 5f0c...(32 hex digits) new 9a31...(32 hex digits)
//
// They are read in the configuration reader's pass, wherever they stand
// (so from a pipe too), and in any case: a line is one of them when, after
// blanks (" \t\v\f", a no-break space C2 A0 or a lone A0, byte order
// marks), two or more "/" and blanks again, its text is "idxmerge patch",
// "base records" or "base ids" and a number. A configuration with any of
// them is a patch, and one whose base cannot be read is refused: an edited
// line never turns the check off without a word.
//
// The first line names the patch format (1), the program that wrote it and
// the patch's own index and data file as they lie beside patch.cfg, each
// name with its length in bytes before it, so that any name can stand there.
// "records" is the whole-record count of the pair the patch was made from.
// One "ids" line per id line of the patch: the destination ids it replaces,
// the digest of those records in the old pair and in the new one.
//
// A digest covers a run of records in order, by what a merge makes of them:
// for a record with data, its length, `extra` and data bytes; for one
// without, its 12 bytes as they stand; never where the data lies. It is
// XXH3-128 of, per record, the byte 1 and the length, extra (32-bit little
// endian) and data, or the byte 0 and the record's 12 bytes.

#ifndef IDXMERGE_TOOL_PATCH_BASE_H_
#define IDXMERGE_TOOL_PATCH_BASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "diff.h"
#include "file_io.h"
#include "merge.h"

// The patch format that this program writes and reads.
constexpr int kPatchFormat = 1;

struct RecordDigest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

bool operator==(const RecordDigest& a, const RecordDigest& b);
bool operator!=(const RecordDigest& a, const RecordDigest& b);

// 32 lower-case hex digits, high half first.
std::string digest_hex(const RecordDigest& digest);

// The records of one id line: `count` destination ids from `first`.
struct BaseRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  RecordDigest old_records;  // in the pair the patch was made from
  RecordDigest new_records;  // as the patch brings them
};

struct PatchBase {
  bool present = false;  // the configuration holds a format or base line
  std::string writer;    // "idxdiff 1.0.0"
  // The patch's own files, as they lie beside the configuration; empty when
  // the configuration does not name them.
  std::string source_index, source_data;
  std::uint64_t records = 0;
  std::vector<BaseRun> runs;  // in the order written
  // Why the base cannot be read, a line each, naming the line where one is
  // at fault ("patch.cfg:3: ..."; the first ten, then a count): a base with
  // any is refused. So is a base line without a line naming the format.
  std::vector<std::string> damage;
};

// A file of an index/data pair, as messages name it: "DSTIDX 'a.idx'".
struct PairLabels {
  std::string index;
  std::string data;
};

// Why records could not be digested, and which: the message names the
// first of them.
struct DigestFailure {
  enum Reason { kBeyondIndex, kDataOutside, kReadFailed };
  Reason reason = kReadFailed;
  std::uint64_t first = 0, count = 0;  // the records at fault
  std::string message;
};

// Digests records given one at a time, or a run of an index at once, for
// records that need not lie one after another in one index: the source
// records that a merge puts in place of a run of destination ids.
class RecordDigester {
 public:
  RecordDigester();
  ~RecordDigester();
  RecordDigester(const RecordDigester&) = delete;
  RecordDigester& operator=(const RecordDigester&) = delete;

  // Adds `record`, record `id` of labels.index, with its data from `data`;
  // fails as digest_records does, naming the record and the file.
  bool Add(const IndexRecord& record, const InputFile& data, const PairLabels& labels,
           std::uint64_t id, std::string* error);
  bool Add(const IndexRecord& record, const InputFile& data, const PairLabels& labels,
           std::uint64_t id, DigestFailure* failure);
  // Adds records [first, first + count) of `index`, with their data in
  // `data`, as digest_records reads them.
  bool AddRun(const InputFile& index, const InputFile& data, const PairLabels& labels,
              std::uint64_t first, std::uint64_t count, DigestFailure* failure);
  // Adds `record` with data the caller has read: its head, then all its
  // record.length bytes through AddData, in order (none when it is empty).
  void AddHead(const IndexRecord& record);
  void AddData(const void* data, std::size_t n);
  // The digest of the records added since the last Finish.
  RecordDigest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digests `count` records from record `first` of `index` with their data in
// `data`. Fails with one line naming the file when a record lies beyond the
// end of the index or its data beyond the end of the data file, or a read
// fails. Reads only those records and their data.
bool digest_records(const InputFile& index, const InputFile& data, const PairLabels& labels,
                    std::uint64_t first, std::uint64_t count, RecordDigest* digest,
                    std::string* error);

// Fills in the base of a patch of `runs` (its id lines) of two pairs of
// `records` records each, digested from the old and the new pair.
bool describe_base(const std::vector<ReplacedRun>& runs, std::uint64_t records,
                   const DiffInputs& pairs, PatchBase* base, std::string* error);

// The base lines, each ended by "\n". Fails for a patch file name with a
// line break in it, which no line can hold.
bool format_base_lines(const PatchBase& base, std::string* lines, std::string* error);

// Reads the configuration file at `config_path` once, a file or a pipe, as
// parse_file does, and the base from the same lines into *base. Fails as
// parse_file fails; what the base lines hold never makes it fail.
bool parse_file_and_base(const std::string& config_path, Config* config, PatchBase* base,
                         ConfigListener* listener, std::string* error);

// The base alone from configuration text, as parse_file_and_base reads it
// (`config_path` names it in the damage lines).
void parse_base_text(const std::string& config_path, const std::string& text, PatchBase* base);

// Whether `line` (its text up to its first NUL, without its line end) is a
// format line or a base line as parse_file_and_base recognises them, in
// any case and spacing: a line that makes a configuration a patch.
bool is_patch_line(const std::string& line);

// Where a patch's own files, as its base names them, may lie, in the order
// they are looked for: beside the configuration as its path is given, then,
// for a symbolic link, beside the file the link leads to in the end. None
// where the base names no files, or the configuration is not a regular file
// (a pipe has nothing beside it).
struct PatchFiles {
  std::string index, data;
};
std::vector<PatchFiles> patch_file_places(const std::string& config_path,
                                          const PatchBase& base);

// The source pair of a patch, in every form of the run: its own files at
// the first of patch_file_places() where both are regular files and hold
// the records the patch brings (each run's new digest, over the records
// that the id lines map it from; only those are read); otherwise the
// configuration's SRCIDX and SRCMUL as they stand, but where those lead to
// no pair while the patch's own files are there, those files, so that the
// base check tells the patch damaged (and --force applies it). Where the
// base's runs do not fit the id lines (a base refused, but for --force),
// the records cannot be told, and the first place that holds both files is
// taken. True when the source pair is the patch's own files.
bool choose_patch_source(const std::string& config_path, const PatchBase& base,
                         const TileMap& tilemap, Config* config);

enum class BaseOutcome {
  kNoBase,          // a configuration of today: merged as ever
  kMatches,         // the destination is the patch's base
  kAlreadyApplied,  // the destination holds the patch's new records
  kRefused,         // anything else; `faults` says what
};

struct BaseCheck {
  BaseOutcome outcome = BaseOutcome::kNoBase;
  std::vector<std::string> faults;  // one line each, without the program's name
  std::uint64_t records = 0;        // of the base
  std::uint64_t replaced = 0;       // records in the runs checked
  std::size_t runs = 0;             // id lines checked
};

// The faults of the base lines themselves, which need no input file: lines
// that cannot be read, or runs that are not the destination ids `tilemap`
// maps. kRefused with them, otherwise kNoBase or kMatches, with the first
// source id of each run in *sources (when given).
BaseCheck check_base_lines(const std::string& config_path, const PatchBase& base,
                           const TileMap& tilemap, std::vector<std::uint16_t>* sources = nullptr);

// Consecutive ids: `count` from `first`.
struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};
// "id 7", "ids 100-102, 250": the first ten ranges, then "and N more".
std::string format_ids(const std::vector<IdRange>& ids);

// The records of a pair as a patch's id lines are judged against them: the
// destination itself, or as the configurations of a run before the patch
// leave it.
class PairRecords {
 public:
  virtual ~PairRecords() = default;
  // Whole records.
  virtual std::uint64_t records() const = 0;
  // Adds records [first, first + count), within records(), to *digester in
  // order; fails as digest_records does.
  virtual bool Feed(std::uint64_t first, std::uint64_t count, RecordDigester* digester,
                    DigestFailure* failure) const = 0;
  // Whether the run has put other records at any of ids [first, first +
  // count) before now: only then may the pair before the run differ there.
  virtual bool ReplacedInRun(std::uint64_t first, std::uint64_t count) const {
    (void)first;
    (void)count;
    return false;
  }
};

// A pair as its files hold it.
class FilePairRecords : public PairRecords {
 public:
  FilePairRecords(const InputFile& index, const InputFile& data, const PairLabels& labels)
      : index_(index), data_(data), labels_(labels) {}
  std::uint64_t records() const override;
  bool Feed(std::uint64_t first, std::uint64_t count, RecordDigester* digester,
            DigestFailure* failure) const override;

 private:
  const InputFile& index_;
  const InputFile& data_;
  PairLabels labels_;
};

// The new records that other configurations bring, which an id of a patch
// may hold in place of the patch's own: another patch that overrides it.
class OtherNewRecords {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  virtual ~OtherNewRecords() = default;
  // Sets *other to a configuration that may override the patch at
  // destination id `id` and brings there a record of digest `held`, or to
  // kNone; false where a record cannot be read.
  virtual bool Bringing(std::uint64_t id, const RecordDigest& held, std::size_t* other,
                        DigestFailure* failure) const = 0;
  // How messages name configuration `other`: as given.
  virtual std::string Name(std::size_t other) const = 0;
};

// What a patch is checked against.
struct PatchCheckInputs {
  // The records at the patch's turn, and the destination before the run
  // (where the run may have replaced some: null when they are one).
  const PairRecords* state = nullptr;
  const PairRecords* before = nullptr;
  // The patch's own pair, and how messages name the pairs.
  const InputFile* srcidx = nullptr;
  const InputFile* srcmul = nullptr;
  PairLabels destination, source;
  // Who may override the patch; null: nobody.
  const OtherNewRecords* others = nullptr;
  // Whether the patch is judged over all its id lines first (a run that
  // folds it): applied already where every line holds its new records, or
  // per id those the others bring, even a line that holds the records it
  // replaces; and in conflict where every line held its new records before
  // the run, which replaced some since. Otherwise (the state of a patch as
  // it stands) a line holding the records it replaces is not applied.
  bool applied_first = false;
};

// What an id line holds, judged one way for every program:
enum class LineState {
  kOld,         // the records the patch replaces
  kConflict,    // those only before the run: a configuration before it replaced some
  kNew,         // the patch's new records
  kOverridden,  // per id the patch's new record or another's, at least one another's
  kPartly,      // the patch's new record at some ids and not at the others
  kNeither,
  kUnread,      // not judged: its records cannot be read, or the record count differs
};
struct LineVerdict {
  LineState state = LineState::kUnread;
  // kOverridden: the ids holding another configuration's new record, per
  // configuration (as OtherNewRecords numbers them), in the order found.
  std::vector<std::pair<std::size_t, std::vector<IdRange>>> overriders;
};

// The destination's record count, `records`, against the base's, which is
// told before anything else the inputs show, as the reason the others
// follow from: "c.cfg: DSTIDX 'd.idx' holds 6 records, and the patch was
// made for a pair of 8" (`index_label` naming the destination's index).
// Empty where they agree, or without a readable base.
std::string record_count_fault(const std::string& config_path, const PatchBase& base,
                               std::uint64_t records, const std::string& index_label);

// Checks the patch against `inputs`: the record count of the state, each
// id line against the old and the new digests (and, where the state is
// neither, the pair before the run against the old), and the patch's own
// source records (the runs' first source ids in `sources`) against the new
// ones. A line that is neither is compared record by record with the
// patch's own records and the others', to tell one partly applied or
// overridden. Reads only the records that the patch replaces and brings,
// never the whole destination. Records that cannot be read are told in one
// line per reason, naming a few of them and counting the rest. A base
// whose lines check_base_lines refuses is refused without its faults told
// again. `verdicts` (when given) gets one per id line, where the count
// matches.
BaseCheck check_patch_base(const std::string& config_path, const PatchBase& base,
                           const std::vector<std::uint16_t>& sources,
                           const PatchCheckInputs& inputs,
                           std::vector<LineVerdict>* verdicts = nullptr);

// The line a dry run's plan begins with, for every outcome but kNoBase
// (empty then); `forced` when --force overrides a refusal. It says what was
// checked, and that the records the patch does not replace were not.
std::string format_base_outcome(const BaseCheck& check, bool forced);

// What a run says on standard output when the destination already holds
// the patch: "already applied: 'a.idx' and 'a.mul' hold the patch's new
// records", with "; nothing written" where nothing is.
std::string already_applied_message(const std::string& didxfile, const std::string& dmulfile,
                                    bool nothing_written);

#endif  // IDXMERGE_TOOL_PATCH_BASE_H_
