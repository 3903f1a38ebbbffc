// The part of file_io that is the same on every platform.

#include "file_io.h"

#include "console.h"
#include "file_io_platform.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace fp = file_io_platform;

namespace {

// The table of temporaries that the cleanup signals remove. A slot's buffer
// is only ever replaced by a larger one while the slot is free, and the
// buffer it replaces is kept (reachable, never freed), so that a handler
// that read the pointer a moment before still reads a live string.
constexpr int kCleanupSlots = 32;
// The path is written before `used` is set, so a handler that finds `used` true reads a finished
// string. `capacity` needs no atomic, since the handler's walk in remove_registered never looks at
// it.
struct CleanupSlot {
  std::atomic<char*> path{nullptr};
  std::size_t capacity = 0;
  std::atomic<bool> used{false};
};
CleanupSlot g_cleanup[kCleanupSlots];
// Allocated with new and never deleted, so no static destructor frees the buffers at exit while a
// signal can still come.
std::vector<std::unique_ptr<char[]>>* g_cleanup_buffers = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers read these flags");
static_assert(std::atomic<char*>::is_always_lock_free, "signal handlers read these pointers");

// Returns uninitialised memory that stays allocated for the rest of the run; the caller fills it
// and must not free it. Each call adds a buffer, so callers that can reuse one, as
// register_cleanup does, should.
char* cleanup_buffer(std::size_t size) {
  if (!g_cleanup_buffers) g_cleanup_buffers = new std::vector<std::unique_ptr<char[]>>;
  g_cleanup_buffers->emplace_back(new char[size]);
  return g_cleanup_buffers->back().get();
}

// The undos of begun appends that the cleanup signals do; changed only
// while the signals are held, so a handler reads whole entries.
struct AppendUndo {
  struct Grown {
    std::intptr_t handle;
    std::uint64_t length;  // before the append
    // Starts equal to `length` and moves on with note_appended_length. The handler passes both to
    // cut_back, which can then tell the run's own bytes from the file as it began.
    std::uint64_t own;     // the length the run has given it so far
    std::string identity;
  };
  int token = 0;  // 0: a free entry
  std::vector<Grown> files;
  // Plain character arrays, so a handler can pass a path on without allocating. They are removed
  // only once each file of the entry has been cut back.
  std::vector<std::unique_ptr<char[]>> remove_after;
};
constexpr int kAppendUndos = 4;
AppendUndo g_append_undos[kAppendUndos];
// Raised before it is used, so the first token is 1 and 0 stays free to mean both "free entry" and
// "registration failed".
int g_last_append_undo = 0;

// Works on a half-filled entry too: it closes whatever handles were pushed so far, which is how
// register_append_undo backs out of a failure. Call it with the cleanup signals held, since a
// handler may walk the same vectors.
void release_entry(AppendUndo* undo) {
  for (const AppendUndo::Grown& file : undo->files) fp::close_for_cut_back(file.handle);
  undo->token = 0;
  undo->files.clear();
  undo->remove_after.clear();
}

const char* g_shrink_explanation = "it was changed during the merge";

// What the cleanup signals say the run leaves (note_interrupted): the kind
// in the first byte, then the path the line names; null: nothing changed.
std::atomic<const char*> g_interrupted{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "signal handlers read this");

}  // namespace

// Keeps the pointer, not a copy, so the words must outlive every later message about a changed
// input; a string literal does.
void set_shrink_explanation(const char* words) { g_shrink_explanation = words; }

// The list runs from the most to the least recently read. The new file goes in front before room
// is made, so older ones are parked first and, with a limit of at least 1, the new one stays open.
void ParkingLot::Opened(const InputFile* file) {
  open_.insert(open_.begin(), file);
  MakeRoom(0);
}

// Does nothing for a parked file, which is not in the list, so it can be called whatever state the
// file is in.
void ParkingLot::Closed(const InputFile* file) {
  open_.erase(std::remove(open_.begin(), open_.end(), file), open_.end());
}

// A file that is not parked is in the list, so front() has something to return here. Reading moves
// the file to the front, which makes the back the one to park next.
bool ParkingLot::Use(const InputFile* file, std::string* error) {
  if (!file->parked_) {
    if (open_.front() != file) {
      Closed(file);
      open_.insert(open_.begin(), file);
    }
    return true;
  }
  // Room is made before the file is opened again, so the number of open inputs does not pass the
  // limit even for a moment. If Unpark fails, the file stays marked as parked and out of the list,
  // and a later call tries again.
  MakeRoom(1);
  if (!file->Unpark(error)) return false;
  file->parked_ = false;
  open_.insert(open_.begin(), file);
  return true;
}

void ParkingLot::SetLimit(std::size_t limit) {
  limit_ = limit;
  MakeRoom(0);
}

// Parks the least lately read until `coming` more fit within the limit.
void ParkingLot::MakeRoom(std::size_t coming) {
  // With a limit of 3, three files open and one coming, 3 + 1 > 3 parks the last; then 2 + 1 = 3
  // fits and the loop ends. The test for an empty list ends it where the limit is smaller than
  // `coming`.
  while (!open_.empty() && open_.size() + coming > limit_) {
    const InputFile* last = open_.back();
    open_.pop_back();
    last->Park();
    last->parked_ = true;
  }
}

