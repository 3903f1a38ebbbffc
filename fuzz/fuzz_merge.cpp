// The merge on arbitrary small index/data files and id maps: every run
// either fails with a reason and commits no output, or commits an output
// pair in which every record is exactly right. Both copy methods agree.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commit.h"
#include "file_io.h"
#include "merge.h"
#include "merge_oracle.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Takes a piece of at most 255 bytes, preceded by its length byte.
std::string take(const std::uint8_t** data, std::size_t* size) {
  if (*size == 0) return std::string();
  std::size_t n = **data;
  ++*data;
  --*size;
  if (n > *size) n = *size;
  std::string piece(reinterpret_cast<const char*>(*data), n);
  *data += n;
  *size -= n;
  return piece;
}

void write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

std::string read(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

const std::string& work_dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/fuzz-merge-XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    return std::string(pattern);
  }();
  return dir;
}

// Runs one merge; returns whether it succeeded, with the outputs.
bool merge(const MergeCase& c, CopyMethod method, std::string* idx, std::string* mul) {
  const std::string dir = work_dir();
  write(dir + "/s.idx", c.srcidx);
  write(dir + "/s.mul", c.srcmul);
  write(dir + "/d.idx", c.dstidx);
  write(dir + "/d.mul", c.dstmul);
  unlink((dir + "/idx.wfg").c_str());
  unlink((dir + "/mul.wfg").c_str());
  InputFile si, sm, di, dm;
  std::string error;
  check(si.Open(dir + "/s.idx", &error) && sm.Open(dir + "/s.mul", &error) &&
        di.Open(dir + "/d.idx", &error) && dm.Open(dir + "/d.mul", &error));
  // The dry run must come to the same verdict, for the same reason.
  MergeSummary dry;
  std::string dry_error;
  const bool dry_ok = check_merge(one_pair_map(c.tilemap), MergeInputs{{{&si, &sm}}, &di, &dm}, &dry, &dry_error);
  OutputFile oi, om;
  check(oi.Create(dir + "/idx.wfg", &error) && om.Create(dir + "/mul.wfg", &error));
  MergeSummary summary;
  const bool ok = copyart(one_pair_map(c.tilemap), MergeInputs{{{&si, &sm}}, &di, &dm}, &oi, &om, method, &summary,
                          &error) &&
                  oi.Close(&error) && om.Close(&error) && commit_outputs({&oi, &om}, CommitOptions(), &error);
  check(dry_ok == ok);
  if (!ok) {
    check(dry_error == error);
    check(!error.empty());
    oi.Discard();
    om.Discard();
    check(access((dir + "/idx.wfg").c_str(), F_OK) != 0);
    check(access((dir + "/mul.wfg").c_str(), F_OK) != 0);
    return false;
  }
  *idx = read(dir + "/idx.wfg");
  *mul = read(dir + "/mul.wfg");
  check(dry.records == summary.records && dry.replaced == summary.replaced &&
        dry.data_bytes == summary.data_bytes && dry.data_bytes == mul->size() &&
        dry.runs.size() == summary.runs.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MergeCase c;
  const std::string map = take(&data, &size);
  for (std::size_t i = 0; i + 1 < map.size(); i += 2) {
    // Small ids, so that they meet the records; first mapping counts.
    c.tilemap.emplace(static_cast<std::uint8_t>(map[i]) % 24, static_cast<std::uint8_t>(map[i + 1]) % 24);
  }
  c.srcidx = take(&data, &size);
  c.srcmul = take(&data, &size);
  c.dstidx = take(&data, &size);
  c.dstmul = take(&data, &size);

  std::string idx[2], mul[2];
  const bool ok = merge(c, CopyMethod::kFastest, &idx[0], &mul[0]);
  check(merge(c, CopyMethod::kPortable, &idx[1], &mul[1]) == ok);
  check(ok == merge_should_succeed(c));
  if (ok) {
    check(check_merge_outputs(c, idx[0], mul[0]).empty());
    check(idx[0] == idx[1] && mul[0] == mul[1]);
  }
  return 0;
}
