/*
 * Gives the tests scratch directories, file contents, child processes and index records to
 * compare. run_process has one body for Windows and one for POSIX; both send the child's output to
 * files in a TempDir of their own, wait for the child to end, and read the files back into a
 * ProcessResult. The spellings work together with the fixtures: the names that pass through a
 * subdirectory or a link resolve only after make_spelling_fixtures has run in the directory. Index
 * bytes and records convert both ways, so a test can write a pair from records and read one back.
 */
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

TempDir::TempDir() {
  // The counter gives two objects made in the same clock tick different seeds, also when they are
  // made on different threads.
  static std::atomic<unsigned> counter{0};
  std::mt19937 rng(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() + counter++));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("idxmerge-test-" + std::to_string(rng() % 100000000));
    std::error_code ec;
    // This is false without an error when the directory already exists, so a name that another
    // process has taken leads to a new attempt and is never shared.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Takes the error_code form because a destructor must not throw; a directory that is already gone
// is no error.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path_, ec)) names.push_back(e.path().filename().string());
  // A directory iterator has no set order; sorting lets a test compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

#if defined(_WIN32)
namespace {

// Changes ASCII letters only: "art.idx" becomes "ART.IDX".
std::string upper_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace
#endif

// Each function takes the directory and a file name in it. Apart from the absolute paths, the
// results hold only while that directory is the working directory. For "/tmp/t1" and "art.idx",
// "../DIR/" gives "../t1/art.idx"; the directory must be given without a slash at its end, or its
// last name would be empty.
const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> all = {
      {"a bare name", [](const std::string&, const std::string& f) { return f; }},
      {"./", [](const std::string&, const std::string& f) { return "./" + f; }},
      {".//", [](const std::string&, const std::string& f) { return ".//" + f; }},
      {"sub/../", [](const std::string&, const std::string& f) { return "sub/../" + f; }},
      {"an absolute path",
       [](const std::string& d, const std::string& f) { return (fs::path(d) / f).string(); }},
      {"../DIR/",
       [](const std::string& d, const std::string& f) {
         return "../" + fs::path(d).filename().string() + "/" + f;
       }},
#if defined(_WIN32)
      {".\\", [](const std::string&, const std::string& f) { return ".\\" + f; }},
      {"an absolute path in forward slashes",
       [](const std::string& d, const std::string& f) { return forward_slashes(d) + "/" + f; }},
      {"the name in another case",
       [](const std::string&, const std::string& f) { return upper_case(f); }},
#else
      {"lnk/, a link to .", [](const std::string&, const std::string& f) { return "lnk/" + f; }},
      {"far/wd/, a link to the directory from another",
       [](const std::string&, const std::string& f) { return "far/wd/" + f; }},
#endif
  };
  return all;
}

// Must list each name that make_spelling_fixtures creates, or entries_but_fixtures would report it
// as a file of the test. A name that is not there does no harm.
const std::vector<std::string> kSpellingFixtures = {"far", "lnk", "sub"};

// Call it once for a directory: making a link that already exists throws.
void make_spelling_fixtures(const std::string& dir) {
  fs::create_directory(fs::path(dir) / "sub");
#if !defined(_WIN32)
  // Windows (and Wine) make symbolic links only with a privilege that tests
  // do not have.
  fs::create_directory_symlink(".", fs::path(dir) / "lnk");
  fs::create_directory(fs::path(dir) / "far");
  // The target is made absolute because a relative one would be resolved from "far", where the
  // link lies.
  fs::create_directory_symlink(fs::absolute(dir), fs::path(dir) / "far" / "wd");
#endif
}

// The order of entries() is kept, so the result is sorted too.
std::vector<std::string> entries_but_fixtures(const TempDir& dir) {
  std::vector<std::string> names = dir.entries();
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) {
                               return std::find(kSpellingFixtures.begin(),
                                                kSpellingFixtures.end(),
                                                name) != kSpellingFixtures.end();
                             }),
              names.end());
  return names;
}

// The working directory belongs to the whole process, so objects of this type must nest and not
// overlap across threads. If the change throws, no destructor runs, and none is needed, since the
// directory is still the earlier one.
InWorkingDirectory::InWorkingDirectory(const std::string& dir)
    : previous_(fs::current_path().string()) {
  fs::current_path(dir);
}

InWorkingDirectory::~InWorkingDirectory() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode keeps Windows from turning each LF into CR LF, which would change index and data
  // bytes. A file that cannot be opened fails the check below.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f.good()) throw std::runtime_error("cannot write " + path);
}

// A file that is missing or cannot be opened reads as an empty string; use file_exists where the
// difference matters.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// False also when the directory is already there; missing parents are not made.
bool make_directory(const std::string& path) {
  std::error_code ec;
  return fs::create_directory(path, ec);
}

