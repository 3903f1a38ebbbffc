// Random input pairs and id maps for the tests of the append and the
// repack: records packed, shared, overlapping and empty of both kinds, data
// that repeats now and then.

#ifndef IDXMERGE_TESTS_RANDOM_PAIRS_H_
#define IDXMERGE_TESTS_RANDOM_PAIRS_H_

#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "index_record.h"
#include "test_util.h"

// A source and a destination pair and the id map, as file contents.
struct PairCase {
  std::vector<IndexRecord> src, dst;
  std::string srcmul, dstmul;
  TileMap tilemap;
};

// `count` records over *data, which grows by the bytes new records need.
std::vector<IndexRecord> random_records(std::mt19937* rng, std::size_t count, std::string* data);

// Every record's data lies inside its file and every mapped source id inside
// the source index; some destination ids lie beyond the destination index.
PairCase random_pair_case(std::mt19937* rng);

// The configuration text of `c` for files named s.idx, s.mul, d.idx, d.mul.
std::string config_text(const PairCase& c);

// Writes `c` into `dir` as those four files and its configuration, c.cfg.
void write_pair_case(const TempDir& dir, const PairCase& c);

#endif  // IDXMERGE_TESTS_RANDOM_PAIRS_H_
