#include "append.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "diff.h"

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// The new index is written in pieces of this many records.
constexpr std::size_t kIndexOutRecords = 8192;

std::string dstmul_label(const MergeInputs& in) { return "DSTMUL '" + in.dstmul->path() + "'"; }

// The hash of bytes [offset, offset + length) of `in`, read in pieces.
bool hash_range(const InputFile& in, std::uint64_t offset, std::uint64_t length,
                unsigned char* buffer, std::uint64_t* hash, std::string* error) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadBytes));
    if (!in.ReadAt(offset, buffer, n, error)) return false;
    XXH3_64bits_update(&state, buffer, n);
    offset += n;
    length -= n;
  }
  *hash = XXH3_64bits_digest(&state);
  return true;
}

// Whether bytes [a, a + length) of `in_a` and [b, b + length) of `in_b` are
// the same.
bool same_bytes(const InputFile& in_a, std::uint64_t a, const InputFile& in_b, std::uint64_t b,
                std::uint64_t length, unsigned char* buffer_a, unsigned char* buffer_b, bool* same,
                std::string* error) {
  *same = true;
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadBytes));
    if (!in_a.ReadAt(a, buffer_a, n, error) || !in_b.ReadAt(b, buffer_b, n, error)) return false;
    if (std::memcmp(buffer_a, buffer_b, n) != 0) {
      *same = false;
      return true;
    }
    a += n;
    b += n;
    length -= n;
  }
  return true;
}

// Bytes of one data file: where they begin, how many, which pair's.
struct RangeKey {
  std::uint64_t offset;
  std::uint32_t length;
  std::uint16_t pair;
  bool operator==(const RangeKey& other) const {
    return offset == other.offset && length == other.length && pair == other.pair;
  }
};
struct RangeKeyHash {
  std::size_t operator()(const RangeKey& key) const {
    return static_cast<std::size_t>((key.offset << 32 | key.length) * 0x9E3779B97F4A7C15u ^
                                    key.pair);
  }
};

// Finds, for each replaced record with data, the piece of the append that
// holds its bytes, adding a piece for each new content, whichever source
// pair it comes from. Bytes are read only for lengths that two distinct
// ranges share: a hash then finds the candidates, which are compared byte
// by byte.
class PieceFinder {
 public:
  PieceFinder(const MergeInputs& in, AppendPlan* plan)
      : in_(in),
        plan_(plan),
        buffer_a_(new unsigned char[kReadBytes]),
        buffer_b_(new unsigned char[kReadBytes]) {}

  // *piece is the index in plan->pieces; *added tells whether it is new.
  bool Find(std::uint16_t pair, std::uint64_t offset, std::uint32_t length, std::size_t* piece,
            bool* added, std::string* error) {
    *added = false;
    const RangeKey range_key{offset, length, pair};
    const auto same_range = by_range_.find(range_key);
    if (same_range != by_range_.end()) {
      *piece = same_range->second;
      return true;
    }
    const auto lone = lone_by_length_.find(length);
    if (lone != lone_by_length_.end()) {
      // A second range of this length: the first one is hashed now.
      if (!AddHashed(lone->second, error)) return false;
      lone_by_length_.erase(lone);
      hashed_lengths_.insert(length);
    }
    if (hashed_lengths_.count(length) == 0) {
      *piece = Add(pair, offset, length);
      *added = true;
      lone_by_length_[length] = *piece;
      by_range_[range_key] = *piece;
      return true;
    }
    const InputFile& data = *in_.sources[pair].data;
    std::uint64_t hash = 0;
    if (!hash_range(data, offset, length, buffer_a_.get(), &hash, error)) return false;
    const auto candidates = by_content_.equal_range(ContentKey(length, hash));
    for (auto it = candidates.first; it != candidates.second; ++it) {
      const AppendPiece& candidate = plan_->pieces[it->second];
      bool same = false;
      if (!same_bytes(*in_.sources[candidate.pair].data, candidate.offset, data, offset, length,
                      buffer_a_.get(), buffer_b_.get(), &same, error)) {
        return false;
      }
      if (same) {
        *piece = it->second;
        by_range_[range_key] = *piece;
        return true;
      }
    }
    *piece = Add(pair, offset, length);
    *added = true;
    by_content_.emplace(ContentKey(length, hash), *piece);
    by_range_[range_key] = *piece;
    return true;
  }

