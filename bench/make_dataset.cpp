// Writes a benchmark data set: a destination pair, a source pair and a
// configuration that maps a few hundred ids, all from a fixed seed.
//
//   make_dataset [--in-order] DIR RECORDS AVERAGE_BYTES [MAX_BYTES]
//
// Record sizes are skewed (log-normal): many records are small, a few reach
// MAX_BYTES (default 384 KiB, or 8 times the average where that is more);
// about 1% of the records are empty, of both kinds. Records
// are stored in shuffled order in the data file, or with --in-order in id
// order (the record sizes and the replaced ids stay those of the shuffled
// set). A single record is written whole with exactly AVERAGE_BYTES.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index_record.h"

namespace {

struct Pair {
  std::vector<IndexRecord> index;
  std::uint64_t data_bytes = 0;
};

std::vector<std::uint32_t> record_sizes(std::mt19937_64& rng, std::uint64_t records,
                                        std::uint64_t average, std::uint64_t max_bytes) {
  std::vector<std::uint32_t> sizes(records);
  if (records == 1) {
    sizes[0] = static_cast<std::uint32_t>(average);
    return sizes;
  }
  // Mostly small records with a long tail, scaled to the wanted average.
  std::lognormal_distribution<double> skew(0.0, 1.0);
  std::vector<double> raw(records);
  for (double& r : raw) r = skew(rng);
  const double mean = std::accumulate(raw.begin(), raw.end(), 0.0) / static_cast<double>(records);
  for (std::uint64_t i = 0; i < records; ++i) {
    const double scaled = raw[i] / mean * static_cast<double>(average);
    sizes[i] = static_cast<std::uint32_t>(
        std::min<double>(std::max(1.0, scaled), static_cast<double>(max_bytes)));
  }
  return sizes;
}

bool write_pair(const std::string& stem, std::mt19937_64& rng, std::uint64_t records,
                std::uint64_t average, std::uint64_t max_bytes, std::uint32_t extra_base,
                bool in_order) {
  const std::vector<std::uint32_t> sizes = record_sizes(rng, records, average, max_bytes);
  std::vector<std::uint64_t> order(records);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  if (in_order) std::sort(order.begin(), order.end());

  std::vector<IndexRecord> index(records);
  std::ofstream data(stem + ".mul", std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(rng());
  std::uint64_t position = 0;
  std::uniform_int_distribution<int> percent(0, 199);
  for (std::uint64_t n : order) {
    IndexRecord& r = index[n];
    r.extra = extra_base + static_cast<std::uint32_t>(n);
    const int roll = percent(rng);
    if (records > 1 && roll == 0) {  // no data, offset marker
      r.offset = kNoDataOffset;
      r.length = sizes[n];
      continue;
    }
    if (records > 1 && roll == 1) {  // no data, zero length
      r.offset = static_cast<std::uint32_t>(position);
      r.length = 0;
      continue;
    }
    r.offset = static_cast<std::uint32_t>(position);
    r.length = sizes[n];
    // Bytes from a random block, at a varying start so records differ.
    for (std::uint64_t left = sizes[n]; left > 0;) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() - 4096));
      data.write(block.data() + position % 4096, static_cast<std::streamsize>(chunk));
      position += chunk;
      left -= chunk;
    }
  }
  std::string bytes(records * kIndexRecordSize, '\0');
  for (std::uint64_t n = 0; n < records; ++n) {
    encode_record(index[n], reinterpret_cast<unsigned char*>(&bytes[n * kIndexRecordSize]));
  }
  std::ofstream idx(stem + ".idx", std::ios::binary | std::ios::trunc);
  idx << bytes;
  return data.good() && idx.good();
}

}  // namespace

int main(int argc, char** argv) {
  const bool in_order = argc > 1 && std::string(argv[1]) == "--in-order";
  if (in_order) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_dataset [--in-order] DIR RECORDS AVERAGE_BYTES [MAX_BYTES]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint64_t records = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t average = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t max_bytes =
      argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::max<std::uint64_t>(384 * 1024, average * 8);
  std::mt19937_64 rng(20261215);
  const std::uint64_t source_records = std::min<std::uint64_t>(records, 2048);
  if (!write_pair(dir + "/dst", rng, records, average, max_bytes, 0, in_order) ||
      !write_pair(dir + "/src", rng, source_records, average, max_bytes, 1u << 24, in_order)) {
    std::fprintf(stderr, "make_dataset: cannot write into %s\n", dir.c_str());
    return 1;
  }
  // A few hundred ids: single ids spread over the destination, and ranges.
  std::ofstream config(dir + "/merge.cfg", std::ios::trunc);
  config << "SRCIDX=src.idx\nSRCMUL=src.mul\nDSTIDX=dst.idx\nDSTMUL=dst.mul\n";
  const std::uint64_t id_space = std::min<std::uint64_t>(records, 65536);
  std::uniform_int_distribution<std::uint64_t> dest(0, id_space - 1);
  std::uniform_int_distribution<std::uint64_t> src(0, source_records - 1);
  for (int i = 0; i < 200; ++i) config << src(rng) << " = " << dest(rng) << "\n";
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t first = src(rng);
    const std::uint64_t last = std::min<std::uint64_t>(source_records - 1, first + 19);
    config << first << "-" << last << " = " << dest(rng) << "\n";
  }
  return config.good() ? 0 : 1;
}
