// The floor design of a patch applied in place by appending: the least work
// it takes. Copies each patched record's data from the source data file to
// the end of the destination data file in the kernel (copy_file_range),
// points the record there, writes the new index to a temporary and renames
// it onto the index. No configuration, no checks, no update record.
// Benchmark tool only, not part of the product.
//
//   floor_append DST.IDX DST.MUL PATCH SRC.MUL
//
// PATCH holds one line a record: "DESTINATION_ID SOURCE_OFFSET LENGTH".

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "floor_common.h"
#include "index_record.h"

int main(int argc, char** argv) {
  using floor_design::die;
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor_append DST.IDX DST.MUL PATCH SRC.MUL\n");
    return 2;
  }
  const std::string idx_path = argv[1], mul_path = argv[2], patch_path = argv[3];
  std::vector<unsigned char> index = floor_design::read_whole(idx_path);
  const int mul = ::open(mul_path.c_str(), O_WRONLY);
  const int src = ::open(argv[4], O_RDONLY);
  struct stat st;
  if (mul < 0 || fstat(mul, &st) != 0) die("cannot open", mul_path);
  if (src < 0) die("cannot open", argv[4]);
  loff_t end = st.st_size;
  std::ifstream patch(patch_path);
  std::uint64_t id = 0, offset = 0, length = 0;
  while (patch >> id >> offset >> length) {
    if ((id + 1) * kIndexRecordSize > index.size()) continue;
    unsigned char* record = index.data() + id * kIndexRecordSize;
    IndexRecord r = decode_record(record);
    r.offset = static_cast<std::uint32_t>(end);
    r.length = static_cast<std::uint32_t>(length);
    encode_record(r, record);
    loff_t from = static_cast<loff_t>(offset);
    while (length > 0) {
      const ssize_t moved = copy_file_range(src, &from, mul, &end, length, 0);
      if (moved <= 0) die("cannot copy to", mul_path);
      length -= static_cast<std::uint64_t>(moved);
    }
  }
  const std::string temp = idx_path + ".floor-tmp";
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || ::write(out, index.data(), index.size()) != static_cast<ssize_t>(index.size()) ||
      ::close(out) != 0) {
    die("cannot write", temp);
  }
  if (::rename(temp.c_str(), idx_path.c_str()) != 0) die("cannot rename onto", idx_path);
  ::close(mul);
  ::close(src);
  return 0;
}
