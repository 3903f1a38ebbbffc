// The mapped floor: the destination data file mapped whole with its pages
// (MAP_POPULATE), the records' data handed to writev in batches of 1024
// slices, adjacent ones merged, a slice of zeros at each replaced id as
// long as the ids file says (4 KiB where it says nothing).
//
//   floor_mapped DSTIDX DSTMUL IDS OUTIDX OUTMUL

#include <sys/mman.h>
#include <sys/uio.h>

#include "floor_common.h"

using namespace floor_design;

namespace {

// Writes the whole batch and empties it for reuse. The slices are edited along the way, since
// writev may stop at any byte.
void write_batch(int fd, std::vector<iovec>* slices, const std::string& path) {
  std::size_t i = 0;
  while (i < slices->size()) {
    ssize_t written = ::writev(fd, slices->data() + i, static_cast<int>(slices->size() - i));
    if (written <= 0) die("cannot write", path);
    // Steps over finished slices, then trims the one cut short: with slices of 100 and 50 bytes
    // and 120 written, the second keeps its last 30.
    while (i < slices->size() && static_cast<std::size_t>(written) >= (*slices)[i].iov_len) {
      written -= static_cast<ssize_t>((*slices)[i].iov_len);
      ++i;
    }
    if (written > 0) {
      (*slices)[i].iov_base = static_cast<char*>((*slices)[i].iov_base) + written;
      (*slices)[i].iov_len -= static_cast<std::size_t>(written);
    }
  }
  slices->clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: floor_mapped DSTIDX DSTMUL IDS OUTIDX OUTMUL\n");
    return 2;
  }
  std::vector<unsigned char> index = read_whole(argv[1]);
  // Rounds down: a partial record at the end is not decoded, but its bytes still go to the output
  // index unchanged.
  const std::size_t records = index.size() / kIndexRecordSize;
  const Replacements replaced(argv[3], records);
  const int data_fd = ::open(argv[2], O_RDONLY);
  struct stat st;
  if (data_fd < 0 || fstat(data_fd, &st) != 0) die("cannot open", argv[2]);
  const std::size_t data_size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, data_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, data_fd, 0);
  if (map == MAP_FAILED) die("cannot map", argv[2]);
  const unsigned char* data = static_cast<const unsigned char*>(map);

  const int out = create(argv[5]);
  std::vector<iovec> slices;
  slices.reserve(1024);
  std::uint64_t out_size = 0;
  for (std::size_t n = 0; n < records; ++n) {
    IndexRecord r = decode_record(&index[n * kIndexRecordSize]);
    const unsigned char* start;
    std::size_t length;
    if (replaced.replaced(n)) {
      start = replaced.bytes();
      length = replaced.length(n);
      r.length = replaced.length(n);
    } else if (r.empty()) {
      // An empty record adds no data and its index entry stays as read.
      continue;
    } else {
      start = data + r.offset;
      length = r.length;
    }
    // Where the data will land, counting slices still waiting in the batch.
    r.offset = static_cast<std::uint32_t>(out_size);
    out_size += length;
    encode_record(r, &index[n * kIndexRecordSize]);
    // Adjacency is by address: records at offsets 0 and 100, the first 100 bytes long, become one
    // slice.
    if (!slices.empty() && static_cast<const unsigned char*>(slices.back().iov_base) +
                                   slices.back().iov_len == start) {
      slices.back().iov_len += length;
      continue;
    }
    // Flushed only when a new slice is needed, so a full batch can still grow by merging and never
    // passes 1024, the Linux limit for one writev.
    if (slices.size() == 1024) write_batch(out, &slices, argv[5]);
    slices.push_back(iovec{const_cast<unsigned char*>(start), length});
  }
  // The remainder; an empty batch writes nothing.
  write_batch(out, &slices, argv[5]);
  ::close(out);
  const int out_index = create(argv[4]);
  write_whole(out_index, index.data(), index.size(), argv[4]);
  ::close(out_index);
  return 0;
}
