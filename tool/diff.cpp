#include "diff.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "config.h"

namespace {

constexpr std::uint64_t kIndexChunkRecords = 65536;
constexpr std::uint64_t kMaxPatchedId = 0xFFFF;
constexpr std::size_t kWindowBytes = std::size_t{1} << 20;
constexpr std::size_t kMinReadAhead = std::size_t{64} << 10;
// A read this close behind the previous window still counts as reading on.
constexpr std::uint64_t kSequentialGap = std::uint64_t{64} << 10;
// The most that one piece of a mapped file is handed out as.
constexpr std::uint64_t kMaxPiece = std::uint64_t{1} << 30;

std::string label(const char* key, const InputFile& file) {
  return std::string(key) + " '" + file.path() + "'";
}

// Bytes of one data file, handed out in pieces: straight from its mapping
// where there is one, otherwise from a window of at most kWindowBytes that
// is read anew when a piece lies outside it. The window reads ahead as far
// as the pieces asked for follow each other, and no further; with
// kExactReads not at all.
class DataView {
 public:
  DataView(InputFile* file, CompareMethod method)
      : file_(file),
        exact_(method == CompareMethod::kExactReads),
        read_ahead_(exact_ ? 0 : kMinReadAhead) {
#if IDXMERGE_HAVE_MMAP
    // A file that cannot be mapped (empty, or beyond the address space) is
    // read through the window.
    if (method == CompareMethod::kFastest) map_ = file->Map(true);
#else
    (void)method;
#endif
  }

  // Points *p at the bytes from `offset` on, *got of them: at least one and
  // at most `wanted` (which must lie inside the file). They stay valid
  // until the next call.
  bool Get(std::uint64_t offset, std::uint64_t wanted, const unsigned char** p, std::size_t* got,
           std::string* error) {
    if (map_) {
      *p = map_ + offset;
      *got = static_cast<std::size_t>(std::min(wanted, kMaxPiece));
      return true;
    }
    const std::uint64_t window_end = window_start_ + window_size_;
    if (offset < window_start_ || offset >= window_end) {
      const bool reading_on =
          window_size_ > 0 && offset >= window_end && offset - window_end <= kSequentialGap;
      if (!exact_) {
        read_ahead_ = reading_on ? std::min(read_ahead_ * 2, kWindowBytes) : kMinReadAhead;
      }
      const std::uint64_t size = std::min<std::uint64_t>(
          {std::max<std::uint64_t>(wanted, read_ahead_), kWindowBytes, file_->size() - offset});
      if (!buffer_) buffer_.reset(new unsigned char[kWindowBytes]);
      window_size_ = 0;
      if (!file_->ReadAt(offset, buffer_.get(), static_cast<std::size_t>(size), error)) {
        return false;
      }
      window_start_ = offset;
      window_size_ = static_cast<std::size_t>(size);
    }
    const std::size_t at = static_cast<std::size_t>(offset - window_start_);
    *p = buffer_.get() + at;
    *got = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, window_size_ - at));
    return true;
  }

  // After bytes it handed out could not be read: true, with the reason,
  // when the file is shorter now than when it was opened.
  bool ExplainLoss(std::string* error) const { return file_->Shrank(error); }
  const std::string& path() const { return file_->path(); }

 private:
  InputFile* file_;
  const bool exact_;  // reads no byte it is not asked for
  const unsigned char* map_ = nullptr;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t window_start_ = 0;
  std::size_t window_size_ = 0;
  std::size_t read_ahead_;
};

// Runs read(context) over bytes that views `a` and `b` handed out. A mapped
// file that shrank meanwhile fails it with the one line that names the file
// and says so, rather than ending the process.
bool read_views(void (*read)(void* context), void* context, const DataView& a,
                const DataView& b, std::string* error) {
#if IDXMERGE_HAVE_MMAP
  if (read_mapped(read, context)) return true;
  if (!a.ExplainLoss(error) && !b.ExplainLoss(error)) {
    *error = "cannot read '" + a.path() + "' or '" + b.path() +
             "': the system could not supply a page of its mapping";
  }
  return false;
#else
  (void)a;
  (void)b;
  (void)error;
  read(context);
  return true;
#endif
}

struct ByteComparison {
  const unsigned char* a;
  const unsigned char* b;
  std::size_t n;
  bool same;
};

void compare_bytes(void* context) {
  ByteComparison* c = static_cast<ByteComparison*>(context);
  c->same = std::memcmp(c->a, c->b, c->n) == 0;
}