std::vector<const InputFile*> ParkingLot::open_;
std::size_t ParkingLot::limit_ = SIZE_MAX;

// At least 1, because with a limit of 0 Opened would at once park the very file it was given.
void set_open_input_limit(std::size_t limit) { ParkingLot::SetLimit(std::max<std::size_t>(limit, 1)); }

void InputFile::AllowParking() {
  // A second call must not enter the file again: the list holds a file once, and MakeRoom would
  // count and park a double entry twice.
  if (parkable_) return;
  parkable_ = true;
  ParkingLot::Opened(this);
}

// A file that never allowed parking is not in the list and keeps its descriptor, so it is ready
// without a call to ParkingLot.
bool InputFile::Ready(std::string* error) const {
  return !parkable_ || ParkingLot::Use(this, error);
}

// Sets a limit only where the inputs do not all fit. With 100 descriptors left, 200 inputs and a
// reserve of 20, 220 are wanted, so inputs are held to 80 open at once and the others are parked.
// At least two inputs must fit beside the reserve, or the run is refused. SIZE_MAX counts as
// enough for any number.
bool fit_inputs_to_descriptors(std::size_t inputs, std::size_t reserve, std::string* error) {
  const std::size_t left = descriptors_left();
  if (left == SIZE_MAX || left >= inputs + reserve) return true;
  if (left < reserve + 2) {
    *error = "too few file descriptors for this run: " + std::to_string(left) +
             " more can be open at once (ulimit -n), and it needs at least " +
             std::to_string(reserve + 2) + "; raise the limit or give fewer configurations";
    return false;
  }
  set_open_input_limit(left - reserve);
  return true;
}

std::string has_other_names(const std::string& path, std::uint64_t links) {
  return "'" + path + "' has " + std::to_string(links) +
         " names (hard links), and appending would grow it for every pair that shares it; "
         "give it a file of its own (cp) or rewrite the pair with --in-place instead of --append";
}

std::string replaced_message(const std::string& path) {
  return "'" + path + "' was replaced or changed while it was read: " + g_shrink_explanation;
}

std::string shrank_message(const std::string& path, std::uint64_t at) {
  return "'" + path + "' ended at byte " + std::to_string(at) + " while it was read: " +
         g_shrink_explanation;
}

// Returns the slot to hand to release_cleanup, or -1 when all slots are taken; the file is then
// not covered by the signals, and the caller has to decide whether to go on.
int fp::register_cleanup(const std::string& path) {
  for (int i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = g_cleanup[i];
    if (slot.used.load()) continue;
    if (slot.capacity < path.size() + 1) {
      // At least 256 bytes, so that a slot used again for a slightly longer path mostly keeps its
      // buffer. Each replacement leaves the old buffer allocated for good.
      const std::size_t capacity = std::max<std::size_t>(path.size() + 1, 256);
      slot.path.store(cleanup_buffer(capacity));
      slot.capacity = capacity;
    }
    std::memcpy(slot.path.load(), path.c_str(), path.size() + 1);
    // Set last: from here on a handler may read the path, so it has to be complete.
    slot.used.store(true);
    return i;
  }
  return -1;
}

// A negative slot is ignored, so the result of a failed registration can be passed back. The
// buffer stays with the slot for the next path.
void fp::release_cleanup(int slot) {
  if (slot >= 0) g_cleanup[slot].used.store(false);
}

// Meant for a signal handler: it only loads atomics and calls `remove`, with no allocation and no
// lock. The callback must keep to the same rule.
void fp::remove_registered(void (*remove)(const char* path)) {
  for (CleanupSlot& slot : g_cleanup) {
    if (slot.used.load()) remove(slot.path.load());
  }
}

// Registers all the files or none: on a failure the handles opened so far are closed and 0 is
// returned with `reason` set. The entry keeps token 0 until it is complete, so the handler's walk
// skips it while it is being filled.
int fp::register_append_undo(const std::vector<AppendUndoFile>& files,
                             const std::vector<std::string>& remove_after, std::string* reason) {
  AppendUndo* undo = std::find_if(std::begin(g_append_undos), std::end(g_append_undos),
                                  [](const AppendUndo& entry) { return entry.token == 0; });
  if (undo == std::end(g_append_undos)) {
    *reason = "too many appends for the cleanup on signals";
    return 0;
  }
  for (const AppendUndoFile& file : files) {
    std::intptr_t handle = 0;
    std::string identity;
    if (!open_for_cut_back(file.path, &handle, &identity, reason)) {
      release_entry(undo);
      return 0;
    }
    // Pushed before the identity is checked, so that release_entry closes this handle too when the
    // check fails. Nothing has been appended yet, hence the same length twice.
    undo->files.push_back({handle, file.length, file.length, identity});
    // An empty identity from the caller means there is nothing to compare with, and whatever file
    // the path opens is taken.
    if (!file.identity.empty() && identity != file.identity) {
      *reason = "'" + file.path + "' was replaced while the append began";
      release_entry(undo);
      return 0;
    }
  }
  for (const std::string& path : remove_after) {
    undo->remove_after.emplace_back(new char[path.size() + 1]);
    std::memcpy(undo->remove_after.back().get(), path.c_str(), path.size() + 1);
  }
  undo->token = ++g_last_append_undo;
  return undo->token;
}