std::string unmarked_utf16(const std::string& ascii, bool big_endian) {
  std::string bytes;
  for (const char c : ascii) {
    // 'A' becomes 00 41 in big-endian order and 41 00 otherwise. This holds for ASCII only, where
    // each character is a single unit with a zero high byte.
    bytes += big_endian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  }
  return bytes;
}

Snapshot snapshot(const std::string& root) {
  Snapshot files;
  // The iterator does not enter links to directories, so a fixture link back to `root` causes no
  // endless walk. Directories get no entry of their own, so a new empty one does not change the
  // snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
    }
  }
  return files;
}

std::string index_bytes(const std::vector<IndexRecord>& records) {
  // Sized once in advance: record i fills the kIndexRecordSize bytes from i * kIndexRecordSize on.
  // No records give an empty string.
  std::string bytes(records.size() * kIndexRecordSize, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    encode_record(records[i], reinterpret_cast<unsigned char*>(&bytes[i * kIndexRecordSize]));
  }
  return bytes;
}

std::vector<IndexRecord> parse_index(const std::string& bytes) {
  std::vector<IndexRecord> records;
  // Bytes at the end that do not fill a whole record are left out.
  for (std::size_t at = 0; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize) {
    records.push_back(decode_record(reinterpret_cast<const unsigned char*>(&bytes[at])));
  }
  return records;
}

#if defined(_WIN32)

namespace {

// Console text is written in text mode, with CR LF line ends; read it back
// as text.
std::string text_mode(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR right before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc", so the lone CRs that
    // redraw a progress line are kept.
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  }
  return out;
}

// Quotes one argument for CreateProcess as the C runtime parses it back.
std::string quote(const std::string& arg) {
  // An empty argument needs the quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal to the C runtime except in a run before a quote. One backslash and a
    // quote become three backslashes and a quote, which read back as the original two characters.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A run at the end stands before the closing quote, so it is doubled, or its last backslash
  // would escape that quote.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Arguments in the tests are UTF-8, as the tool takes them.
std::wstring utf16(const std::string& utf8) {
  // UTF-16 never needs more units than UTF-8 needs bytes, so this size is enough; the call returns
  // the number used, and the string is cut to it.
  std::wstring wide(utf8.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                  &wide[0], static_cast<int>(wide.size())));
  return wide;
}

// The child receives a handle only if it is marked inheritable here and CreateProcessW is told to
// inherit. The caller closes it.
HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `command` once, standard output and error going to the files named
// (or standard output to a pipe nobody reads); false, with the system's error,
// when it does not start.
bool start_process(const std::string& program, const std::string& command,
                   const std::string& dir, const std::string& out_path,
                   const std::string& err_path, const ProcessOptions& options,
                   PROCESS_INFORMATION* pi, DWORD* error) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  if (options.stdout_reader_gone) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr;
    if (!CreatePipe(&read_end, &si.hStdOutput, &sa, 0)) throw std::runtime_error("no pipe");
    // Closed before the child starts, so that it cannot inherit the read end and keep the pipe
    // alive; its writes then find no reader.
    CloseHandle(read_end);
  } else {
    si.hStdOutput = inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  }
  si.hStdError = inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring line = utf16(command);
  // CreateProcessW may write into the command line, so it gets a modifiable buffer with its own
  // terminator.
  line.push_back(L'\0');
  const BOOL started = CreateProcessW(utf16(program).c_str(), &line[0], nullptr, nullptr, TRUE, 0,
                                      nullptr, utf16(dir).c_str(), &si, pi);
  *error = started ? 0 : GetLastError();
  // The child has its own copies of these handles. The error was read before, since closing a
  // handle may set another.
  CloseHandle(si.hStdInput);
  CloseHandle(si.hStdOutput);
  CloseHandle(si.hStdError);
  return started != FALSE;
}

}  // namespace

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& dir, const ProcessOptions& options) {
  // Refused, not ignored: a test could otherwise pass without the condition it asked for.
  if (options.file_size_limit >= 0 || options.remove_working_dir ||
      options.address_space_limit >= 0 || options.sigpipe_ignored ||
      options.open_files_limit >= 0) {
    throw std::runtime_error("process option not available on Windows");
  }
  TempDir capture;
  const std::string out_path =
      options.stdout_path.empty() ? capture.file("out") : options.stdout_path;
  const std::string err_path = capture.file("err");
  const std::string program = fs::absolute(exe).string();
  std::string command = quote(program);
  for (const std::string& a : args) command += " " + quote(a);

  // Under Wine a start now and then fails before the program's first
  // instruction, for reasons of the emulation (seen once in some thousands
  // of starts). That says nothing of the program under test, so a start
  // that fails is tried again a few times, and the last error is named.
  PROCESS_INFORMATION pi = {};
  DWORD start_error = 0;
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    // Waits 200, 400, 600 and 800 ms before the four repeats, two seconds in all.
    if (attempt > 0) Sleep(200 * attempt);
    started = start_process(program, command, dir, out_path, err_path, options, &pi, &start_error);
  }
  if (!started) {
    throw std::runtime_error("cannot start " + program + " (error " +
                             std::to_string(start_error) + ")");
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ProcessResult r;
  r.exit_code = static_cast<int>(code);
  if (options.stdout_path.empty() && !options.stdout_reader_gone) {
    r.out = text_mode(read_file(out_path));
  }
  r.err = text_mode(read_file(err_path));
  return r;
}

