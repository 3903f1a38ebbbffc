/*
 * Generates small random index and data pairs with an id map, and writes them out as files for a
 * run. All randomness comes from the caller's generator, so a draw added or moved changes the
 * cases that follow for the same seed. Both pairs are built before the map, whose ids are drawn
 * from their sizes.
 */
#include "random_pairs.h"

namespace {

// Data that repeats now and then, so that equal lengths with equal and with
// different bytes both occur.
std::string repeating_data(std::mt19937* rng, std::size_t length) {
  std::string data(length, '\0');
  // About one call in three gives nothing but x, so two such runs of equal length have equal
  // bytes.
  const bool plain = (*rng)() % 3 == 0;
  for (char& c : data) c = plain ? 'x' : static_cast<char>('a' + (*rng)() % 3);
  return data;
}

}  // namespace

std::vector<IndexRecord> random_records(std::mt19937* rng, std::size_t count, std::string* data) {
  std::vector<IndexRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned kind = (*rng)() % 8;
    const std::uint32_t extra = static_cast<std::uint32_t>((*rng)());
    // Empty because of its offset, even though its length may be anything from 0 to 4.
    if (kind == 0) {
      records.push_back({kNoDataOffset, static_cast<std::uint32_t>((*rng)() % 5), extra});
    } else if (kind == 1) {
      records.push_back({static_cast<std::uint32_t>((*rng)() % 100), 0, extra});
    } else if (kind == 2 && !records.empty()) {
      // The copy keeps offset and length, so both records point at the same bytes, and differs in
      // `extra`.
      IndexRecord shared = records[(*rng)() % records.size()];
      shared.extra = extra;
      records.push_back(shared);
    } else if (kind == 3 && !data->empty()) {
      // With 10 bytes of data and `at` 7 the length is 1 to 3, so the record ends inside the data
      // but may straddle earlier records.
      const std::uint32_t at = static_cast<std::uint32_t>((*rng)() % data->size());
      records.push_back(
          {at, static_cast<std::uint32_t>(1 + (*rng)() % (data->size() - at)), extra});
    } else {
      // Kinds 4 to 7 land here, as do 2 and 3 while there is nothing to share. The offset is the
      // size of the data before the new bytes are appended.
      const std::size_t length = 1 + (*rng)() % 6;
      records.push_back({static_cast<std::uint32_t>(data->size()),
                         static_cast<std::uint32_t>(length), extra});
      *data += repeating_data(rng, length);
    }
  }
  return records;
}

PairCase random_pair_case(std::mt19937* rng) {
  PairCase c;
  c.dst = random_records(rng, 1 + (*rng)() % 40, &c.dstmul);
  c.src = random_records(rng, 1 + (*rng)() % 20, &c.srcmul);
  // May be 0, which leaves the map empty.
  const unsigned mappings = (*rng)() % 30;
  for (unsigned i = 0; i < mappings; ++i) {
    // Now and then a destination id beyond the index, which changes nothing.
    c.tilemap.emplace(static_cast<std::uint16_t>((*rng)() % (c.dst.size() + 2)),
                      static_cast<std::uint16_t>((*rng)() % c.src.size()));
  }
  return c;
}

std::string config_text(const PairCase& c) {
  std::string text = "SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n";
  for (const auto& entry : c.tilemap) {
    // The map has the destination id first, the line has it last: the entry {5, 2} is written as
    // "2 = 5".
    text += std::to_string(entry.second) + " = " + std::to_string(entry.first) + "\n";
  }
  return text;
}

void write_pair_case(const TempDir& dir, const PairCase& c) {
  write_file(dir.file("s.idx"), index_bytes(c.src));
  write_file(dir.file("s.mul"), c.srcmul);
  write_file(dir.file("d.idx"), index_bytes(c.dst));
  write_file(dir.file("d.mul"), c.dstmul);
  write_file(dir.file("c.cfg"), config_text(c));
}