void fp::release_append_undo(int token) {
  for (AppendUndo& undo : g_append_undos) {
    // Free entries have token 0, so without the first test a release of 0, the result of a failed
    // registration, would match each of them.
    if (token != 0 && undo.token == token) release_entry(&undo);
  }
}

// Finds the file by identity rather than path, so another spelling of the name does not matter.
// AppendFile::Write calls it after each write, with the signals still held, so that `own` keeps up
// with the file.
void fp::note_appended_length(const std::string& identity, std::uint64_t length) {
  for (AppendUndo& undo : g_append_undos) {
    if (undo.token == 0) continue;
    for (AppendUndo::Grown& file : undo.files) {
      if (file.identity == identity) file.own = length;
    }
  }
}

// Returns the path to name in the message about an append that was not undone: the first
// remove_after path of the first failed entry that has one. Runs in a handler, so it only walks
// what was prepared and leaves the entries as they are.
const char* fp::undo_registered_appends(bool (*cut_back)(std::intptr_t handle,
                                                         std::uint64_t length,
                                                         std::uint64_t own),
                                        void (*remove)(const char* path)) {
  const char* left = nullptr;
  for (AppendUndo& undo : g_append_undos) {
    if (undo.token == 0) continue;
    bool all_cut = true;
    for (const AppendUndo::Grown& file : undo.files) {
      // No early exit: the remaining files are still cut back after one fails, so that as little
      // as possible is left for later.
      if (!cut_back(file.handle, file.length, file.own)) all_cut = false;
    }
    if (!all_cut) {  // the record stays, for the next run
      if (!left && !undo.remove_after.empty()) left = undo.remove_after.front().get();
      continue;
    }
    for (const std::unique_ptr<char[]>& path : undo.remove_after) remove(path.get());
  }
  return left;
}

// Compares the identity of the file it has opened, not of the path, so the file checked is the
// file cut, even if the path is given to another meanwhile. An empty identity accepts whatever
// file is there; a different one gives kOtherFile and leaves the file untouched.
fp::CutBack fp::cut_back_file(const std::string& path, const std::string& identity,
                              std::uint64_t length, std::uint64_t own, std::uint64_t* size,
                              std::string* reason) {
  std::intptr_t handle = 0;
  std::string opened;
  if (!open_for_cut_back(path, &handle, &opened, reason)) return CutBack::kFailed;
  CutBack result = CutBack::kOtherFile;
  if (identity.empty() || opened == identity) {
    result = cut_back_open_file(handle, length, own, size);
    if (result == CutBack::kFailed) *reason = "cannot cut back " + cut_back_failure(path);
  }
  close_for_cut_back(handle);
  return result;
}

// The path "a/b" takes 5 bytes: the kind, three characters and the closing null. Each call
// allocates anew and keeps the old text, so this suits the few turning points of a run, not a
// loop.
void fp::note_interrupted(Interrupted what, const std::string& path) {
  // Made whole before it is published, and never freed: a handler may be
  // reading the one it replaces.
  char* noted = cleanup_buffer(path.size() + 2);
  noted[0] = static_cast<char>(what);
  std::memcpy(noted + 1, path.c_str(), path.size() + 1);
  g_interrupted.store(noted);
}

