#include "merge.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kStageBytes = std::size_t{1} << 20;
// The index is read and written in pieces of this many records, through
// buffers small enough to stay in the cache and cost few page faults.
constexpr std::uint64_t kIndexChunkRecords = 8192;
constexpr std::uint64_t kMaxMappedId = 0xFFFF;

std::string label(const char* key, const InputFile& file) {
  return std::string(key) + " '" + file.path() + "'";
}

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
// True when the page cache holds all but a few pages of the range. The
// page cache of some hosts lets a page go now and then, with memory to
// spare, and a range that misses a few pages is still best mapped in at
// once: mapping it in reads the missing pages, a short wait.
bool mostly(std::uint64_t cached, std::uint64_t length) { return cached >= length - length / 16; }

bool mostly_cached(const InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return mostly(file.CachedBytes(offset, length), length);
}

// Runs of data shorter than this always go through the mapping: a kernel
// copy costs a system call and, from cached pages, more per byte than a
// gathered write.
constexpr std::uint64_t kKernelCopyMinBytes = 256 * 1024;
// The most one kernel copy is asked for, as a rule and in the test seam.
constexpr std::uint64_t kKernelCopyCall = std::uint64_t{1} << 30;
constexpr std::uint64_t kKernelCopyTestCall = 4099;
constexpr std::uint64_t kKernelCopyTestMinBytes = 1600;

// Copies the data in runs: the bytes of consecutive records that lie back
// to back in one input. A long run whose pages are not all in the page
// cache is copied by the kernel straight from the input's descriptor, which
// reads ahead and writes as it reads, so that reading the disk and writing
// overlap. Every other run is handed as a slice of the mapped input to
// batches of gathered writes, so that a record costs no system call and no
// copy in this process. Where the kernel refuses to copy from an input, its
// runs all take the mapping from then on. Bytes are only ever copied after
// the walk has checked their record.
class RunCopier : public DataCopier {
 public:
  // Only `scattered_input` may be read whole when it is read out of order:
  // the destination's data, which the merge reads almost whole as a rule.
  // The destination ids in `map` take a source's data instead.
  RunCopier(OutputFile* out, CopyMethod method, const InputFile* scattered_input,
            const RecordMap& map)
      : out_(out),
        method_(method),
        scattered_input_(scattered_input),
        map_(map),
        scan_mapping_(map.begin()) {
    slices_.reserve(kBatch);
    slice_inputs_.reserve(kBatch);
  }

  bool Append(InputFile* in, std::uint64_t offset, std::uint64_t length,
              std::string* error) override {
    if (run_length_ > 0 && run_in_ == in && run_offset_ + run_length_ == offset) {
      run_length_ += length;
      return true;
    }
    if (!FlushRun(error)) return false;
    run_in_ = in;
    run_offset_ = offset;
    run_length_ = length;
    return true;
  }

  bool Finish(std::string* error) override { return FlushRun(error) && WriteBatch(error); }

  // Tells that the pages of `in` that the merge reads are in its mapping.
  void MarkMappedIn(const InputFile* in) { StateOf(in)->mapped_in = true; }

 private:
  static constexpr std::size_t kBatch = 1024;
  // Short runs of an input that show it is read out of order.
  static constexpr std::uint64_t kScatteredRuns = 64;

  // What the copier has learnt of one input.
  struct InputState {
    const InputFile* file = nullptr;
    bool refused = false;  // the kernel will not copy from it
    bool mapped_in = false;  // the pages it is read from are mapped in already
    bool streaming = false;  // its long runs go to the kernel
    // Of the runs the index shows ahead of the copy (the destination only).
    std::uint64_t long_runs = 0;
    std::uint64_t short_runs = 0;
    std::uint64_t lowest = UINT64_MAX;  // the span of the short runs so far
    std::uint64_t highest = 0;
  };

  InputState* StateOf(const InputFile* in) {
    for (InputState& state : inputs_) {
      if (state.file == in) return &state;
    }
    InputState state;
    state.file = in;
    inputs_.push_back(state);
    return &inputs_.back();
  }

