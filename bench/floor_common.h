// What both floor designs share: the destination index read whole, the
// replaced ids with their lengths, and the output index. A floor checks nothing: it is the
// least work a merge of a benchmark set can be done with, to time the tool
// against. Benchmark tools only, not part of the product.

#ifndef IDXMERGE_BENCH_FLOOR_COMMON_H_
#define IDXMERGE_BENCH_FLOOR_COMMON_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "index_record.h"

namespace floor_design {

[[noreturn]] inline void die(const char* what, const std::string& path) {
  std::perror((std::string(what) + " " + path).c_str());
  std::exit(1);
}

inline std::vector<unsigned char> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("cannot open", path);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) die("cannot read", path);
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

// Bytes that take the place of a replaced record's data where the ids file
// gives no length.
constexpr std::uint32_t kReplacedBytes = 4096;

// The replaced destination records and the bytes that take the place of
// their data, so that a floor writes as much as the merge it is timed
// against: one line an id, "ID" or "ID LENGTH".
class Replacements {
 public:
  Replacements(const std::string& path, std::size_t records)
      : replaced_(records, false), length_(records, 0) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::uint64_t id = 0;
      std::uint32_t length = kReplacedBytes;
      if (!(fields >> id) || id >= records) continue;
      if (!(fields >> length)) length = kReplacedBytes;
      replaced_[id] = true;
      length_[id] = length;
      if (length > longest_) longest_ = length;
    }
    zeros_.assign(longest_, 0);
  }

  bool replaced(std::size_t id) const { return replaced_[id]; }
  std::uint32_t length(std::size_t id) const { return length_[id]; }
  // At least as many bytes as the longest replacement.
  const unsigned char* bytes() const { return zeros_.data(); }

 private:
  std::vector<bool> replaced_;
  std::vector<std::uint32_t> length_;
  std::uint32_t longest_ = 0;
  std::vector<unsigned char> zeros_;
};

inline void write_whole(int fd, const unsigned char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written <= 0) die("cannot write", path);
    p += written;
    n -= static_cast<std::size_t>(written);
  }
}

inline int create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot create", path);
  return fd;
}

}  // namespace floor_design

#endif  // IDXMERGE_BENCH_FLOOR_COMMON_H_