// Writes the message piece by piece, since a handler must not build a std::string. An append that
// could not be cut back outranks whatever note_interrupted recorded, as it is what the user most
// needs to know.
void fp::tell_interrupted(void (*write)(const char* text, std::size_t n), const char* append_left,
                          const char* made_left) {
  const auto say = [write](const char* text) { write(text, std::strlen(text)); };
  // Ends a line that is still open, so the message begins on one of its own.
  if (stderr_line_open()) say("\n");
  say(program_name());
  say(": interrupted: ");
  const char* noted = g_interrupted.load();
  const Interrupted what = noted ? static_cast<Interrupted>(noted[0]) : Interrupted::kNothingChanged;
  const char* path = noted ? noted + 1 : "";
  if (append_left) {
    say("what this run appended is not cut back; the update stays recorded in '");
    say(append_left);
    say("'");
  } else if (what == Interrupted::kUpdateRecorded) {
    say("the update is recorded in '");
    say(path);
    say("', and the next run that reads or writes these files finishes it");
  } else if (what == Interrupted::kUpdateDone) {
    say("the new files are in place");
  } else if (what == Interrupted::kAppendLeft) {
    say("'");
    say(path);
    say("' is left as it is, and what this run appended to it is not cut back");
  } else if (made_left) {
    say("nothing changed but for the empty directory '");
    say(made_left);
    // This branch ends the line itself and returns, as the addition below would name the same
    // directory a second time.
    say("', which this run made; it stays, since another run may be at work in it\n");
    return;
  } else {
    say("nothing changed");
  }
  if (made_left) {
    say("; the empty directory '");
    say(made_left);
    say("', which this run made, stays, since another run may be at work in it");
  }
  say("\n");
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result is never empty for a path
// without doubled leading slashes. The path is only cut, not looked up. A trailing slash counts:
// "a/b/" gives "a/b".
std::string directory_of(const std::string& path) {
#if defined(_WIN32)
  const std::string::size_type slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  }
  // The slash after a drive is kept, because "C:" alone means the current directory of that drive,
  // not its root.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
#else
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
#endif
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
#if defined(_WIN32)
  std::string::size_type slash = path.find_last_of("/\\");
  // In "C:name" the colon ends the directory part, so the leaf is "name", in step with
  // directory_of, which gives "C:".
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') slash = 1;
#else
  const std::string::size_type slash = path.rfind('/');
#endif
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
  // An empty directory counts as ending in a separator, so joining "" and "f" gives "f" and not
  // "/f", which would be a file in the root.
  const char last = dir.empty() ? '/' : dir.back();
#if defined(_WIN32)
  const bool has_separator = last == '/' || last == '\\';
#else
  const bool has_separator = last == '/';  // a backslash is part of a name
#endif
  return dir + (has_separator ? "" : "/") + name;
}