// *same tells whether `length` bytes at `a_offset` of `a` equal those at
// `b_offset` of `b`; `a` and `b` are views of their own.
bool same_bytes(DataView* a, std::uint64_t a_offset, DataView* b, std::uint64_t b_offset,
                std::uint64_t length, bool* same, std::string* error) {
  *same = true;
  while (length > 0) {
    const unsigned char* pa = nullptr;
    const unsigned char* pb = nullptr;
    std::size_t na = 0, nb = 0;
    if (!a->Get(a_offset, length, &pa, &na, error) || !b->Get(b_offset, na, &pb, &nb, error)) {
      return false;
    }
    ByteComparison comparison{pa, pb, nb, true};
    if (!read_views(compare_bytes, &comparison, *a, *b, error)) return false;
    if (!comparison.same) {
      *same = false;
      return true;
    }
    a_offset += nb;
    b_offset += nb;
    length -= nb;
  }
  return true;
}

// A 64-bit hash of a byte string fed in pieces of any size: the same bytes
// give the same hash however they are divided.
class DataHash {
 public:
  explicit DataHash(std::uint64_t seed) : h_(seed * kMultiplier + 1) {}

  void Feed(const unsigned char* p, std::size_t n) {
    while (n > 0 && pending_ > 0) {
      Byte(*p++);
      --n;
    }
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      Word(word);
    }
    while (n-- > 0) Byte(*p++);
  }

  std::uint64_t Finish() {
    while (pending_ > 0) Byte(0);
    std::uint64_t h = h_;
    h ^= h >> 31;
    h *= kMultiplier;
    return h ^ (h >> 29);
  }

 private:
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

  void Word(std::uint64_t word) {
    h_ = (h_ ^ word) * kMultiplier;
    h_ ^= h_ >> 32;
  }
  void Byte(unsigned char b) {
    word_ |= std::uint64_t{b} << (8 * pending_);
    if (++pending_ == 8) {
      Word(word_);
      word_ = 0;
      pending_ = 0;
    }
  }

  std::uint64_t h_;
  std::uint64_t word_ = 0;
  int pending_ = 0;
};

struct HashFeed {
  DataHash* hash;
  const unsigned char* p;
  std::size_t n;
};

void feed_hash(void* context) {
  HashFeed* f = static_cast<HashFeed*>(context);
  f->hash->Feed(f->p, f->n);
}

bool hash_bytes(DataView* view, std::uint64_t offset, std::uint64_t length, std::uint64_t* hash,
                std::string* error) {
  DataHash h(length);
  while (length > 0) {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    if (!view->Get(offset, length, &p, &n, error)) return false;
    HashFeed feed{&h, p, n};
    if (!read_views(feed_hash, &feed, *view, *view, error)) return false;
    offset += n;
    length -= n;
  }
  *hash = h.Finish();
  return true;
}

bool same_record_bytes(const IndexRecord& a, const IndexRecord& b) {
  return a.offset == b.offset && a.length == b.length && a.extra == b.extra;
}

std::string id_range(std::uint64_t first, std::uint64_t count) {
  std::string text = std::to_string(first);
  if (count > 1) text += "-" + std::to_string(first + count - 1);
  return text;
}

// Calls visit(first position, count) for each run of consecutive ids among
// the changed records.
template <typename Visit>
void for_each_run(const PairDiff& diff, Visit visit) {
  const std::vector<ChangedRecord>& changed = diff.changed;
  for (std::size_t first = 0; first < changed.size();) {
    std::size_t end = first + 1;
    while (end < changed.size() && changed[end].id == changed[end - 1].id + 1) ++end;
    visit(first, end - first);
    first = end;
  }
}

}  // namespace

struct RecordComparer::Views {
  Views(InputFile* a_data, InputFile* b_data, CompareMethod method)
      : a(a_data, method), b(b_data, method) {}
  DataView a, b;
};

RecordComparer::RecordComparer(InputFile* a_data, InputFile* b_data, CompareMethod method)
    : views_(new Views(a_data, b_data, method)), one_data_file_(a_data->SameFile(*b_data)) {}

RecordComparer::~RecordComparer() = default;

bool RecordComparer::Differ(const IndexRecord& a, const IndexRecord& b, bool* differ,
                            std::string* error) {
  if (a.empty() || b.empty()) {
    *differ = a.empty() != b.empty() || !same_record_bytes(a, b);
    return true;
  }
  if (a.length != b.length || a.extra != b.extra) {
    *differ = true;
    return true;
  }
  if (one_data_file_ && a.offset == b.offset) {
    *differ = false;
    return true;
  }
  bool same = false;
  if (!same_bytes(&views_->a, a.offset, &views_->b, b.offset, a.length, &same, error)) {
    return false;
  }
  *differ = !same;
  return true;
}