  // Where each piece begins in the grown data file.
  std::uint64_t PlacedAt(std::size_t piece) const { return placed_[piece]; }

 private:
  using ContentKey = std::pair<std::uint32_t, std::uint64_t>;  // length, hash

  std::size_t Add(std::uint16_t pair, std::uint64_t offset, std::uint32_t length) {
    placed_.push_back(plan_->original_size + plan_->appended_bytes);
    plan_->pieces.push_back(AppendPiece{offset, length, pair});
    plan_->appended_bytes += length;
    return plan_->pieces.size() - 1;
  }

  bool AddHashed(std::size_t piece, std::string* error) {
    std::uint64_t hash = 0;
    const AppendPiece& p = plan_->pieces[piece];
    if (!hash_range(*in_.sources[p.pair].data, p.offset, p.length, buffer_a_.get(), &hash,
                    error)) {
      return false;
    }
    by_content_.emplace(ContentKey(p.length, hash), piece);
    return true;
  }

  const MergeInputs& in_;
  AppendPlan* plan_;
  std::unique_ptr<unsigned char[]> buffer_a_, buffer_b_;
  std::vector<std::uint64_t> placed_;
  std::unordered_map<RangeKey, std::size_t, RangeKeyHash> by_range_;
  std::unordered_map<std::uint32_t, std::size_t> lone_by_length_;  // not hashed yet
  std::unordered_set<std::uint32_t> hashed_lengths_;
  std::multimap<ContentKey, std::size_t> by_content_;
};

// The bytes a stream of ranges covers, counted in one pass with a few open
// spans and no sort: a range that overlaps or touches an open span joins
// it; any other closes the oldest span (its bytes counted) and opens in its
// place. Ranges in a few ascending runs, as in a pair written by a merge
// and appended to since, are counted exactly; bytes named again after their
// span was closed are counted twice, so the figure is never below the truth.
class CoveredBytes {
 public:
  void Add(std::uint64_t begin, std::uint64_t end) {
    for (Span& span : spans_) {
      if (begin <= span.end && end >= span.begin) {
        span.begin = std::min(span.begin, begin);
        span.end = std::max(span.end, end);
        return;
      }
    }
    Span& oldest = spans_[next_];
    closed_ += oldest.end - oldest.begin;
    oldest = Span{begin, end};
    next_ = (next_ + 1) % kSpans;
  }

  std::uint64_t Total() const {
    std::uint64_t total = closed_;
    for (const Span& span : spans_) total += span.end - span.begin;
    return total;
  }

 private:
  static constexpr std::size_t kSpans = 4;
  struct Span {
    std::uint64_t begin = 0, end = 0;  // empty until a range opens it
  };

  Span spans_[kSpans];
  std::size_t next_ = 0;
  std::uint64_t closed_ = 0;
};

// Whether the source record `record` that replaces `earlier` holds the
// same content: then the destination's own record stays, and nothing is
// appended for it. An earlier record whose data lies beyond DSTMUL holds
// nothing it could share.
bool same_as_earlier(const IndexRecord& record, const IndexRecord& earlier, const MergeInputs& in,
                     RecordComparer* comparer, bool* same, std::string* error) {
  std::string ignored;
  if (!earlier.empty() && !data_inside_file(earlier, std::string(), in.dstmul->size(), &ignored)) {
    *same = false;
    return true;
  }
  bool differ = false;
  if (!comparer->Differ(record, earlier, &differ, error)) return false;
  *same = !differ;
  return true;
}

}  // namespace