// "a//b///c" becomes "a/b/c". On Windows a leading "//" begins a share name and must stay two
// characters, so it is turned into two backslashes, which the loop does not collapse.
std::string collapse_slashes(const std::string& path) {
  std::string collapsed;
  std::size_t at = 0;
#if defined(_WIN32)
  if (path.compare(0, 2, "//") == 0) {
    collapsed = "\\\\";
    while (at < path.size() && path[at] == '/') ++at;
  }
#endif
  for (; at < path.size(); ++at) {
    if (path[at] == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += path[at];
  }
  return collapsed;
}

bool name_exists(const std::string& path) { return fp::exists(path); }

// Answers by opening the file, so one that exists but cannot be opened gives false as well.
bool is_regular_file(const std::string& path) {
  InputFile file;
  std::string ignored;
  return file.Open(path, &ignored);
}

// Holds one directory at a time, so an earlier one is removed first. The signals are held from
// before the directory is made until it is registered; a signal in between would leave it behind
// with no record. Remove holds the signals again inside this hold, so such holds must nest.
bool MadeDirectory::Make(const std::string& path, std::string* error) {
  Remove();
  const fp::CleanupSignalsHeld held;
  if (!fp::make_directory(path, error)) return false;
  path_ = path;
  identity_ = fp::directory_identity(path);
  std::string reason;
  slot_ = fp::register_made_directory(path, identity_, &reason);
  if (slot_ >= 0) return true;
  // Takes back the directory just made. slot_ is -1 here, which release_made_directory ignores.
  Remove();
  *error = "'" + path + "': " + reason;
  return false;
}

// Removes the directory only if its lock can be had without waiting and the path still leads to
// the one that was made; otherwise it is left, as another run may be using it. Either way the
// object forgets it, so a second call does nothing.
void MadeDirectory::Remove() {
  if (path_.empty()) return;
  const fp::CleanupSignalsHeld held;
  UpdateLock lock;
  // directory_of cuts the "." off again, so the lock is on the made directory itself and not on
  // its parent.
  if (lock.TryAcquire({join_path(path_, ".")}) && fp::directory_identity(path_) == identity_) {
    fp::remove_empty_directory(path_);
  }
  fp::release_made_directory(slot_);
  slot_ = -1;
  path_.clear();
  identity_.clear();
}

namespace {

bool is_separator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The names of a full path, its root first where it has one by name: the
// drive ("C:"), or "\\server\share" as one; none on POSIX, where every
// full path begins at "/".
std::vector<std::string> path_names(const std::string& full) {
  // "/a//b/" gives "a" and "b": empty names between slashes are dropped. On Windows
  // "\\server\share\x" gives "\\server\share" and "x", so that a comparison never splits a share.
  std::vector<std::string> names;
  std::size_t at = 0;
#if defined(_WIN32)
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    std::size_t end = full.find_first_of("/\\", 2);
    if (end != std::string::npos) end = full.find_first_of("/\\", end + 1);
    names.push_back(full.substr(0, end));
    at = end == std::string::npos ? full.size() : end;
  }
#endif
  while (at < full.size()) {
    std::size_t end = at;
    while (end < full.size() && !is_separator(full[end])) ++end;
    if (end > at) names.push_back(full.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool is_absolute(const std::string& path) {
#if defined(_WIN32)
  return (path.size() >= 3 && path[1] == ':' && is_separator(path[2])) ||
         (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]));
#else
  return !path.empty() && path[0] == '/';
#endif
}

bool same_base_name(const std::string& a, const std::string& b);

}  // namespace

// From "/a/b/c", the path "/a/d/f" has one name in common, so two "../" climb to "/a" and the
// result is "../../d/f". Both directories go through full_directory first, so that they are
// compared in the same form. A relative path, or one whose directory cannot be resolved, comes
// back unchanged.
std::string relative_to_working_directory(const std::string& path) {
  std::string dir, working;
  if (!is_absolute(path) || !fp::full_directory(directory_of(path), &dir) ||
      !fp::full_directory(".", &working)) {
    return path;
  }
  const std::vector<std::string> to = path_names(dir), from = path_names(working);
#if defined(_WIN32)
  // The drive or share: another one has no relative path to it.
  if (to.empty() || from.empty() || !same_base_name(to[0], from[0])) return path;
#endif
  std::size_t common = 0;
  while (common < to.size() && common < from.size() && same_base_name(to[common], from[common])) {
    ++common;
  }
  std::string relative;
  for (std::size_t i = common; i < from.size(); ++i) relative += "../";
  for (std::size_t i = common; i < to.size(); ++i) relative += to[i] + "/";
  return relative + base_name(path);
}

namespace {

bool same_base_name(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is only defined for unsigned char values and EOF, hence the casts. Only ASCII
    // letters are matched regardless of case; other bytes must be equal, so two names that differ
    // in the case of an accented letter count as different.
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 128 && y < 128 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
#else
  return a == b;
#endif
}

// Names whose links are resolved: the same leaf name in the same
// directory. The leaf names first, which cost no call.
bool same_resolved_path(const std::string& ra, const std::string& rb) {
  if (!same_base_name(base_name(ra), base_name(rb))) return false;
  const std::string da = fp::directory_identity(directory_of(absolute_path(ra)));
  const std::string db = fp::directory_identity(directory_of(absolute_path(rb)));
  // An empty identity means the directory could not be identified, and two unknowns must not count
  // as equal. Only the directories are asked about, so this works for files that do not exist yet.
  return !da.empty() && da == db;
}

}  // namespace

// Keeps both results, so that a caller comparing one name with many resolves it once.
ResolvedName resolve_name(const std::string& path) {
  ResolvedName name;
  name.resolved = resolve_link(path);
  name.identity = fp::file_identity(name.resolved);
  return name;
}

// Two existing files are compared by identity, however they are spelled. If only one exists they
// cannot be the same, and only if neither does are the resolved names compared.
bool same_file_name(const ResolvedName& a, const ResolvedName& b) {
  if (!a.identity.empty() && !b.identity.empty()) return a.identity == b.identity;
  if (!a.identity.empty() || !b.identity.empty()) return false;
  return same_resolved_path(a.resolved, b.resolved);
}

bool same_file_name(const std::string& a, const std::string& b) {
  return same_file_name(resolve_name(a), resolve_name(b));
}

// Compares where the names lead, not the files' identities, so two names in different directories
// differ here even where same_file_name finds one file behind both.
bool same_path(const std::string& a, const std::string& b) {
  return same_resolved_path(resolve_link(a), resolve_link(b));
}

// --- Update locks ------------------------------------------------------------

namespace {

// `count` is how many UpdateLocks of this process share the directory. It can be above 0 while
// `handle` is kNoLock, for a directory that needs no lock; lock_held_on and Holds tell the two
// apart.
struct HeldLock {
  fp::LockHandle handle = fp::kNoLock;
  int count = 0;
};

// Directory identity -> the lock this process holds on it.
std::map<std::string, HeldLock>& held_locks() {
  static std::map<std::string, HeldLock> locks;
  return locks;
}

// The directories the run made that the cleanup signals remove
// (register_made_directory); changed only with the signals held, but for
// `locked`, which says whether the run holds the directory's lock.
struct MadeDirectoryEntry {
  std::atomic<bool> used{false};
  std::atomic<bool> locked{false};
  const char* path = nullptr;  // never freed: a handler may be reading it
  const char* identity = nullptr;
  std::intptr_t handle = 0;
};
constexpr int kMadeDirectories = 4;
MadeDirectoryEntry g_made_directories[kMadeDirectories];
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers read these flags");

// A fresh copy for each registration rather than a reused buffer, since a handler may still be
// reading the former one.
const char* lasting_copy(const std::string& text) {
  char* copy = cleanup_buffer(text.size() + 1);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool lock_held_on(const std::string& identity) {
  const auto held = held_locks().find(identity);
  return held != held_locks().end() && held->second.count > 0 &&
         held->second.handle != fp::kNoLock;
}

// Lets go of the lock of the directory `identity`. That of a directory the
// run made is let go of with the cleanup signals held: a handler that found
// it held, and so removes the directory, ends the process before another
// run can take it (on Windows the handler is another thread).
void let_go_of(const std::string& identity, fp::LockHandle handle) {
  if (!fp::made_directory_locked(identity)) {
    fp::unlock_directory(handle);
    return;
  }
  const fp::CleanupSignalsHeld held;
  // Cleared before the unlock, so the flag never claims a lock that is already gone.
  fp::note_directory_lock(identity, false);
  fp::unlock_directory(handle);
}

// Notes a lock just taken of the directory `identity`: that of a directory
// the run made lets the handler remove it.
void note_taken(const std::string& identity, fp::LockHandle handle) {
  if (handle != fp::kNoLock) fp::note_directory_lock(identity, true);
}

// Takes the lock of the directory `dir` (of identity `identity`) where no
// other run holds it, and notes it, with the cleanup signals held between:
// a handler that came as it is taken would find it held, by this process
// as by another, and leave a directory the run made.
fp::LockHandle lock_without_waiting(const std::string& identity, const std::string& dir,
                                    bool* busy, std::string* refused) {
  const fp::CleanupSignalsHeld held;
  const fp::LockHandle lock = fp::lock_directory(dir, false, busy, refused);
  note_taken(identity, lock);
  return lock;
}

// Tries at once, then every 10 ms for a second, so that a short update elsewhere passes without a
// word; only then does it say so and block. The result may be kNoLock with `refused` empty, for a
// directory that needs no lock, so callers must judge failure by `refused`.
fp::LockHandle wait_for_lock(const std::string& identity, const std::string& dir,
                             std::string* refused) {
  bool busy = false;
  fp::LockHandle lock = lock_without_waiting(identity, dir, &busy, refused);
  if (lock != fp::kNoLock || !busy) return lock;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock = lock_without_waiting(identity, dir, &busy, refused);
    if (lock != fp::kNoLock || !busy) return lock;
  }
  write_message("waiting for another run that is updating files in '" + dir + "'");
  // Waits without holding the cleanup signals, so that the user can still interrupt a long wait.
  lock = fp::lock_directory(dir, true, &busy, refused);
  note_taken(identity, lock);
  return lock;
}

}  // namespace

namespace {

// Identity -> a spelling of the directory of each of `paths`, in the
// identities' order, which every run shares.
std::map<std::string, std::string> directories_to_lock(const std::vector<std::string>& paths) {
  // Sorted by identity, which prevents a deadlock: if one run took A then B and another B then A,
  // each could hold what the other waits for.
  std::map<std::string, std::string> wanted;
  // Directory -> identity: the files of an update mostly share a
  // directory, whose identity is asked once.
  std::map<std::string, std::string> identities;
  const auto want_directory_of = [&](const std::string& name) {
    const std::string dir = directory_of(absolute_path(name));
    auto known = identities.find(dir);
    if (known == identities.end()) {
      known = identities.emplace(dir, fp::directory_identity(dir)).first;
    }
    // A directory without an identity is left out, and of several spellings of one directory the
    // first is kept.
    if (!known->second.empty()) wanted.emplace(known->second, dir);
  };
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // A link's own directory, and that of the file it leads to, where the
    // commit writes.
    want_directory_of(path);
    const std::string target = resolve_link(path);
    if (target != path) want_directory_of(target);
  }
  return wanted;
}

}  // namespace

