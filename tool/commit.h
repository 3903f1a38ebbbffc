// Putting a run's outputs in place as one update: any number of files, each
// written to a temporary beside its final name (OutputFile), renamed into
// place so that a run killed at any moment never leaves them mixed.
//
//   OutputFile idx, mul;              // created, written, closed
//   CommitOptions options;            // backups, --sync
//   if (!commit_outputs({&idx, &mul}, options, &error)) ...
//
// How. Once every output is complete (and flushed, with sync), the commit
//   1. keeps each earlier file that is to be backed up under a second name
//      beside its backup name (a hard link "BACKUP.tmp-XXXXXX");
//   2. writes the update record, "FIRST.commit" beside the first output
//      (written as "FIRST.commit.tmp-XXXXXX", then renamed, so that it is
//      whole or absent): every rename still to do, by full path, outputs
//      first, then backups;
//   3. renames each output onto its final name, then each staged backup
//      onto its backup name;
//   4. flushes the directories (sync) and removes the record.
// A failure before step 2 undoes step 1 and removes the temporaries: nothing
// changed. From step 2 on the update only goes forward: a rename that fails
// leaves the record, and the next run finishes the update.
//
// Before a run reads a pair or writes one it settles what an earlier run
// left there: it does the renames that a record beside those files still
// lists (settle_pending_updates). The commit itself also removes the
// temporaries of ended runs beside the files it writes: files named
// "NAME.tmp-XXXXXX" (six letters or digits) or "NAME.commit.tmp-XXXXXX"
// beside an output or backup NAME whose lock (see OutputFile) nobody holds,
// other than the run's own inputs and its own temporaries (known by their
// identity, whether or not their locks hold). Names of that shape there are
// the tool's. All of this happens under the update locks of the
// directories involved (UpdateLock), which a run holds from before it
// reads its inputs to the end of its commit, so runs take turns.
//
// The record's text, one line an entry, each path with its length before it
// so that any byte may stand in a name:
//   idxmerge update record 2
//   N 15:/work/idx.wfg
//   A 12:/work/d.mul 5000 7400 9:2049:1190
//   D 12:/work/d.mul 131072 16:3f2a9c0e5b7d1146
//   F 29:/work/idx.wfg.tmp-Ab12Cd 15:/work/idx.wfg 4096 9:2049:1234
//   B 31:/work/d.idx.bak.tmp-Xy34Zw 17:/work/d.idx.bak 1200 9:2049:1180
//   end
// N is the final name the record stands beside (its own name less
// ".commit"): a file of a record's signature under another name is not one.
// F and B are renames: from, to, then the size and identity (st_dev:st_ino;
// volume serial and file index on Windows) of the file renamed, so that
// recovery tells a rename that was done (the target is that file) from a
// temporary that was lost (it refuses, keeping the record and every file).
// A is a file grown in place (PendingAppend): its length before the run and
// the length the run gives it (in the record PendingAppend::Begin writes,
// the length it will have once all the run's bytes are appended), and its
// identity. D, in the record Begin writes, follows the A line of its file:
// the length of the pieces the run appends, then the digest of each (16
// hex digits each, the last piece the rest of the bytes), so that recovery
// cuts back only bytes proved the run's own: a file is cut through a
// descriptor on which it was found, right before the cut, at the length so
// proved (a program appending between that look and the cut, one system
// call later, is the one case no check can catch: see docs/commit.md).
// Where a temporary or a grown file lies in another directory than the
// record, a guard stands there too, beside the first such file
// ("d.mul.commit"): a record of the form "N ... / G LEN:RECORD / end" that
// points to the record, so that a run in that directory finishes the update
// before it takes anything there for abandoned. A guard whose record is
// gone is stale, and removed.
// A record of version 1 (renames without size and identity) is still
// finished as before.

#ifndef IDXMERGE_TOOL_COMMIT_H_
#define IDXMERGE_TOOL_COMMIT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"
// The settling of what earlier runs left, which every caller of the
// commit also needs.
#include "recovery.h"

class PendingAppend;

// A data file that the run grows in place: open, not yet appended to, and
// the bytes the run is to append to it, as the pieces it will write them in
// (all of one length but the last, which is no longer): their digests go
// into the update record, so that a later run tells them from another
// program's before it cuts anything back.
struct AppendedFile {
  const AppendFile* file = nullptr;
  std::vector<AppendedPiece> pieces;
};

struct CommitOptions {
  // For each output, where its earlier file is kept, if it had one; empty
  // (or missing): not kept. A file of that name is replaced.
  std::vector<std::string> backups;
  // Flush the record and the directories, so that the update survives a
  // power loss: wherever the power goes, the earlier files, the new ones,
  // or a whole record that the next run finishes.
  bool sync = false;
  // The files the run reads: never taken for abandoned temporaries, even
  // when their names have that shape.
  std::vector<std::string> inputs;
  // The begun append whose grown files the outputs need: the commit's
  // record replaces the one PendingAppend::Begin wrote. Each file is
  // committed only at the very length the run gave it (AppendFile::size())
  // and only while it is the file the append began with; anything else
  // fails the commit with nothing changed, the earlier index in place.
  PendingAppend* append = nullptr;
  // Final names of outputs that may not replace a file: once ended runs
  // are settled, a file (of any kind) at one of them fails the commit with
  // nothing changed. An undo is never written over an earlier one, which
  // an interrupted update may have put there since the run looked.
  std::vector<std::string> never_replaced;
  // Tests only: the commit stops as a killed process would, after this
  // many of its steps (-1: never), leaving every file as it is.
  int crash_after_step = -1;
};