SourceComparers::SourceComparers(const MergeInputs& in)
    : in_(in), comparers_(in.sources.size()) {}

RecordComparer* SourceComparers::Of(std::uint16_t pair) {
  std::unique_ptr<RecordComparer>& comparer = comparers_[pair];
  if (!comparer) {
    comparer.reset(
        new RecordComparer(in_.sources[pair].data, in_.dstmul, CompareMethod::kExactReads));
  }
  return comparer.get();
}

bool diff_pairs(const DiffInputs& in, CompareMethod method, PairDiff* diff, std::string* error) {
  *diff = PairDiff();
  const std::uint64_t old_records = in.oldidx->size() / kIndexRecordSize;
  const std::uint64_t new_records = in.newidx->size() / kIndexRecordSize;
  diff->old_trailing_bytes = in.oldidx->size() % kIndexRecordSize;
  diff->new_trailing_bytes = in.newidx->size() % kIndexRecordSize;
  if (old_records != new_records) {
    *error = label("OLDIDX", *in.oldidx) + " holds " + std::to_string(old_records) +
             " records and " + label("NEWIDX", *in.newidx) + " " + std::to_string(new_records) +
             ": a patch cannot change the count (a merge keeps the destination's)";
    return false;
  }
  diff->records = old_records;
  const std::string old_label = label("OLDMUL", *in.oldmul);
  const std::string new_label = label("NEWMUL", *in.newmul);
  RecordComparer comparer(in.oldmul, in.newmul, method);
  std::vector<unsigned char> old_chunk, new_chunk;
  for (std::uint64_t first = 0; first < old_records; first += kIndexChunkRecords) {
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(kIndexChunkRecords, old_records - first));
    old_chunk.resize(count * kIndexRecordSize);
    new_chunk.resize(count * kIndexRecordSize);
    if (!in.oldidx->ReadAt(first * kIndexRecordSize, old_chunk.data(), old_chunk.size(), error) ||
        !in.newidx->ReadAt(first * kIndexRecordSize, new_chunk.data(), new_chunk.size(), error)) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = first + i;
      const IndexRecord o = decode_record(&old_chunk[i * kIndexRecordSize]);
      const IndexRecord n = decode_record(&new_chunk[i * kIndexRecordSize]);
      std::string reason;
      // The old pair's data is checked where it lies; the new pair's is
      // also given its place as a merge of it packs it, so that a pair
      // whose merge would fail is refused here.
      IndexRecord placed = o;
      std::uint64_t unused = 0;
      if (!o.empty() && !place_record(&placed, old_label, in.oldmul->size(), &unused, &reason)) {
        *error = "old pair, id " + std::to_string(id) + ": " + reason;
        return false;
      }
      placed = n;
      if (!n.empty() &&
          !place_record(&placed, new_label, in.newmul->size(), &diff->packed_bytes, &reason)) {
        *error = "new pair, id " + std::to_string(id) + ": " + reason;
        return false;
      }
      bool differ = false;
      if (!comparer.Differ(o, n, &differ, error)) return false;
      if (!differ) continue;
      if (id > kMaxPatchedId) {
        *error = "id " + std::to_string(id) +
                 " differs, and a patch reaches ids 0 to 65535 only";
        return false;
      }
      diff->changed.push_back(ChangedRecord{static_cast<std::uint16_t>(id), n});
    }
  }
  return true;
}

bool build_patch(const PairDiff& diff, InputFile* newmul, CompareMethod method, Patch* patch,
                 std::string* error) {
  *patch = Patch();
  // Only data whose length another record shares can be shared: only that
  // is hashed.
  std::unordered_map<std::uint32_t, std::uint32_t> length_uses;
  for (const ChangedRecord& c : diff.changed) {
    if (!c.record.empty()) ++length_uses[c.record.length];
  }
  DataView hashed(newmul, method), earlier(newmul, method), candidate(newmul, method);
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> pieces_by_hash;
  std::vector<std::uint32_t> piece_offsets;  // in patch.mul
  patch->records.reserve(diff.changed.size());
  for (const ChangedRecord& c : diff.changed) {
    IndexRecord record = c.record;
    if (record.empty()) {
      patch->records.push_back(record);
      continue;
    }
    std::vector<std::size_t>* same_hash = nullptr;
    bool shared = false;
    if (length_uses[record.length] > 1) {
      std::uint64_t hash = 0;
      if (!hash_bytes(&hashed, record.offset, record.length, &hash, error)) return false;
      same_hash = &pieces_by_hash[hash];
      for (const std::size_t k : *same_hash) {
        const DataPiece& piece = patch->pieces[k];
        if (piece.length != record.length) continue;
        bool same = false;
        if (!same_bytes(&earlier, piece.offset, &candidate, record.offset, record.length, &same,
                        error)) {
          return false;
        }
        if (same) {
          record.offset = piece_offsets[k];
          shared = true;
          break;
        }
      }
    }
    if (!shared) {
      if (same_hash) same_hash->push_back(patch->pieces.size());
      patch->pieces.push_back(DataPiece{record.offset, record.length});
      // Below 0xFFFFFFFF: patch.mul holds no more before this record than
      // the new pair packed anew does, where the record got its place.
      piece_offsets.push_back(static_cast<std::uint32_t>(patch->data_bytes));
      record.offset = piece_offsets.back();
      patch->data_bytes += record.length;
    }
    patch->records.push_back(record);
  }
  return true;
}

