// Any bytes as the update records beside a pair, and the recovery that
// meets them: reporting, checking and finishing never crash or hang; a run
// that only reports changes no file, and its three ways of asking agree;
// and a pair that reports nothing pending is not changed by finishing.
//
// The input is up to three files, separated by kSeparator: the records
// beside d.idx, beside d.mul and beside sub/x.mul, in a private directory
// that also holds the pair, a temporary of each file and sub/x.mul. A
// record names full paths: the text "/tmp/fuzz-record-XXXXXX" stands for
// that directory (its name has the same length, so the lengths the record
// gives stay right). Whatever paths a record names, the recovery changes
// nothing outside the directory: the calls that change files are wrapped
// (the linker's --wrap) and refused outside it while the recovery runs.

#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "commit.h"

namespace fs = std::filesystem;

namespace {

const char kDirectoryTemplate[] = "/tmp/fuzz-record-XXXXXX";
const char kSeparator[] = "\n=====\n";
const char* const kRecordNames[] = {"d.idx.commit", "d.mul.commit", "sub/x.mul.commit"};

void check(bool condition) {
  if (!condition) std::abort();
}

// The work directory's name, kept where it outlives the program's other
// objects, so that it is removed at the exit.
char g_work_dir[PATH_MAX];

const std::string& work_dir() {
  static const std::string dir = [] {
    char pattern[sizeof kDirectoryTemplate];
    std::memcpy(pattern, kDirectoryTemplate, sizeof kDirectoryTemplate);
    check(mkdtemp(pattern) != nullptr);
    check(realpath(pattern, g_work_dir) != nullptr);
    // The records' lengths hold only for a directory named as long as the
    // text that stands for it.
    check(std::strlen(g_work_dir) == std::strlen(kDirectoryTemplate));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(g_work_dir, ignored);
    });
    return std::string(g_work_dir);
  }();
  return dir;
}

// While true, the wrapped calls refuse any path outside work_dir().
bool g_confined = false;

// True when `path` lies in the work directory: its directory, resolved
// through links, is the work directory or below it.
bool inside_work_dir(const char* path) {
  if (!g_confined) return true;
  std::string dir = path;
  const std::string::size_type slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return false;
  const std::string& root = work_dir();
  return std::strncmp(resolved, root.c_str(), root.size()) == 0 &&
         (resolved[root.size()] == '\0' || resolved[root.size()] == '/');
}

int refused() {
  errno = EACCES;
  return -1;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
}

// Every file below the work directory, by name, with its bytes.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(work_dir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The pair, its temporaries, and the records of the input.
void prepare(const std::string& input) {
  const std::string& dir = work_dir();
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  fs::create_directory(dir + "/sub");
  write(dir + "/d.idx", std::string(24, '\0'));
  write(dir + "/d.mul", "d0d1d2d3");
  write(dir + "/d.idx.tmp-Ab12Cd", "new index...");
  write(dir + "/d.mul.tmp-Ef34Gh", "new data");
  write(dir + "/sub/x.mul", "x0x1");
  std::string text = input;
  for (std::string::size_type at = text.find(kDirectoryTemplate); at != std::string::npos;
       at = text.find(kDirectoryTemplate, at + dir.size())) {
    text.replace(at, dir.size(), dir);
  }
  std::string::size_type begin = 0;
  for (const char* name : kRecordNames) {
    const std::string::size_type end = text.find(kSeparator, begin);
    write(dir + "/" + name, text.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) break;
    begin = end + std::strlen(kSeparator);
  }
}

}  // namespace

// The calls by which the recovery changes files, as the core links them.
extern "C" {
int __real_rename(const char* from, const char* to);
int __real_link(const char* target, const char* name);
int __real_unlink(const char* path);
int __real_truncate64(const char* path, off_t length);
int __real_open64(const char* path, int flags, ...);
int __real_mkostemp64(char* pattern, int flags);

int __wrap_rename(const char* from, const char* to) {
  return inside_work_dir(from) && inside_work_dir(to) ? __real_rename(from, to) : refused();
}
int __wrap_link(const char* target, const char* name) {
  return inside_work_dir(target) && inside_work_dir(name) ? __real_link(target, name) : refused();
}
int __wrap_unlink(const char* path) {
  return inside_work_dir(path) ? __real_unlink(path) : refused();
}
int __wrap_truncate64(const char* path, off_t length) {
  return inside_work_dir(path) ? __real_truncate64(path, length) : refused();
}
int __wrap_open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  return !writes || inside_work_dir(path) ? __real_open64(path, flags, mode) : refused();
}
int __wrap_mkostemp64(char* pattern, int flags) {
  return inside_work_dir(pattern) ? __real_mkostemp64(pattern, flags) : refused();
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  prepare(std::string(reinterpret_cast<const char*>(data), size));
  const std::string& dir = work_dir();
  const std::vector<std::string> pair = {dir + "/d.idx", dir + "/d.mul", dir + "/sub/x.mul"};
  std::vector<std::string> notices;
  std::string error;
  g_confined = true;

  // Reporting changes nothing, and says the same however it is asked.
  const std::map<std::string, std::string> before = snapshot();
  const bool nothing_pending =
      settle_pending_updates(pair, PendingAction::kReportOnly, &notices, &error);
  check(nothing_pending == error.empty() && notices.empty());
  std::string checked;
  check(check_no_pending_update(pair, &checked) == nothing_pending);
  check(has_pending_update(pair) == !nothing_pending);
  check(snapshot() == before);

  // Finishing: where nothing was pending, the pair's files stay as they are
  // (only records that are done and stale guards go).
  error.clear();
  const bool finished = settle_pending_updates(pair, PendingAction::kFinish, &notices, &error);
  check(finished == error.empty());
  if (nothing_pending) {
    check(finished);
    std::map<std::string, std::string> after = snapshot();
    for (const char* name : {"/d.idx", "/d.mul", "/sub/x.mul"}) {
      check(after[dir + name] == before.at(dir + name));
    }
  }
  g_confined = false;
  return 0;
}