std::size_t directories_to_lock_count(const std::vector<std::string>& paths) {
  return directories_to_lock(paths).size();
}

// Takes all the directories or none of the new ones, and never waits. False with no refusal
// recorded means another run is busy there and a later try may succeed; after a refusal each call
// fails until Release.
bool UpdateLock::TryAcquire(const std::vector<std::string>& paths) {
  if (!refused_.empty()) return false;
  const std::size_t held_before = identities_.size();
  for (const auto& entry : directories_to_lock(paths)) {
    if (std::find(identities_.begin(), identities_.end(), entry.first) != identities_.end()) {
      continue;
    }
    // Creates an entry with count 0 if there is none, so a failure below has to erase it again. A
    // count above 0 means another UpdateLock of this process has the directory, and its lock is
    // shared rather than asked for twice.
    HeldLock& held = held_locks()[entry.first];
    if (held.count == 0) {
      bool busy = false;
      std::string refused;
      held.handle = lock_without_waiting(entry.first, entry.second, &busy, &refused);
      // As in Acquire, a directory that is not there needs no lock.
      if (busy || !refused.empty()) {
        held_locks().erase(entry.first);
        // If this object held two directories, took a third and found the fourth busy, the list
        // goes back to two and only the third is let go of.
        ReleaseFrom(held_before);  // only what this call took
        if (!refused.empty()) {
          refused_ = "cannot lock the directory '" + entry.second + "' for the update: " + refused;
        }
        return false;
      }
    }
    ++held.count;
    identities_.push_back(entry.first);
  }
  return true;
}

// Waits as long as it must and returns nothing, so callers have to ask ok() afterwards. On a
// refusal the directories already taken stay held until they are released.
void UpdateLock::Acquire(const std::vector<std::string>& paths) {
  if (!refused_.empty()) return;
  const std::map<std::string, std::string> wanted = directories_to_lock(paths);
  for (const auto& entry : wanted) {
    if (std::find(identities_.begin(), identities_.end(), entry.first) != identities_.end()) {
      continue;
    }
    HeldLock& held = held_locks()[entry.first];
    if (held.count == 0) {
      std::string refused;
      held.handle = wait_for_lock(entry.first, entry.second, &refused);
      if (!refused.empty()) {
        held_locks().erase(entry.first);
        refused_ = "cannot lock the directory '" + entry.second + "' for the update: " + refused;
        return;
      }
    }
    ++held.count;
    identities_.push_back(entry.first);
  }
}