  bool WantsKernelCopy(InputState* state, const InputFile& in, std::uint64_t offset,
                       std::uint64_t length) {
    if (method_ != CopyMethod::kFastest) return length >= kKernelCopyTestMinBytes;
    if (length < kKernelCopyMinBytes) return false;
    // Cached pages go faster through the mapping; mapped ones are cached.
    // Once an input is found to come from the disk, its long runs stay with
    // the kernel: the runs that its reading ahead has brought in by then
    // would otherwise be mapped in page by page, each batch of them read
    // whole before it is written.
    if (state->mapped_in) return false;
    if (!state->streaming) state->streaming = !mostly_cached(in, offset, length);
    return state->streaming;
  }

  // An uncached destination whose data lies in short runs all over the
  // file (data stored out of order) is read whole, in file order, before
  // its pages are written: measured, that takes 0.7 times as long as
  // faulting the pages in where the writes need them or reading ahead in
  // the background, and the writes cannot follow the reading anyway. It is
  // decided from the index as it is read, chunk by chunk, before the data
  // of a chunk is copied, and so as a rule before the first write: pages
  // brought in one by one first would stay cached in small pieces, which
  // every later mapping of the file pays for. Only the records whose data
  // the merge takes count, and a record that lies beyond the end of the
  // file ends the scan of its chunk, since the merge fails there.
  void Expect(const unsigned char* records, std::size_t count, std::uint64_t first_id) override {
    if (method_ != CopyMethod::kFastest || !scattered_input_) return;
    InputState* state = StateOf(scattered_input_);
    if (state->mapped_in) return;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = first_id + i;
      if (id <= kMaxMappedId) {
        while (scan_mapping_ != map_.end() && scan_mapping_->first < id) ++scan_mapping_;
        if (scan_mapping_ != map_.end() && scan_mapping_->first == id) continue;
      }
      const IndexRecord r = decode_record(records + i * kIndexRecordSize);
      if (r.empty()) continue;
      if (std::uint64_t{r.offset} + r.length > scattered_input_->size()) return;
      if (scan_length_ > 0 && scan_offset_ + scan_length_ == r.offset) {
        scan_length_ += r.length;
        continue;
      }
      NoteRun(state);
      scan_offset_ = r.offset;
      scan_length_ = r.length;
    }
    if (state->short_runs < kScatteredRuns || state->short_runs < 8 * state->long_runs ||
        (state->highest - state->lowest) * 2 < scattered_input_->size()) {
      return;
    }
    state->mapped_in = true;
    scattered_input_->Prefetch(0, scattered_input_->size());
  }

  void NoteRun(InputState* state) {
    if (scan_length_ == 0) return;
    if (scan_length_ >= kKernelCopyMinBytes) {
      ++state->long_runs;
      return;
    }
    ++state->short_runs;
    state->lowest = std::min(state->lowest, scan_offset_);
    state->highest = std::max(state->highest, scan_offset_ + scan_length_);
  }

  bool FlushRun(std::string* error) {
    if (run_length_ == 0) return true;
    InputFile* in = run_in_;
    std::uint64_t offset = run_offset_, length = run_length_;
    run_length_ = 0;
    InputState* state = StateOf(in);
    if (!state->refused && WantsKernelCopy(state, *in, offset, length)) {
      if (!WriteBatch(error)) return false;  // the output is written in order
      std::uint64_t copied = 0;
      bool refused = method_ == CopyMethod::kKernelCopyRefusedForTest;
      if (!refused) {
        const std::uint64_t call =
            method_ == CopyMethod::kFastest ? kKernelCopyCall : kKernelCopyTestCall;
        if (out_->CopyFrom(*in, offset, length, call, &copied, &refused, error)) return true;
        if (!refused) return false;
      }
      state->refused = true;
      offset += copied;
      length -= copied;
    }
    return Gather(in, offset, length, error);
  }

  bool Gather(InputFile* in, std::uint64_t offset, std::uint64_t length, std::string* error) {
    unsigned char* start = const_cast<unsigned char*>(in->Map(false)) + offset;
    if (!slices_.empty() && slice_inputs_.back() == in) {
      iovec& last = slices_.back();
      if (static_cast<unsigned char*>(last.iov_base) + last.iov_len == start) {
        last.iov_len += static_cast<std::size_t>(length);
        return true;
      }
    }
    if (slices_.size() == kBatch && !WriteBatch(error)) return false;
    slices_.push_back(iovec{start, static_cast<std::size_t>(length)});
    slice_inputs_.push_back(in);
    return true;
  }

  bool WriteBatch(std::string* error) {
    MapInSlices();
    const bool ok =
        slices_.empty() || out_->WriteGather(slices_.data(), static_cast<int>(slices_.size()), error);
    slices_.clear();
    slice_inputs_.clear();
    return ok;
  }

  // A gathered write that meets a page not in the mapping goes on in
  // smaller pieces to its end, at up to twice the cost: the pages of the
  // slices of inputs not mapped in whole are mapped in first.
  void MapInSlices() {
    for (std::size_t i = 0; i < slices_.size(); ++i) {
      InputFile* in = slice_inputs_[i];
      if (StateOf(in)->mapped_in) continue;
      const unsigned char* base = in->Map(false);
      in->Prefetch(static_cast<std::uint64_t>(static_cast<unsigned char*>(slices_[i].iov_base) - base),
                   slices_[i].iov_len);
    }
  }

  OutputFile* out_;
  CopyMethod method_;
  const InputFile* scattered_input_;
  const RecordMap& map_;
  RecordMap::const_iterator scan_mapping_;  // Expect's place in map_
  std::vector<iovec> slices_;
  std::vector<InputFile*> slice_inputs_;  // the input of each slice
  std::deque<InputState> inputs_;  // grows without moving: StateOf's pointers stay valid
  InputFile* run_in_ = nullptr;
  std::uint64_t run_offset_ = 0;
  std::uint64_t run_length_ = 0;
  // The run of destination records that Expect has seen last.
  std::uint64_t scan_offset_ = 0;
  std::uint64_t scan_length_ = 0;
};