bool write_patch_index(const Patch& patch, OutputFile* idx, std::string* error) {
  std::vector<unsigned char> index(patch.records.size() * kIndexRecordSize);
  for (std::size_t i = 0; i < patch.records.size(); ++i) {
    encode_record(patch.records[i], &index[i * kIndexRecordSize]);
  }
  return idx->Write(index.data(), index.size(), error);
}

bool write_patch(const Patch& patch, InputFile* newmul, CompareMethod method, OutputFile* idx,
                 OutputFile* mul, std::string* error) {
  if (!write_patch_index(patch, idx, error)) return false;
  DataView data(newmul, method);
  for (const DataPiece& piece : patch.pieces) {
    std::uint64_t offset = piece.offset;
    std::uint64_t left = piece.length;
    while (left > 0) {
      const unsigned char* p = nullptr;
      std::size_t n = 0;
      if (!data.Get(offset, left, &p, &n, error)) return false;
      if (!mul->Write(p, n, error)) {
        // Bytes of a mapping whose file shrank fail the write: the input
        // is at fault, not the patch.
        data.ExplainLoss(error);
        return false;
      }
      offset += n;
      left -= n;
    }
  }
  return true;
}

MergeSummary patch_summary(const PairDiff& diff) {
  MergeSummary summary;
  summary.records = diff.records;
  summary.replaced = diff.changed.size();
  summary.data_bytes = diff.packed_bytes;
  summary.trailing_bytes = diff.old_trailing_bytes;
  for_each_run(diff, [&](std::size_t first, std::size_t count) {
    ReplacedRun run;
    run.first_destination = diff.changed[first].id;
    run.first_source = static_cast<std::uint16_t>(first);
    run.count = static_cast<std::uint32_t>(count);
    for (std::size_t k = first; k < first + count; ++k) {
      const IndexRecord& r = diff.changed[k].record;
      if (!r.empty()) run.bytes += r.length;
    }
    summary.runs.push_back(run);
  });
  return summary;
}

TileMap patch_tilemap(const PairDiff& diff) {
  TileMap tilemap;
  for (std::size_t s = 0; s < diff.changed.size(); ++s) {
    tilemap.emplace(diff.changed[s].id, static_cast<std::uint16_t>(s));
  }
  return tilemap;
}

PatchPaths shared_patch_paths(const std::string& patch_index, const std::string& patch_data,
                              const std::string& oldidx, const std::string& oldmul) {
  return PatchPaths{relative_to_working_directory(patch_index),
                    relative_to_working_directory(patch_data), base_name(oldidx),
                    base_name(oldmul)};
}

bool format_patch_paths(const PatchPaths& paths, std::string* lines, std::string* error) {
  const std::pair<const char*, const std::string*> keyed[] = {
      {"SRCIDX", &paths.srcidx},
      {"SRCMUL", &paths.srcmul},
      {"DSTIDX", &paths.dstidx},
      {"DSTMUL", &paths.dstmul},
  };
  lines->clear();
  for (const auto& k : keyed) {
    std::string line;
    if (!format_path_line(k.first, *k.second, &line, error)) return false;
    *lines += line + "\n";
  }
  return true;
}

std::string patch_config_text(const std::string& heading, const std::string& path_lines,
                              const PairDiff& diff) {
  std::string text = heading + "\n" + path_lines + "\n";
  for_each_run(diff, [&](std::size_t first, std::size_t count) {
    text += id_range(first, count) + " = " + std::to_string(diff.changed[first].id) + "\n";
  });
  return text;
}