bool UpdateLock::Holds(const std::string& dir) const {
  const std::string identity = fp::directory_identity(dir);
  if (identity.empty() ||
      std::find(identities_.begin(), identities_.end(), identity) == identities_.end()) {
    return false;
  }
  // Each identity in identities_ has an entry in held_locks() until ReleaseFrom drops it, so
  // find() succeeds here.
  const fp::LockHandle handle = held_locks().find(identity)->second.handle;
  if (handle != fp::kNoLock) return fp::lock_is_on(handle, dir);
  // Held without a lock: right only where the directory takes none (a
  // directory gone when it was to be locked is another now).
  bool busy = false;
  std::string refused;
  // Tries the lock without waiting and gives back whatever it gets: only if the directory still
  // takes no lock, is not busy and is not refused was holding it without one right.
  const fp::LockHandle now = fp::lock_directory(dir, false, &busy, &refused);
  fp::unlock_directory(now);
  return now == fp::kNoLock && !busy && refused.empty();
}

bool UpdateLock::ok(std::string* error) const {
  if (refused_.empty()) return true;
  *error = refused_;
  return false;
}

// Also clears a refusal, which makes the object usable again.
void UpdateLock::Release() {
  ReleaseFrom(0);
  refused_.clear();
}

void UpdateLock::ReleaseFrom(std::size_t first) {
  for (std::size_t i = first; i < identities_.size(); ++i) {
    auto it = held_locks().find(identities_[i]);
    if (it == held_locks().end()) continue;
    if (--it->second.count == 0) {
      // Before the erase, because the identity is passed by reference and lives in the map entry.
      // Only the last UpdateLock to leave the directory gets here.
      let_go_of(it->first, it->second.handle);
      held_locks().erase(it);
    }
  }
  identities_.resize(first);
}

// Call it with the cleanup signals held. If opening fails, the entry is left unused and -1 is
// returned, with `reason` set as it is when all entries are taken.
int fp::register_made_directory(const std::string& path, const std::string& identity,
                                std::string* reason) {
  for (int i = 0; i < kMadeDirectories; ++i) {
    MadeDirectoryEntry& entry = g_made_directories[i];
    if (entry.used.load()) continue;
    if (!open_made_directory(path, &entry.handle, reason)) return -1;
    entry.path = lasting_copy(path);
    entry.identity = lasting_copy(identity);
    // The run may have locked the directory before registering it, and note_directory_lock passes
    // over unused entries, so the state is read here.
    entry.locked.store(lock_held_on(identity));
    entry.used.store(true);
    return i;
  }
  *reason = "too many directories made for the cleanup on signals";
  return -1;
}

void fp::release_made_directory(int slot) {
  if (slot < 0) return;
  MadeDirectoryEntry& entry = g_made_directories[slot];
  // Marked unused before the handle is closed, so that a handler does not pick up a closed handle.
  entry.used.store(false);
  entry.locked.store(false);
  close_made_directory(entry.handle);
}

void fp::note_directory_lock(const std::string& identity, bool locked) {
  for (MadeDirectoryEntry& entry : g_made_directories) {
    if (entry.used.load() && identity == entry.identity) entry.locked.store(locked);
  }
}

bool fp::made_directory_locked(const std::string& identity) {
  for (const MadeDirectoryEntry& entry : g_made_directories) {
    if (entry.used.load() && entry.locked.load() && identity == entry.identity) return true;
  }
  return false;
}

const char* fp::remove_made_directories(bool (*remove)(const char* path, std::intptr_t handle,
                                                       const char* identity, bool locked)) {
  const char* left = nullptr;
  for (const MadeDirectoryEntry& entry : g_made_directories) {
    if (!entry.used.load()) continue;
    // `remove` comes first in the condition on purpose: with `!left` in front, the directories
    // after the first failure would not be tried.
    if (!remove(entry.path, entry.handle, entry.identity, entry.locked.load()) && !left) {
      left = entry.path;
    }
  }
  return left;
}

// --- OutputFile ----------------------------------------------------------------

OutputFile::~OutputFile() { Discard(); }

// Closed first, since Windows commonly refuses to delete an open file. Clearing the path makes a
// second call, such as the destructor's, remove nothing.
void OutputFile::Discard() {
  CloseQuietly();
  if (!temp_path_.empty()) {
    fp::remove_file(temp_path_, nullptr);
    temp_path_.clear();
  }
  LetGo();
}

// Unlike Discard it leaves the temporary on disk and only forgets its name. MarkCommitted relies
// on this, so that the destructor does not remove a file by a name the commit has dealt with.
void OutputFile::Abandon() {
  CloseQuietly();
  temp_path_.clear();
  LetGo();
}

void OutputFile::MarkCommitted() { Abandon(); }

// --- Copies of ranges ----------------------------------------------------------

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