// Records closer than this are prefetched in one range, gap and all: one
// request of the disk costs more than reading the gap.
constexpr std::uint64_t kPrefetchGapBytes = 256 * 1024;

// Pieces of this size are what the page cache reads a file in where the
// mapping asks for large pages.
constexpr std::uint64_t kLargePageBytes = std::uint64_t{2} << 20;

// Sorts `ranges` and merges those closer than `gap` bytes.
void merge_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>>* ranges,
                  std::uint64_t gap) {
  std::sort(ranges->begin(), ranges->end());
  std::size_t merged = 0;
  for (std::size_t i = 0; i < ranges->size();) {
    std::pair<std::uint64_t, std::uint64_t> range = (*ranges)[i];
    for (++i; i < ranges->size() && (*ranges)[i].first <= range.second + gap; ++i) {
      range.second = std::max(range.second, (*ranges)[i].second);
    }
    (*ranges)[merged++] = range;
  }
  ranges->resize(merged);
}

// Source records closer than this are mapped in with one call, gap and
// all: a system call costs about as much as mapping in a few pages.
constexpr std::uint64_t kMapInGapBytes = 16 * 1024;
// Reading the source from the disk in large pages may read at most this
// many times the bytes of its records taken; beyond that it is read ahead
// in small requests.
constexpr std::uint64_t kLargePageReadFactor = 8;

