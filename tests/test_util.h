// Helpers shared by the tests: temporary directories, files, index records,
// and running the tool as a process.

#ifndef IDXMERGE_TESTS_TEST_UTIL_H_
#define IDXMERGE_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "index_record.h"

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// One way users spell the name of `file`, a file of the directory `dir`,
// for a run whose working directory `dir` is.
struct Spelling {
  const char* name;
  std::string (*of)(const std::string& dir, const std::string& file);
};

// Every such way: the bare name, "./", ".//", "sub/../", the absolute path,
// "../DIR/" (DIR the directory's own name); on POSIX "lnk/" (a link to ".")
// and "far/wd/" (a link to the directory from another one); on Windows
// ".\", the absolute path in forward slashes and the name in another case.
// make_spelling_fixtures() makes what they go through.
const std::vector<Spelling>& spellings();

// Makes in `dir` the entries spellings() go through, kSpellingFixtures,
// which a test leaves out where it compares the entries of `dir`.
void make_spelling_fixtures(const std::string& dir);
extern const std::vector<std::string> kSpellingFixtures;
// The entries of `dir` (TempDir::entries()) but for kSpellingFixtures.
std::vector<std::string> entries_but_fixtures(const TempDir& dir);

// Makes `dir` the working directory of this process while it lives, for
// tests of names relative to it.
class InWorkingDirectory {
 public:
  explicit InWorkingDirectory(const std::string& dir);
  ~InWorkingDirectory();
  InWorkingDirectory(const InWorkingDirectory&) = delete;
  InWorkingDirectory& operator=(const InWorkingDirectory&) = delete;

 private:
  std::string previous_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
bool make_directory(const std::string& path);

// Every file below `root`, by relative name, with its bytes: two snapshots
// are equal when a run wrote, removed and left behind nothing there.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::string& root);

// The bytes of an index file holding `records`.
std::string index_bytes(const std::vector<IndexRecord>& records);
// The records of index file bytes (whole records only).
std::vector<IndexRecord> parse_index(const std::string& bytes);

// Every record of the pair `idx`/`mul` as its content: an empty record
// exactly as it is (the merge copies it so), any other by its length,
// extra and data, wherever the data lies ("4 7 rec7"; "0 3 empty at
// 4294967295").
std::vector<std::string> record_contents(const std::string& idx, const std::string& mul);

// ASCII text as UTF-16 without a byte order mark, as some editors save it.
std::string unmarked_utf16(const std::string& ascii, bool big_endian);

struct ProcessResult {
  int exit_code = -1;    // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdout_path;         // instead of capturing, e.g. "/dev/full"
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, when not -1 (POSIX only)
  bool remove_working_dir = false; // rmdir the (empty) working directory first (POSIX only)
  bool stdout_reader_gone = false;  // standard output a pipe whose read end is closed
  long long address_space_limit = -1;  // RLIMIT_AS in bytes, when not -1 (POSIX only)
  bool sigpipe_ignored = false;  // started with SIGPIPE ignored, as by some parents (POSIX only)
  long long open_files_limit = -1;  // the soft RLIMIT_NOFILE, as ulimit -n sets it (POSIX only)
};

// Runs `exe` with `args` in `dir` and waits for it.
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& dir, const ProcessOptions& options = {});

// The last line of `text`, with its line end.
std::string last_line(const std::string& text);

// Polls `condition` until it holds, for at most ten seconds: a guard for a
// test that waits for another process to get somewhere, not a measure.
bool wait_for(const std::function<bool()>& condition);

bool operator==(const IndexRecord& a, const IndexRecord& b);
std::ostream& operator<<(std::ostream& os, const IndexRecord& r);

// Built with AddressSanitizer (the sanitizer build): its runtime reserves
// more address space than a limit allows, needs descriptors of its own, and
// makes calls of its own before the program's, which tests that count or
// limit those must leave aside.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBuiltWithAddressSanitizer = true;
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif

#endif  // IDXMERGE_TESTS_TEST_UTIL_H_