bool plan_append(const RecordMap& map, const MergeInputs& in, AppendPlan* plan,
                 std::string* error) {
  *plan = AppendPlan();
  plan->original_size = in.dstmul->size();
  plan->summary.trailing_bytes = in.dstidx->size() % kIndexRecordSize;
  const std::string destination_label = dstmul_label(in);
  std::vector<std::string> source_labels;
  for (const SourcePair& source : in.sources) {
    source_labels.push_back("SRCMUL '" + source.data->path() + "'");
  }
  PieceFinder finder(in, plan);
  CoveredBytes covered;
  SourceComparers comparers(in);
  const bool ok = walk_replacing_records(
      map, in,
      [&](std::uint64_t id, IndexRecord* record, const IndexRecord& earlier, bool mapped,
          SourceId source) {
        ++plan->summary.records;
        if (mapped) count_replaced(id, source, *record, &plan->summary);
        const InputFile& data = mapped ? *in.sources[source.pair].data : *in.dstmul;
        std::string reason;
        if (!record->empty() &&
            !data_inside_file(*record, mapped ? source_labels[source.pair] : destination_label,
                              data.size(), &reason)) {
          *error = id_context(id, mapped ? &source.id : nullptr) + ": " + reason;
          return false;
        }
        bool kept = !mapped;
        if (mapped &&
            !same_as_earlier(*record, earlier, in, comparers.Of(source.pair), &kept, error)) {
          return false;
        }
        if (mapped && !kept) ++plan->changed;
        if (record->empty()) return true;
        // Every appended byte is named; the earlier ones are counted.
        if (kept) {
          covered.Add(earlier.offset, std::uint64_t{earlier.offset} + earlier.length);
          if (mapped) plan->placed.push_back(PlacedRecord{id, earlier.offset});
          return true;
        }
        std::size_t piece = 0;
        bool added = false;
        if (!finder.Find(source.pair, record->offset, record->length, &piece, &added, error)) {
          return false;
        }
        const std::uint64_t at = finder.PlacedAt(piece);
        if (at >= kNoDataOffset) {
          *error = id_context(id, &source.id) + ": its data would begin at byte " +
                   std::to_string(at) + " of " + destination_label +
                   ", beyond what a 32-bit offset can address";
          return false;
        }
        plan->placed.push_back(PlacedRecord{id, static_cast<std::uint32_t>(at)});
        return true;
      },
      error);
  plan->summary.data_bytes = plan->original_size + plan->appended_bytes;
  plan->used_bytes = std::min(covered.Total(), plan->original_size) + plan->appended_bytes;
  return ok;
}

namespace {

// Calls move(data, begin, end) for each range of a source pair's data file
// that the plan appends, pieces that lie back to back in one file in one
// range.
template <typename Move>
bool for_each_appended_range(const AppendPlan& plan, const MergeInputs& in, Move move) {
  std::size_t i = 0;
  while (i < plan.pieces.size()) {
    const std::uint16_t pair = plan.pieces[i].pair;
    const std::uint64_t begin = plan.pieces[i].offset;
    std::uint64_t end = begin + plan.pieces[i].length;
    for (++i; i < plan.pieces.size() && plan.pieces[i].pair == pair &&
              plan.pieces[i].offset == end;
         ++i) {
      end += plan.pieces[i].length;
    }
    if (!move(*in.sources[pair].data, begin, end)) return false;
  }
  return true;
}

// The appended bytes in the order they go out: each range of a source data
// file read into a buffer, shown to `sink` where there is one, and handed
// to `out` whenever the buffer is full, and at the end. So the pieces `out` takes
// are all of kAppendPieceBytes but the last, whoever takes them: the
// append writes them, and the digest of each is the proof in the update
// record that they are the run's own.
template <typename Out>
class AppendedStream {
 public:
  AppendedStream(AppendedBytesSink* sink, Out out)
      : sink_(sink), out_(out), buffer_(new unsigned char[kAppendPieceBytes]) {}

