#include "merge.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kStageBytes = std::size_t{1} << 20;
constexpr std::uint64_t kIndexChunkRecords = 65536;
constexpr std::uint64_t kMaxMappedId = 0xFFFF;

std::string label(const char* key, const InputFile& file) {
  return std::string(key) + " '" + file.path() + "'";
}

// Appends record data to the output data file, in call order.
class DataCopier {
 public:
  virtual ~DataCopier() = default;
  virtual bool Append(InputFile* in, std::uint64_t offset, std::uint64_t length,
                      std::string* error) = 0;
  // Writes out whatever is still pending.
  virtual bool Finish(std::string* error) = 0;
};

// Reads each record's data straight into a staging buffer at the place it
// will have in the output, merging reads of adjacent bytes of one input, and
// writes the buffer whenever it is full.
class StagedCopier : public DataCopier {
 public:
  explicit StagedCopier(OutputFile* out) : out_(out), buffer_(new unsigned char[kStageBytes]) {}

  bool Append(InputFile* in, std::uint64_t offset, std::uint64_t length,
              std::string* error) override {
    while (length > 0) {
      if (used_ == kStageBytes && !WriteBuffer(error)) return false;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, kStageBytes - used_));
      const bool continues_pending =
          pending_length_ > 0 && pending_in_ == in && pending_offset_ + pending_length_ == offset;
      if (continues_pending) {
        pending_length_ += n;
      } else {
        if (!ReadPending(error)) return false;
        pending_in_ = in;
        pending_offset_ = offset;
        pending_position_ = used_;
        pending_length_ = n;
      }
      used_ += n;
      offset += n;
      length -= n;
    }
    return true;
  }

  bool Finish(std::string* error) override { return WriteBuffer(error); }

 private:
  bool ReadPending(std::string* error) {
    if (pending_length_ == 0) return true;
    const bool ok = pending_in_->ReadAt(pending_offset_, buffer_.get() + pending_position_,
                                        pending_length_, error);
    pending_length_ = 0;
    return ok;
  }

  bool WriteBuffer(std::string* error) {
    if (!ReadPending(error)) return false;
    if (used_ > 0 && !out_->Write(buffer_.get(), used_, error)) return false;
    used_ = 0;
    return true;
  }

  OutputFile* out_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  InputFile* pending_in_ = nullptr;
  std::uint64_t pending_offset_ = 0;
  std::size_t pending_position_ = 0;
  std::size_t pending_length_ = 0;
};

#if IDXMERGE_HAVE_MMAP
// Hands slices of the mapped inputs to the kernel in batches of gathered
// writes, so a record costs no system call and no copy in this process.
// Adjacent slices are merged into one.
class MappedCopier : public DataCopier {
 public:
  explicit MappedCopier(OutputFile* out) : out_(out) { slices_.reserve(kBatch); }

  bool Append(InputFile* in, std::uint64_t offset, std::uint64_t length,
              std::string* error) override {
    unsigned char* start = const_cast<unsigned char*>(in->Map(false)) + offset;
    if (!slices_.empty()) {
      iovec& last = slices_.back();
      if (static_cast<unsigned char*>(last.iov_base) + last.iov_len == start) {
        last.iov_len += static_cast<std::size_t>(length);
        return true;
      }
    }
    if (slices_.size() == kBatch && !Finish(error)) return false;
    slices_.push_back(iovec{start, static_cast<std::size_t>(length)});
    return true;
  }

  bool Finish(std::string* error) override {
    const bool ok =
        slices_.empty() || out_->WriteGather(slices_.data(), static_cast<int>(slices_.size()), error);
    slices_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kBatch = 1024;
  OutputFile* out_;
  std::vector<iovec> slices_;
};
#endif

#if IDXMERGE_HAVE_MMAP
// How much data the merge will take from each data file.
struct DataUsage {
  std::uint64_t source_bytes = 0;
  std::uint64_t destination_bytes = 0;
};

bool measure_usage(const TileMap& tilemap, const MergeInputs& in,
                   const std::vector<unsigned char>& source_records, DataUsage* usage,
                   std::string* error);

// Prefetches the data of the mapped source records, merged into ranges.
void prefetch_source_data(const TileMap& tilemap, const std::vector<unsigned char>& source_records,
                          InputFile* srcmul) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // begin, end
  for (const auto& entry : tilemap) {
    const std::size_t at = std::size_t{entry.second} * kIndexRecordSize;
    if (at + kIndexRecordSize > source_records.size()) continue;
    const IndexRecord r = decode_record(&source_records[at]);
    if (!r.empty()) ranges.emplace_back(r.offset, std::uint64_t{r.offset} + r.length);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 0; i < ranges.size();) {
    std::uint64_t begin = ranges[i].first, end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    srcmul->Prefetch(begin, end - begin);
  }
}
#endif