// Prepares the data of the source records that the merge takes and returns
// whether their pages are mapped in now. Where they are (mostly) cached,
// they are mapped in. Where they come from the disk and fill enough of the
// large pieces that they lie in, they are read now, in large pieces, and
// mapped in: read ahead in small pages instead, as the disk is asked
// without waiting, they cost a later merge of the same source a fifth of
// its time to map in (measured on set (b)). Otherwise (a few records
// spread over a large file, or no large pages to be had) they are all
// asked of the disk at once, records close together in one request, and
// each is mapped in when its turn comes, while the rest of the merge goes
// on.
bool prefetch_source_data(const RecordMap& map, const SourceRecords& source_records,
                          std::uint64_t destination_records, std::uint16_t pair,
                          InputFile* srcmul) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // begin, end
  std::uint64_t bytes = 0;
  std::size_t k = 0;
  for (auto entry = map.begin(); entry != map.end() && entry->first < destination_records;
       ++entry, ++k) {
    if (entry->second.pair != pair) continue;
    const IndexRecord& r = source_records.at(k);
    if (r.empty() || std::uint64_t{r.offset} + r.length > srcmul->size()) continue;
    ranges.emplace_back(r.offset, std::uint64_t{r.offset} + r.length);
    bytes += r.length;
  }
  merge_ranges(&ranges, kMapInGapBytes);
  std::uint64_t spanned = 0, cached = 0;
  for (const auto& range : ranges) {
    spanned += range.second - range.first;
    cached += srcmul->CachedBytes(range.first, range.second - range.first);
  }
  if (mostly(cached, spanned)) {
    for (const auto& range : ranges) srcmul->Prefetch(range.first, range.second - range.first);
    return true;
  }
  // Reading a gap from the disk costs less than another request.
  merge_ranges(&ranges, kPrefetchGapBytes);
  std::uint64_t large_pages = 0, last_large_page = UINT64_MAX;
  for (const auto& range : ranges) {
    const std::uint64_t first = range.first / kLargePageBytes;
    const std::uint64_t last = (range.second - 1) / kLargePageBytes;
    large_pages += last - first + 1 - (first == last_large_page ? 1 : 0);
    last_large_page = last;
  }
  bool read_now = large_pages * kLargePageBytes <= kLargePageReadFactor * bytes &&
                  srcmul->PreferLargePages();
  for (const auto& range : ranges) {
    // Where pages cannot be mapped in ahead, the reading ahead still can.
    if (read_now) read_now = srcmul->Prefetch(range.first, range.second - range.first);
    if (!read_now) srcmul->ReadAhead(range.first, range.second - range.first);
  }
  return read_now;
}
#endif

std::unique_ptr<DataCopier> make_copier(CopyMethod method, const RecordMap& map,
                                        const MergeInputs& in, const SourceRecords& source_records,
                                        OutputFile* mul) {
#if IDXMERGE_HAVE_MMAP
  // The destination's data is most of the output as a rule. Cached, its
  // pages are mapped in one go, far cheaper than faulting them in one
  // by one while they are written out; otherwise RunCopier reads it as it
  // goes, or whole first where the index shows it stored out of order. Of
  // the source, only the pages of the records taken. An empty data file
  // cannot be mapped, but no record can point into it.
  const bool destination_cached =
      method != CopyMethod::kPortable && in.dstmul->size() > 0 &&
      mostly_cached(*in.dstmul, 0, in.dstmul->size());
  bool mapped = method != CopyMethod::kPortable &&
                (in.dstmul->size() == 0 || in.dstmul->Map(destination_cached));
  for (const SourcePair& source : in.sources) {
    mapped = mapped && (source.data->size() == 0 || source.data->Map(false));
  }
  if (mapped) {
    RunCopier* copier = new RunCopier(mul, method, in.dstmul, map);
    if (destination_cached) copier->MarkMappedIn(in.dstmul);
    for (std::size_t pair = 0; pair < in.sources.size(); ++pair) {
      InputFile* data = in.sources[pair].data;
      if (data->size() == 0) continue;
      if (prefetch_source_data(map, source_records, in.dstidx->size() / kIndexRecordSize,
                               static_cast<std::uint16_t>(pair), data)) {
        copier->MarkMappedIn(data);
      }
    }
    return std::unique_ptr<DataCopier>(copier);
  }
#else
  (void)method;
  (void)map;
  (void)in;
  (void)source_records;
#endif
  return std::unique_ptr<DataCopier>(new StagedCopier(mul));
}

}  // namespace