// There are three outcomes: true when all is copied; false with `refused` when the caller must
// copy the rest itself from `*copied` on; false without it for a real error. On Windows anything
// but an empty range is refused.
bool kernel_copy(const InputFile& in, std::uint64_t offset, std::uint64_t length,
                 OutputFile* out, std::uint64_t* copied, bool* refused, std::string* error) {
#if defined(_WIN32)
  (void)in;
  (void)offset;
  (void)out;
  (void)error;
  *copied = 0;
  *refused = length > 0;
  return length == 0;
#else
  return out->CopyFrom(in, offset, length, length, copied, refused, error);
#endif
}

template <typename Out>
bool copy_range(const InputFile& in, std::uint64_t offset, std::uint64_t length, Out* out,
                std::string* error) {
  std::uint64_t copied = 0;
  bool refused = false;
  if (kernel_copy(in, offset, length, out, &copied, &refused, error)) return true;
  if (!refused) return false;
  // Goes on where the kernel stopped. If it copied 300000 of 1000000 bytes, 700000 remain, done in
  // rounds of 262144, 262144 and 175712.
  offset += copied;
  length -= copied;
  std::unique_ptr<unsigned char[]> buffer(
      new unsigned char[static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferBytes))]);
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferBytes));
    if (!in.ReadAt(offset, buffer.get(), n, error) || !out->Write(buffer.get(), n, error)) {
      return false;
    }
    offset += n;
    length -= n;
  }
  return true;
}

}  // namespace

bool append_range(const InputFile& in, std::uint64_t offset, std::uint64_t length,
                  OutputFile* out, std::string* error) {
  return copy_range(in, offset, length, out, error);
}

// --- AppendFile ----------------------------------------------------------------

std::uint64_t piece_digest(const void* data, std::size_t n) { return XXH3_64bits(data, n); }

// True only if the bytes between `from` and `to` are exactly the leading pieces, in order and with
// matching digests. An empty range holds with no pieces at all; a file shorter than `to`, or one
// that cannot be read, gives false.
bool file_holds_pieces(const std::string& path, std::uint64_t from, std::uint64_t to,
                       const std::vector<AppendedPiece>& pieces) {
  InputFile file;
  std::string ignored;
  if (to < from || !file.Open(path, &ignored) || file.size() < to) return false;
  constexpr std::size_t kPieceReadBytes = 64 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  std::uint64_t at = from;
  for (const AppendedPiece& piece : pieces) {
    // From 100 to 160, pieces of 40 and 20 end at 160 and a third is ignored. With 40 and 30, only
    // 20 bytes are left for the second, so the loop stops at 140 and the result is false: a range
    // that ends inside a piece does not match.
    if (at == to || to - at < piece.length) break;
    if (!buffer) buffer.reset(new unsigned char[kPieceReadBytes]);
    // Hashing in blocks gives the same digest as piece_digest gives for the whole piece at once,
    // so a piece of any length needs only one small buffer.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (std::uint64_t left = piece.length; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceReadBytes));
      if (!file.ReadAt(at, buffer.get(), n, &ignored)) return false;
      XXH3_64bits_update(&state, buffer.get(), n);
      at += n;
      left -= n;
    }
    if (XXH3_64bits_digest(&state) != piece.digest) return false;
  }
  return at == to;
}

// Loops because WriteAtEnd may take only part of the data. Each round becomes a piece of its own,
// so the pieces follow the writes and not the calls.
bool AppendFile::Write(const void* data, std::size_t n, std::string* error) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // Once another program has written, each later write fails too; going on would mix the run's
    // bytes with foreign ones.
    if (overtaken_) {
      *error = "cannot append to '" + path_ + "': another program wrote to it while this run "
               "appended";
      return false;
    }
    // The write, its check and what the signals' undo knows of the file go
    // together: a signal never finds the file grown by bytes not yet told.
    const fp::CleanupSignalsHeld held;
    std::size_t written = 0;
    std::uint64_t end = 0;
    if (!WriteAtEnd(p, n, &written, &end, error)) return false;
    // With size_ 500 and 100 bytes written the file must end at 600; an end of 650 means 50 bytes
    // came from elsewhere. size_, written_ and the length told to the undo then stay as they were,
    // so foreign bytes are not counted as the run's own.
    if (end != size_ + written) {
      overtaken_ = true;
      *error = "cannot append to '" + path_ + "': another program wrote to it while this run "
               "appended (it ended at byte " + std::to_string(end) +
               " after this run's write, not at byte " + std::to_string(size_ + written) + ")";
      return false;
    }
    size_ = end;
    written_.push_back({written, piece_digest(p, written)});
    fp::note_appended_length(identity_, size_);
    p += written;
    n -= written;
  }
  return true;
}

// Copies only where cloning is refused. Any other failure is returned as it is, with no second
// attempt that could hide it.
bool clone_or_copy(const InputFile& in, OutputFile* out, std::string* error) {
  bool refused = false;
  if (out->CloneFrom(in, &refused, error)) return true;
  return refused && append_range(in, 0, in.size(), out, error);
}