  bool Move(const InputFile& data, std::uint64_t begin, std::uint64_t end, std::string* error) {
    for (std::uint64_t at = begin; at < end;) {
      if (used_ == kAppendPieceBytes && !Flush(error)) return false;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kAppendPieceBytes - used_));
      unsigned char* const bytes = buffer_.get() + used_;
      if (!data.ReadAt(at, bytes, n, error) ||
          (sink_ && !sink_->Take(flushed_ + used_, bytes, n, error))) {
        return false;
      }
      used_ += n;
      at += n;
    }
    return true;
  }

  bool Flush(std::string* error) {
    if (used_ > 0 && !out_(buffer_.get(), used_, error)) return false;
    flushed_ += used_;
    used_ = 0;
    return true;
  }

 private:
  AppendedBytesSink* sink_;
  Out out_;
  // Never filled beforehand: every byte written was read first.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // appended bytes handed out before the buffer's
};

// Streams the appended bytes of `plan` to `out` (and `sink`), as
// AppendedStream says.
template <typename Out>
bool stream_appended(const AppendPlan& plan, const MergeInputs& in, AppendedBytesSink* sink,
                     Out out, std::string* error) {
  AppendedStream<Out> stream(sink, out);
  return for_each_appended_range(
             plan, in,
             [&](const InputFile& data, std::uint64_t begin, std::uint64_t end) {
               return stream.Move(data, begin, end, error);
             }) &&
         stream.Flush(error);
}

}  // namespace

bool digest_appended_pieces(const AppendPlan& plan, const MergeInputs& in,
                            std::vector<AppendedPiece>* pieces, std::string* error) {
  pieces->clear();
  return stream_appended(
      plan, in, nullptr,
      [pieces](const unsigned char* data, std::size_t n, std::string*) {
        pieces->push_back(AppendedPiece{n, piece_digest(data, n)});
        return true;
      },
      error);
}

bool append_data(const AppendPlan& plan, const MergeInputs& in, AppendFile* mul,
                 AppendedBytesSink* sink, std::string* error) {
  if (mul->size() != plan.original_size) {
    *error = "'" + mul->path() + "' holds " + std::to_string(mul->size()) + " bytes, not the " +
             std::to_string(plan.original_size) + " it held when it was read";
    return false;
  }
  return stream_appended(
      plan, in, sink,
      [mul](const unsigned char* data, std::size_t n, std::string* why) {
        return mul->Write(data, n, why);
      },
      error);
}

bool write_appended_index(const RecordMap& map, const MergeInputs& in, const AppendPlan& plan,
                          OutputFile* idx, std::string* error) {
  // Written into record by record, so never filled beforehand.
  const std::unique_ptr<unsigned char[]> out(new unsigned char[kIndexOutRecords * kIndexRecordSize]);
  std::size_t used = 0;
  std::size_t replaced = 0;
  const bool ok = walk_records(
      map, in,
      [&](std::uint64_t, IndexRecord* record, bool mapped, SourceId) {
        if (mapped && !record->empty()) record->offset = plan.placed[replaced++].offset;
        encode_record(*record, out.get() + used * kIndexRecordSize);
        if (++used == kIndexOutRecords) {
          if (!idx->Write(out.get(), used * kIndexRecordSize, error)) return false;
          used = 0;
        }
        return true;
      },
      error);
  return ok && idx->Write(out.get(), used * kIndexRecordSize, error);
}

std::string unused_bytes_warning(const std::string& dmulfile, std::uint64_t size,
                                 std::uint64_t used) {
  const std::uint64_t unused = size - std::min(size, used);
  if (unused <= size - unused) return std::string();
  return "DSTMUL '" + dmulfile + "' holds " + std::to_string(unused) + " of its " +
         std::to_string(size) +
         " bytes that no record names; idxmerge --repack writes the pair without them";
}