std::string id_context(std::uint64_t destination_id, const std::uint16_t* source_id) {
  std::string s = "destination id " + std::to_string(destination_id);
  if (source_id) s += " (source id " + std::to_string(*source_id) + ")";
  return s;
}

RecordMap one_pair_map(const TileMap& tilemap) {
  RecordMap map;
  for (const auto& entry : tilemap) map.emplace_hint(map.end(), entry.first, SourceId{entry.second, 0});
  return map;
}

namespace {

// Source records read in one piece: ids of one index at most kGapRecords
// apart, kWindowRecords in all, since reading a few KiB more costs less
// than a call.
constexpr std::uint64_t kSourceWindowRecords = 8192;
constexpr std::uint64_t kSourceGapRecords = 1024;

}  // namespace

bool SourceRecords::Load(const RecordMap& map, const MergeInputs& in, std::string* error) {
  const std::uint64_t destination_records = in.dstidx->size() / kIndexRecordSize;
  std::vector<std::size_t> order;  // the entries, by pair and source id
  std::vector<SourceId> sources;
  for (auto it = map.begin(); it != map.end() && it->first < destination_records; ++it) {
    order.push_back(order.size());
    sources.push_back(it->second);
  }
  records_.assign(order.size(), IndexRecord());
  found_.assign(order.size(), false);
  const auto before = [&sources](std::size_t a, std::size_t b) {
    return sources[a].pair != sources[b].pair ? sources[a].pair < sources[b].pair
                                              : sources[a].id < sources[b].id;
  };
  // A map of one configuration in source order, the rule, needs no sort.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::stable_sort(order.begin(), order.end(), before);
  }
  std::vector<unsigned char> window;
  for (std::size_t i = 0; i < order.size();) {
    const SourceId first = sources[order[i]];
    const InputFile& index = *in.sources[first.pair].index;
    const std::uint64_t whole = index.size() / kIndexRecordSize;
    std::size_t end = i + 1;
    std::uint64_t last = first.id;
    while (end < order.size()) {
      const SourceId next = sources[order[end]];
      if (next.pair != first.pair || next.id - last > kSourceGapRecords ||
          std::uint64_t{next.id} - first.id >= kSourceWindowRecords) {
        break;
      }
      last = next.id;
      ++end;
    }
    if (first.id < whole) {
      const std::uint64_t through = std::min<std::uint64_t>(last, whole - 1);
      window.resize(static_cast<std::size_t>(through - first.id + 1) * kIndexRecordSize);
      if (!index.ReadAt(std::uint64_t{first.id} * kIndexRecordSize, window.data(), window.size(),
                        error)) {
        return false;
      }
      for (std::size_t k = i; k < end; ++k) {
        const std::size_t entry = order[k];
        if (sources[entry].id > through) break;
        records_[entry] = decode_record(&window[(sources[entry].id - first.id) * kIndexRecordSize]);
        found_[entry] = true;
      }
    }
    i = end;
  }
  return true;
}

bool SourceRecords::Pick(std::size_t k, std::uint64_t id, SourceId source, const MergeInputs& in,
                         IndexRecord* record, std::string* error) const {
  if (!found_[k]) {
    const InputFile& srcidx = *in.sources[source.pair].index;
    const std::uint64_t at = std::uint64_t{source.id} * kIndexRecordSize;
    *error = id_context(id, &source.id) + ": the source record (bytes " + std::to_string(at) +
             " to " + std::to_string(at + kIndexRecordSize - 1) + ") lies beyond the end of " +
             label("SRCIDX", srcidx) + " (" + std::to_string(srcidx.size()) + " bytes)";
    return false;
  }
  *record = records_[k];
  return true;
}