#else

// Forks, sets up the child's descriptors, directory and limits, then replaces it with `exe`. A
// step that fails in the child ends it with status 127, which the caller sees as an ordinary exit
// code. `exe` is looked up after the change to `dir`, so a relative path is taken from there.
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& dir, const ProcessOptions& options) {
  TempDir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const std::string& stdout_path = options.stdout_path.empty() ? out_path : options.stdout_path;
    int out = -1;
    if (options.stdout_reader_gone) {
      int fds[2];
      if (pipe(fds) == 0) {
        close(fds[0]);
        out = fds[1];
      }
    } else {
      // Opened before chdir, so a relative stdout_path is taken from the test's own working
      // directory.
      out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    // _exit runs no exit handlers and flushes no streams, so output that the test process had
    // buffered at the fork is not written twice.
    if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    // rmdir takes only an empty directory; the child goes on with a working directory that no
    // longer has a name.
    if (options.remove_working_dir && rmdir(dir.c_str()) != 0) _exit(127);
    if (options.file_size_limit >= 0) {
      struct rlimit limit;
      // Lowering the hard limit as well keeps an unprivileged program from raising it again.
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.address_space_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_limit);
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (options.open_files_limit >= 0) {
      struct rlimit limit;
      // Here only the soft limit changes. The hard one is read first and kept, and a value above
      // it makes setrlimit fail for an unprivileged process.
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
      limit.rlim_cur = static_cast<rlim_t>(options.open_files_limit);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    // An ignored signal stays ignored across execv, unlike one with a handler.
    if (options.sigpipe_ignored) signal(SIGPIPE, SIG_IGN);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execv wants pointers to non-const characters and a null at the end. The strings outlive the
    // call, as they belong to `exe` and `args`.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  // A signal to the test process can interrupt the wait, so it is repeated until the child's
  // status is there.
  while (waitpid(pid, &status, 0) < 0) {
  }
  ProcessResult r;
  // One of the two applies: a child ended by a signal has no exit code, and the field keeps its
  // initial value.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (options.stdout_path.empty() && !options.stdout_reader_gone) r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

#endif

std::string last_line(const std::string& text) {
  if (text.size() < 2) return text;
  // The search starts before the final character, so a newline that ends the text is not taken for
  // the start of a line: "a\nb\n" gives "b\n". With no earlier newline, npos + 1 is 0 and the
  // whole text is returned. The check above keeps size - 2 from wrapping.
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

// Gives up after 5000 sleeps of 2 ms, at least ten seconds; the time `condition` itself takes is
// added to that.
bool wait_for(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 5000; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool operator==(const IndexRecord& a, const IndexRecord& b) {
  return a.offset == b.offset && a.length == b.length && a.extra == b.extra;
}

// gtest uses this to print the fields of records that differ, where it would otherwise show raw
// bytes.
std::ostream& operator<<(std::ostream& os, const IndexRecord& r) {
  return os << "{offset " << r.offset << ", length " << r.length << ", extra " << r.extra << "}";
}

// Describes each record as length, extra and data: {0, 3, 1} over "aaabbb" gives "3 1 aaa". The
// offset of a record with data is left out, so pairs that store the same data in different places
// compare equal; an empty record shows its offset.
std::vector<std::string> record_contents(const std::string& idx, const std::string& mul) {
  const std::string data = read_file(mul);
  std::vector<std::string> contents;
  for (const IndexRecord& r : parse_index(read_file(idx))) {
    std::string content = std::to_string(r.length) + " " + std::to_string(r.extra) + " ";
    if (r.empty()) {
      content += "empty at " + std::to_string(r.offset);
    } else {
      // The sum is made in 64 bits, because a 32-bit one could wrap and make a record beyond the
      // end look as if it lay inside.
      content += r.offset + std::uint64_t{r.length} <= data.size() ? data.substr(r.offset, r.length)
                                                                   : "beyond the data file";
    }
    contents.push_back(content);
  }
  return contents;
}