std::unique_ptr<DataCopier> make_copier(CopyMethod method, const TileMap& tilemap,
                                        const MergeInputs& in,
                                        const std::vector<unsigned char>& source_records,
                                        OutputFile* mul) {
#if IDXMERGE_HAVE_MMAP
  if (method == CopyMethod::kFastest) {
    // The usage only guides the mapping. A record that fails its checks is
    // reported by the merge itself, so that the first bad record in
    // destination order is the one named, whatever the copy method.
    DataUsage usage;
    std::string ignored;
    measure_usage(tilemap, in, source_records, &usage, &ignored);
    // A file read mostly whole is mapped in one go; of one read in small
    // part, only the pages that will be read.
    const bool populate_source = usage.source_bytes * 4 >= in.srcmul->size();
    const bool populate_destination = usage.destination_bytes * 4 >= in.dstmul->size();
    // An empty data file cannot be mapped, but no record can point into it.
    const bool mapped = (in.srcmul->size() == 0 || in.srcmul->Map(populate_source)) &&
                        (in.dstmul->size() == 0 || in.dstmul->Map(populate_destination));
    if (mapped) {
      if (!populate_source) prefetch_source_data(tilemap, source_records, in.srcmul);
      return std::unique_ptr<DataCopier>(new MappedCopier(mul));
    }
  }
#else
  (void)method;
  (void)tilemap;
  (void)in;
  (void)source_records;
#endif
  return std::unique_ptr<DataCopier>(new StagedCopier(mul));
}

// The source index as far as the highest mapped source id reaches.
bool load_source_records(const TileMap& tilemap, const InputFile& srcidx,
                         std::vector<unsigned char>* records, std::string* error) {
  std::uint64_t highest = 0;
  for (const auto& entry : tilemap) highest = std::max<std::uint64_t>(highest, entry.second);
  const std::uint64_t wanted = std::min<std::uint64_t>((highest + 1) * kIndexRecordSize,
                                                       srcidx.size() / kIndexRecordSize *
                                                           kIndexRecordSize);
  records->resize(static_cast<std::size_t>(wanted));
  return wanted == 0 || srcidx.ReadAt(0, records->data(), records->size(), error);
}

std::string id_context(std::uint64_t destination_id, const std::uint16_t* source_id) {
  std::string s = "destination id " + std::to_string(destination_id);
  if (source_id) s += " (source id " + std::to_string(*source_id) + ")";
  return s;
}


// Calls visit(id, record, mapped, source_id) for every whole destination
// record, with the source record already in place of a mapped one. Stops
// with false where reading fails or visit returns false.
template <typename Visit>
bool for_each_record(const TileMap& tilemap, const MergeInputs& in,
                     const std::vector<unsigned char>& source_records, std::string* error,
                     Visit visit) {
  const std::uint64_t records = in.dstidx->size() / kIndexRecordSize;
  std::vector<unsigned char> chunk;
  TileMap::const_iterator mapping = tilemap.begin();
  for (std::uint64_t first = 0; first < records; first += kIndexChunkRecords) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kIndexChunkRecords, records - first));
    chunk.resize(count * kIndexRecordSize);
    if (!in.dstidx->ReadAt(first * kIndexRecordSize, chunk.data(), chunk.size(), error)) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = first + i;
      IndexRecord record = decode_record(&chunk[i * kIndexRecordSize]);
      bool mapped = false;
      std::uint16_t source_id = 0;
      if (id <= kMaxMappedId) {
        // Ids rise, so the next mapping is found by walking the map once.
        while (mapping != tilemap.end() && mapping->first < id) ++mapping;
        mapped = mapping != tilemap.end() && mapping->first == id;
      }
      if (mapped) {
        source_id = mapping->second;
        const std::uint64_t at = std::uint64_t{source_id} * kIndexRecordSize;
        if (at + kIndexRecordSize > source_records.size()) {
          *error = id_context(id, &source_id) + ": the source record (bytes " +
                   std::to_string(at) + " to " + std::to_string(at + kIndexRecordSize - 1) +
                   ") lies beyond the end of " + label("SRCIDX", *in.srcidx) + " (" +
                   std::to_string(in.srcidx->size()) + " bytes)";
          return false;
        }
        record = decode_record(&source_records[static_cast<std::size_t>(at)]);
      }
      if (!visit(id, &record, mapped, source_id)) return false;
    }
  }
  return true;
}

#if IDXMERGE_HAVE_MMAP
bool measure_usage(const TileMap& tilemap, const MergeInputs& in,
                   const std::vector<unsigned char>& source_records, DataUsage* usage,
                   std::string* error) {
  return for_each_record(tilemap, in, source_records, error,
                         [usage](std::uint64_t, IndexRecord* record, bool mapped, std::uint16_t) {
                           if (!record->empty()) {
                             (mapped ? usage->source_bytes : usage->destination_bytes) +=
                                 record->length;
                           }
                           return true;
                         });
}
#endif
}  // namespace

bool data_inside_file(const IndexRecord& record, const std::string& data_label,
                      std::uint64_t data_size, std::string* reason) {
  const std::uint64_t begin = record.offset;
  const std::uint64_t end = begin + record.length;  // cannot overflow 64 bits
  if (end <= data_size) return true;
  *reason = "data at offset " + std::to_string(begin) + ", length " +
            std::to_string(record.length) + " (bytes " + std::to_string(begin) + " to " +
            std::to_string(end - 1) + ") lies beyond the end of " + data_label + " (" +
            std::to_string(data_size) + " bytes)";
  return false;
}