namespace {

// Calls visit(id, record, mapped, source_id) for every whole destination
// record, with the source record already in place of a mapped one, and
// before that expect(records, count, first id) for every chunk of the index
// as read. Stops with false where reading fails or visit returns false.
template <typename Expect, typename Visit>
bool for_each_record(const RecordMap& map, const MergeInputs& in,
                     const SourceRecords& source_records, std::string* error, Expect expect,
                     Visit visit) {
  const std::uint64_t records = in.dstidx->size() / kIndexRecordSize;
  // Read into, so never filled beforehand.
  const std::unique_ptr<unsigned char[]> chunk(
      new unsigned char[std::min(records, kIndexChunkRecords) * kIndexRecordSize]);
  RecordMap::const_iterator mapping = map.begin();
  std::size_t entry = 0;  // mapping's place among the entries
  for (std::uint64_t first = 0; first < records; first += kIndexChunkRecords) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kIndexChunkRecords, records - first));
    if (!in.dstidx->ReadAt(first * kIndexRecordSize, chunk.get(), count * kIndexRecordSize,
                           error)) {
      return false;
    }
    expect(chunk.get(), count, first);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = first + i;
      IndexRecord record = decode_record(chunk.get() + i * kIndexRecordSize);
      bool mapped = false;
      SourceId source;
      if (id <= kMaxMappedId) {
        // Ids rise, so the next mapping is found by walking the map once.
        while (mapping != map.end() && mapping->first < id) {
          ++mapping;
          ++entry;
        }
        mapped = mapping != map.end() && mapping->first == id;
      }
      if (mapped) {
        source = mapping->second;
        if (!source_records.Pick(entry, id, source, in, &record, error)) return false;
      }
      if (!visit(id, &record, mapped, source)) return false;
    }
  }
  return true;
}

}  // namespace

bool walk_records(const RecordMap& map, const MergeInputs& in, const RecordVisit& visit,
                  std::string* error) {
  SourceRecords source_records;
  return source_records.Load(map, in, error) &&
         for_each_record(map, in, source_records, error,
                         [](const unsigned char*, std::size_t, std::uint64_t) {}, visit);
}

bool walk_replacing_records(const RecordMap& map, const MergeInputs& in,
                            const ReplacingVisit& visit, std::string* error) {
  SourceRecords source_records;
  const unsigned char* chunk = nullptr;
  std::uint64_t chunk_first = 0;
  return source_records.Load(map, in, error) &&
         for_each_record(
             map, in, source_records, error,
             [&](const unsigned char* records, std::size_t, std::uint64_t first) {
               chunk = records;
               chunk_first = first;
             },
             [&](std::uint64_t id, IndexRecord* record, bool mapped, SourceId source) {
               const IndexRecord earlier = decode_record(
                   chunk + static_cast<std::size_t>(id - chunk_first) * kIndexRecordSize);
               return visit(id, record, earlier, mapped, source);
             });
}

std::unique_ptr<DataCopier> make_range_copier(CopyMethod method, InputFile* in, OutputFile* out) {
#if IDXMERGE_HAVE_MMAP
  static const RecordMap kNoMapping;
  const bool cached =
      method != CopyMethod::kPortable && in->size() > 0 && mostly_cached(*in, 0, in->size());
  if (method != CopyMethod::kPortable && (in->size() == 0 || in->Map(cached))) {
    RunCopier* copier = new RunCopier(out, method, nullptr, kNoMapping);
    if (cached) copier->MarkMappedIn(in);
    return std::unique_ptr<DataCopier>(copier);
  }
#else
  (void)method;
  (void)in;
#endif
  return std::unique_ptr<DataCopier>(new StagedCopier(out));
}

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