// Puts the closed `outputs` in place as one update, as above. On failure
// *error says what happened, and whether the update was recorded ("...; the
// update is recorded in 'idx.wfg.commit', and the next run that reads or
// writes these files finishes it") or nothing changed.
//
// SIGINT, SIGTERM and SIGHUP (Ctrl+C, Ctrl+Break or a closed console on
// Windows) wait while the commit works. One that came before the record is
// in place rolls the update back (as any failure before it does) and then
// ends the process. One that came later lets the update finish; where
// `notice` is given the signal is then taken, and *notice is the line to
// tell the user ("the update of 'd.idx' was finished despite SIGTERM,
// which came once it was recorded"), so that the run ends as it would have;
// without `notice` the signal ends the process once the commit is done.
// *notice is empty where no signal came.
bool commit_outputs(const std::vector<OutputFile*>& outputs, const CommitOptions& options,
                    std::string* error, std::string* notice = nullptr);

// An update that appends to files in place before it commits its outputs.
// Begin() writes the update record beside `record_beside` (the first output's
// final path, so the record is "FIRST.commit") listing the files, their
// identities, their earlier lengths and the lengths the run will give them,
// before a byte is appended: a run killed from then on has its appended
// bytes removed by the next run that reads or writes the files
// (settle_pending_updates truncates them back and removes the record), as
// long as each is the file it grew, no longer than the run would have made
// it. commit_outputs() with CommitOptions::append pointing to it replaces
// that record with the full one (renames + appended files) and goes forward
// as usual; once its renames are done the appended bytes belong to the new
// files. Abort() (a run that fails before the commit) cuts back each file
// that is as the run left it (the file it opened, at the length it gave it,
// its bytes read back as the run's and its length told once more right
// before the cut) and removes the record; any other file is left as it is,
// and named. The
// destructor of a begun, uncommitted PendingAppend aborts it, and so do
// SIGINT, SIGTERM and SIGHUP (Ctrl+C, Ctrl+Break or a closed console on
// Windows) until the commit has put its record in place, through
// descriptors of the files that Begin() opens: a run ended by one of them
// leaves the pair as it was, with no record.
// The AppendFiles must outlive it.
class PendingAppend {
 public:
  PendingAppend() = default;
  PendingAppend(const PendingAppend&) = delete;
  PendingAppend& operator=(const PendingAppend&) = delete;
  ~PendingAppend();
  bool Begin(const std::string& record_beside, const std::vector<AppendedFile>& files,
             bool sync, std::string* error);
  bool Abort(std::string* error);
  // commit_outputs took over the record.
  void MarkCommitted();

  // For the commit that takes the append over (CommitOptions::append):
  // whether `record` is the record Begin() wrote, still this run's own,
  // met by identity whatever the spelling of its path;
  bool BegunAt(const std::string& record) const;
  // false, with the commit's message, unless each file is the one opened,
  // at the very length the run gave it: a file changed behind the run's
  // back would have the new index name bytes it does not hold, or not the
  // bytes the run wrote there;
  bool GrownAsTheRunLeftThem(std::string* error) const;
  // whether `path` is one of the guards Begin() put in place, which stay
  // with its record when the commit fails;
  bool HasGuard(const std::string& path) const;
  // and, once the commit's record has replaced Begin()'s, the update goes
  // forward: no settling and no signal may cut back what the new index
  // names.
  void HandOver();

  // A file as the append began with it.
  struct Grown {
    const AppendFile* file = nullptr;
    std::string path;  // absolute, as the record holds it
    std::uint64_t original = 0;
    std::uint64_t planned = 0;  // its length once all the run's bytes are appended
    std::string identity;       // of the file opened
    std::vector<AppendedPiece> pieces;  // as AppendedFile has them
  };
  // What the commit checks: the files, and the record Begin() wrote, by
  // identity (found whatever the spelling of the path it is reached by).
  const std::vector<Grown>& files() const { return files_; }
  const std::string& record_identity() const { return record_identity_; }

 private:
  std::string record_beside_;
  std::string record_identity_;
  std::string index_stamp_;  // of `record_beside_` when the append began
  std::vector<Grown> files_;
  std::vector<std::string> guards_;  // put in place by Begin()
  bool begun_ = false;
  int signal_undo_ = 0;  // the undo that the cleanup signals do (file_io_platform)
};

// True when `name` (the last part of a path) has the shape of a name the
// update uses for its own files: a temporary "X.tmp-XXXXXX" or a record
// "X.commit", so that no output or backup may be given one.
bool is_update_file_name(const std::string& name);

#endif  // IDXMERGE_TOOL_COMMIT_H_