bool place_record(IndexRecord* record, const std::string& data_label, std::uint64_t data_size,
                  std::uint64_t* mul_size, std::string* reason) {
  if (!data_inside_file(*record, data_label, data_size, reason)) return false;
  if (*mul_size >= kNoDataOffset) {
    *reason = "its data would begin at byte " + std::to_string(*mul_size) +
              " of the output data file, beyond what a 32-bit offset can address";
    return false;
  }
  record->offset = static_cast<std::uint32_t>(*mul_size);
  *mul_size += record->length;
  return true;
}

namespace {

void count_replaced(std::uint64_t id, std::uint16_t source_id, const IndexRecord& record,
                    MergeSummary* summary) {
  ++summary->replaced;
  const std::uint64_t bytes = record.empty() ? 0 : record.length;
  std::vector<ReplacedRun>& runs = summary->runs;
  if (!runs.empty()) {
    ReplacedRun& last = runs.back();
    if (last.first_destination + std::uint64_t{last.count} == id &&
        last.first_source + std::uint64_t{last.count} == source_id) {
      ++last.count;
      last.bytes += bytes;
      return;
    }
  }
  runs.push_back(ReplacedRun{static_cast<std::uint32_t>(id), source_id, 1, bytes});
}

// The walk that the merge and its dry run share: every destination record,
// the mapped ones replaced, checked and given its output offset, then handed
// to emit(record, data file, offset of its data there). Fills *summary.
template <typename Emit>
bool walk_merge(const TileMap& tilemap, const MergeInputs& in,
                const std::vector<unsigned char>& source_records, MergeSummary* summary,
                std::string* error, Emit emit, const MergeProgress& progress) {
  constexpr std::uint64_t kProgressRecords = 4096;
  const std::uint64_t total = in.dstidx->size() / kIndexRecordSize;
  *summary = MergeSummary();
  summary->trailing_bytes = in.dstidx->size() % kIndexRecordSize;
  const std::string srcmul_label = label("SRCMUL", *in.srcmul);
  const std::string dstmul_label = label("DSTMUL", *in.dstmul);
  std::uint64_t mul_size = 0;
  const bool ok = for_each_record(
      tilemap, in, source_records, error,
      [&](std::uint64_t id, IndexRecord* record, bool mapped, std::uint16_t source_id) {
        if (mapped) count_replaced(id, source_id, *record, summary);
        InputFile* data = mapped ? in.srcmul : in.dstmul;
        const std::uint64_t offset = record->offset;
        if (!record->empty()) {
          std::string reason;
          if (!place_record(record, mapped ? srcmul_label : dstmul_label, data->size(),
                            &mul_size, &reason)) {
            *error = id_context(id, mapped ? &source_id : nullptr) + ": " + reason;
            return false;
          }
        }
        ++summary->records;
        if (progress && summary->records % kProgressRecords == 0) {
          progress(summary->records, total, mul_size + summary->records * kIndexRecordSize);
        }
        return emit(*record, data, offset);
      });
  summary->data_bytes = mul_size;
  return ok;
}

}  // namespace

bool copyart(const TileMap& tilemap, const MergeInputs& in, OutputFile* idx, OutputFile* mul,
             CopyMethod method, MergeSummary* summary, std::string* error,
             const MergeProgress& progress) {
  std::vector<unsigned char> source_records;
  if (!load_source_records(tilemap, *in.srcidx, &source_records, error)) return false;
  const std::unique_ptr<DataCopier> copier =
      make_copier(method, tilemap, in, source_records, mul);

  std::vector<unsigned char> index_out;
  index_out.reserve(kIndexChunkRecords * kIndexRecordSize);
  const bool ok = walk_merge(
      tilemap, in, source_records, summary, error,
      [&](const IndexRecord& record, InputFile* data, std::uint64_t offset) {
        if (!record.empty() && !copier->Append(data, offset, record.length, error)) return false;
        index_out.resize(index_out.size() + kIndexRecordSize);
        encode_record(record, &index_out[index_out.size() - kIndexRecordSize]);
        if (index_out.size() == kIndexChunkRecords * kIndexRecordSize) {
          if (!idx->Write(index_out.data(), index_out.size(), error)) return false;
          index_out.clear();
        }
        return true;
      },
      progress);
  return ok && idx->Write(index_out.data(), index_out.size(), error) && copier->Finish(error);
}

bool check_merge(const TileMap& tilemap, const MergeInputs& in, MergeSummary* summary,
                 std::string* error) {
  std::vector<unsigned char> source_records;
  if (!load_source_records(tilemap, *in.srcidx, &source_records, error)) return false;
  return walk_merge(tilemap, in, source_records, summary, error,
                    [](const IndexRecord&, InputFile*, std::uint64_t) { return true; }, nullptr);
}