void count_replaced(std::uint64_t id, SourceId source, const IndexRecord& record,
                    MergeSummary* summary) {
  ++summary->replaced;
  const std::uint64_t bytes = record.empty() ? 0 : record.length;
  std::vector<ReplacedRun>& runs = summary->runs;
  if (!runs.empty()) {
    ReplacedRun& last = runs.back();
    if (last.first_destination + std::uint64_t{last.count} == id &&
        last.first_source + std::uint64_t{last.count} == source.id && last.pair == source.pair) {
      ++last.count;
      last.bytes += bytes;
      return;
    }
  }
  runs.push_back(ReplacedRun{static_cast<std::uint32_t>(id), source.id, 1, bytes, source.pair});
}

namespace {

// The walk that the merge and its dry run share: every destination record,
// the mapped ones replaced, checked and given its output offset, then handed
// to emit(record, data file, offset of its data there); each chunk of the
// destination index goes to expect first. Fills *summary.
template <typename Expect, typename Emit>
bool walk_merge(const RecordMap& map, const MergeInputs& in,
                const SourceRecords& source_records, MergeSummary* summary,
                std::string* error, Expect expect, Emit emit, const MergeProgress& progress) {
  constexpr std::uint64_t kProgressRecords = 4096;
  const std::uint64_t total = in.dstidx->size() / kIndexRecordSize;
  *summary = MergeSummary();
  summary->trailing_bytes = in.dstidx->size() % kIndexRecordSize;
  std::vector<std::string> srcmul_labels;
  for (const SourcePair& source : in.sources) srcmul_labels.push_back(label("SRCMUL", *source.data));
  const std::string dstmul_label = label("DSTMUL", *in.dstmul);
  std::uint64_t mul_size = 0;
  const bool ok = for_each_record(
      map, in, source_records, error, expect,
      [&](std::uint64_t id, IndexRecord* record, bool mapped, SourceId source) {
        if (mapped) count_replaced(id, source, *record, summary);
        InputFile* data = mapped ? in.sources[source.pair].data : in.dstmul;
        const std::uint64_t offset = record->offset;
        if (!record->empty()) {
          std::string reason;
          if (!place_record(record, mapped ? srcmul_labels[source.pair] : dstmul_label,
                            data->size(), &mul_size, &reason)) {
            *error = id_context(id, mapped ? &source.id : nullptr) + ": " + reason;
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

bool copyart(const RecordMap& map, const MergeInputs& in, OutputFile* idx, OutputFile* mul,
             CopyMethod method, MergeSummary* summary, std::string* error,
             const MergeProgress& progress) {
  SourceRecords source_records;
  if (!source_records.Load(map, in, error)) return false;
  const std::unique_ptr<DataCopier> copier = make_copier(method, map, in, source_records, mul);

  // Written into record by record, so never filled beforehand.
  constexpr std::size_t kIndexOutBytes = kIndexChunkRecords * kIndexRecordSize;
  const std::unique_ptr<unsigned char[]> index_out(new unsigned char[kIndexOutBytes]);
  std::size_t index_used = 0;
  const bool ok = walk_merge(
      map, in, source_records, summary, error,
      [&](const unsigned char* records, std::size_t count, std::uint64_t first_id) {
        copier->Expect(records, count, first_id);
      },
      [&](const IndexRecord& record, InputFile* data, std::uint64_t offset) {
        if (!record.empty() && !copier->Append(data, offset, record.length, error)) return false;
        encode_record(record, index_out.get() + index_used);
        index_used += kIndexRecordSize;
        if (index_used == kIndexOutBytes) {
          if (!idx->Write(index_out.get(), index_used, error)) return false;
          index_used = 0;
        }
        return true;
      },
      progress);
  return ok && idx->Write(index_out.get(), index_used, error) && copier->Finish(error);
}

bool check_merge(const RecordMap& map, const MergeInputs& in, MergeSummary* summary,
                 std::string* error) {
  SourceRecords source_records;
  if (!source_records.Load(map, in, error)) return false;
  return walk_merge(map, in, source_records, summary, error,
                    [](const unsigned char*, std::size_t, std::uint64_t) {},
                    [](const IndexRecord&, InputFile*, std::uint64_t) { return true; }, nullptr);
}
