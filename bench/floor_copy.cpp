// The kernel-copy floor: every run of records that lie back to back in the
// destination data file copied with copy_file_range, the run broken with a
// write of zeros at each replaced id as long as the ids file says (4 KiB
// where it says nothing).
//
//   floor_copy DSTIDX DSTMUL IDS OUTIDX OUTMUL

#include "floor_common.h"

using namespace floor_design;

namespace {

void copy_run(int in, std::uint64_t offset, std::uint64_t length, int out, const char* path) {
  loff_t from = static_cast<loff_t>(offset);
  while (length > 0) {
    const ssize_t moved = ::copy_file_range(in, &from, out, nullptr, length, 0);
    if (moved <= 0) die("cannot copy to", path);
    length -= static_cast<std::uint64_t>(moved);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: floor_copy DSTIDX DSTMUL IDS OUTIDX OUTMUL\n");
    return 2;
  }
  std::vector<unsigned char> index = read_whole(argv[1]);
  const std::size_t records = index.size() / kIndexRecordSize;
  const Replacements replaced(argv[3], records);
  const int data_fd = ::open(argv[2], O_RDONLY);
  if (data_fd < 0) die("cannot open", argv[2]);

  const int out = create(argv[5]);
  std::uint64_t out_size = 0, run_offset = 0, run_length = 0;
  for (std::size_t n = 0; n < records; ++n) {
    IndexRecord r = decode_record(&index[n * kIndexRecordSize]);
    if (replaced.replaced(n)) {
      copy_run(data_fd, run_offset, run_length, out, argv[5]);
      run_length = 0;
      r.length = replaced.length(n);
      write_whole(out, replaced.bytes(), r.length, argv[5]);
      r.offset = static_cast<std::uint32_t>(out_size);
      out_size += r.length;
    } else if (!r.empty()) {
      if (run_length == 0 || run_offset + run_length != r.offset) {
        copy_run(data_fd, run_offset, run_length, out, argv[5]);
        run_offset = r.offset;
        run_length = 0;
      }
      run_length += r.length;
      r.offset = static_cast<std::uint32_t>(out_size);
      out_size += r.length;
    }
    encode_record(r, &index[n * kIndexRecordSize]);
  }
  copy_run(data_fd, run_offset, run_length, out, argv[5]);
  ::close(out);
  const int out_index = create(argv[4]);
  write_whole(out_index, index.data(), index.size(), argv[4]);
  ::close(out_index);
  return 0;
}
