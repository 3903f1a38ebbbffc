#include "patch_base.h"

#include <algorithm>
#include <memory>
#include <set>

#include "plan.h"
#include "text_decoder.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

const char kHeaderStart[] = "// idxmerge patch ";
const char kBaseStart[] = "// base ";
const char kUtf8Mark[] = "\xEF\xBB\xBF";
constexpr std::size_t kDigestReadBytes = std::size_t{1} << 20;
constexpr std::size_t kIndexReadRecords = 4096;
constexpr std::size_t kReadPieceBytes = 64 << 10;
// How many runs a message names before it counts the rest.
constexpr std::size_t kRunsNamed = 3;
// How many records (or ranges of them) a message names before it counts
// the rest.
constexpr std::size_t kRecordsNamed = 10;

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string id_range(std::uint64_t first, std::uint64_t count) {
  std::string text = std::to_string(first);
  if (count > 1) text += "-" + std::to_string(first + count - 1);
  return text;
}

// "ids 1-2, 7 and 3 more id lines", naming the first few runs.
std::string describe_runs(const std::vector<const BaseRun*>& runs) {
  std::string text = runs.size() == 1 && runs[0]->count == 1 ? "id " : "ids ";
  for (std::size_t i = 0; i < runs.size() && i < kRunsNamed; ++i) {
    if (i > 0) text += ", ";
    text += id_range(runs[i]->first, runs[i]->count);
  }
  if (runs.size() > kRunsNamed) {
    text += " and " + std::to_string(runs.size() - kRunsNamed) + " more id lines";
  }
  return text;
}

// Ids or record numbers in rising order, consecutive ones joined into
// ranges: the first few ranges are kept, the rest only counted.
class IdList {
 public:
  void Add(std::uint64_t first, std::uint64_t count) {
    total_ += count;
    if (!ranges_.empty() && ranges_.back().first + ranges_.back().count == first) {
      ranges_.back().count += count;
    } else if (ranges_.size() < kRecordsNamed) {
      ranges_.push_back(Range{first, count});
    }
  }
  bool empty() const { return total_ == 0; }
  bool one() const { return total_ == 1; }

  // "1, 4-6, 9 and 7,136 more", naming at most `named` ranges.
  std::string Text(std::size_t named) const {
    std::string text;
    std::uint64_t told = 0;
    for (std::size_t i = 0; i < ranges_.size() && i < named; ++i) {
      if (i > 0) text += ", ";
      text += id_range(ranges_[i].first, ranges_[i].count);
      told += ranges_[i].count;
    }
    if (told < total_) text += " and " + group_digits(total_ - told) + " more";
    return text;
  }

 private:
  struct Range {
    std::uint64_t first, count;
  };
  std::vector<Range> ranges_;
  std::uint64_t total_ = 0;
};

// Records that cannot be digested, one line per reason and pair: the
// first record's message whole, then the others of that reason by number,
// so that a damaged pair gives a few lines rather than one per record.
class UnreadableRecords {
 public:
  // `lead` goes before the message ("c.cfg: the patch's own records: ").
  void Add(const std::string& lead, const DigestFailure& failure) {
    for (Group& group : groups_) {
      if (group.lead == lead && group.reason == failure.reason) {
        group.others.Add(failure.first, failure.count);
        return;
      }
    }
    groups_.push_back(Group{lead, failure.reason, failure.message, IdList()});
  }

  void AppendTo(std::vector<std::string>* faults) const {
    for (const Group& group : groups_) {
      std::string line = group.lead + group.first;
      if (!group.others.empty()) {
        line += std::string("; the same for ") + (group.others.one() ? "record " : "records ") +
                group.others.Text(kRecordsNamed - 1);
      }
      faults->push_back(line);
    }
  }

 private:
  struct Group {
    std::string lead;
    DigestFailure::Reason reason;
    std::string first;
    IdList others;
  };
  std::vector<Group> groups_;
};

class Digester {
 public:
  Digester() { XXH3_128bits_reset(&state_); }
  void Feed(const void* p, std::size_t n) { XXH3_128bits_update(&state_, p, n); }
  RecordDigest Finish() {
    const XXH128_hash_t h = XXH3_128bits_digest(&state_);
    return RecordDigest{h.high64, h.low64};
  }

 private:
  XXH3_state_t state_;
};

bool fail_digest(DigestFailure::Reason reason, std::uint64_t first, std::uint64_t count,
                 const std::string& message, DigestFailure* failure) {
  *failure = DigestFailure{reason, first, count, message};
  return false;
}

// Feeds what stands for `record` ahead of its data: an empty record as
// it is, otherwise its length and extra, the data to follow.
void feed_record_head(const IndexRecord& record, Digester* digester) {
  unsigned char head[1 + kIndexRecordSize];
  if (record.empty()) {
    head[0] = 0;
    encode_record(record, head + 1);
    digester->Feed(head, sizeof head);
    return;
  }
  head[0] = 1;
  encode_u32(record.length, head + 1);
  encode_u32(record.extra, head + 5);
  digester->Feed(head, 9);
}

bool feed_record(const IndexRecord& record, const InputFile& data, const PairLabels& labels,
                 std::uint64_t id, std::vector<unsigned char>* buffer, Digester* digester,
                 DigestFailure* failure) {
  if (record.empty()) {
    feed_record_head(record, digester);
    return true;
  }
  std::string reason;
  if (!data_inside_file(record, labels.data, data.size(), &reason)) {
    return fail_digest(DigestFailure::kDataOutside, id, 1,
                       "record " + std::to_string(id) + " of " + labels.index + ": " + reason,
                       failure);
  }
  feed_record_head(record, digester);
  std::uint64_t offset = record.offset;
  std::uint64_t left = record.length;
  // Only grown: a resize up zero-fills, which for records of varied
  // lengths costs as much as the digest itself.
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, kDigestReadBytes));
  if (buffer->size() < wanted) buffer->resize(wanted);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer->size()));
    if (!data.ReadAt(offset, buffer->data(), n, &reason)) {
      return fail_digest(DigestFailure::kReadFailed, id, 1, reason, failure);
    }
    digester->Feed(buffer->data(), n);
    offset += n;
    left -= n;
  }
  return true;
}

// Feeds records [first, first + count) of `index` with their data, read a
// piece of the index at a time.
bool feed_run(const InputFile& index, const InputFile& data, const PairLabels& labels,
              std::uint64_t first, std::uint64_t count, std::vector<unsigned char>* buffer,
              Digester* digester, DigestFailure* failure) {
  const std::uint64_t records = index.size() / kIndexRecordSize;
  if (first > records || count > records - first) {
    return fail_digest(DigestFailure::kBeyondIndex, first, count,
                       labels.index + " holds " + std::to_string(records) + " records; records " +
                           id_range(first, count) + " lie beyond its end",
                       failure);
  }
  std::vector<unsigned char> chunk;
  std::string reason;
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kIndexReadRecords));
    chunk.resize(n * kIndexRecordSize);
    if (!index.ReadAt((first + done) * kIndexRecordSize, chunk.data(), chunk.size(), &reason)) {
      return fail_digest(DigestFailure::kReadFailed, first + done, n, reason, failure);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!feed_record(decode_record(&chunk[i * kIndexRecordSize]), data, labels,
                       first + done + i, buffer, digester, failure)) {
        return false;
      }
    }
    done += n;
  }
  return true;
}

bool digest_run(const InputFile& index, const InputFile& data, const PairLabels& labels,
                std::uint64_t first, std::uint64_t count, RecordDigest* digest,
                DigestFailure* failure) {
  Digester digester;
  std::vector<unsigned char> buffer;
  if (!feed_run(index, data, labels, first, count, &buffer, &digester, failure)) return false;
  *digest = digester.Finish();
  return true;
}

// Reads decimal digits only, all of `text`, into *value (at most `max`).
bool read_decimal(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool read_hex_digest(const std::string& text, RecordDigest* digest) {
  if (text.size() != 32) return false;
  std::uint64_t halves[2] = {0, 0};
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return false;
    halves[i / 16] = halves[i / 16] << 4 | static_cast<std::uint64_t>(v);
  }
  *digest = RecordDigest{halves[0], halves[1]};
  return true;
}

// Splits at single blanks.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type blank = text.find(' ', start);
    out.push_back(text.substr(start, blank == std::string::npos ? std::string::npos
                                                                 : blank - start));
    if (blank == std::string::npos) return out;
    start = blank + 1;
  }
}

// "9:patch.idx 9:patch.mul": two names, each after its length.
bool read_names(const std::string& text, std::string* index, std::string* data) {
  std::string* names[2] = {index, data};
  std::string::size_type at = 0;
  for (int k = 0; k < 2; ++k) {
    if (k == 1) {
      if (at >= text.size() || text[at] != ' ') return false;
      ++at;
    }
    const std::string::size_type colon = text.find(':', at);
    std::uint64_t length = 0;
    if (colon == std::string::npos || !read_decimal(text.substr(at, colon - at), 4096, &length) ||
        length == 0 || text.size() - (colon + 1) < length) {
      return false;
    }
    *names[k] = text.substr(colon + 1, static_cast<std::size_t>(length));
    at = colon + 1 + static_cast<std::size_t>(length);
  }
  return at == text.size();
}

// Where the text of a line begins: after its blanks, and after byte order
// marks, which an editor may leave at the start of a line it joined.
std::string::size_type text_start(const std::string& line) {
  std::string::size_type at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t\v\f", at);
    if (at == std::string::npos || line.compare(at, 3, kUtf8Mark) != 0) return at;
    at += 3;
  }
}

bool text_at(const std::string& line, std::string::size_type at, const char* text) {
  return line.compare(at, std::char_traits<char>::length(text), text) == 0;
}

// What follows when base lines are not read.
const char kNotChecked[] =
    "so the base lines are not read and the destination is not checked against them";

// Takes the configuration's lines one at a time. The base is read from its
// leading comment and blank lines; below them format and base lines are
// only noted, to tell the user that they are not read.
class BaseReader {
 public:
  BaseReader(const std::string& config_path, PatchBase* base) : path_(config_path), base_(base) {
    *base_ = PatchBase();
  }

  // False once nothing more would change what is told.
  bool Line(const std::string& line) {
    ++number_;
    const std::string::size_type start = text_start(line);
    if (start == std::string::npos) return true;
    const bool header = text_at(line, start, kHeaderStart);
    const bool base_line = text_at(line, start, kBaseStart);
    if (!text_at(line, start, "//")) {
      if (end_of_comments_ == 0) end_of_comments_ = number_;
    } else if (end_of_comments_ != 0) {
      if (header && header_below_ == 0) header_below_ = number_;
      if (base_line && base_below_ == 0) base_below_ = number_;
    } else {
      if (base_line && first_base_line_ == 0) first_base_line_ = number_;
      if (stopped_) return true;
      if (header) {
        Header(line.substr(start + std::char_traits<char>::length(kHeaderStart)));
      } else if (base_line) {
        Base(line.substr(start + std::char_traits<char>::length(kBaseStart)));
      }
    }
    return !KnowsAll();
  }

  // Only the line naming the patch format makes the lines a base: a
  // configuration written by hand may have comments of any text.
  void Finish() {
    if (!seen_header_) {
      *base_ = PatchBase();
      base_->unread = UnreadWithoutHeader();
      return;
    }
    if (stopped_) return;
    if (base_below_ != 0) {
      base_->unread = At(end_of_comments_) +
                      "this line is neither a comment nor blank, so the base lines below it "
                      "(from line " + std::to_string(base_below_) + ") are not read";
    }
    if (!seen_records_) Damage(0, "the base lines give no record count");
    // Runs lost to a damaged line are told by that line.
    if (base_->runs.empty() && base_->damage.empty()) {
      Damage(0, "the base lines name no replaced ids");
    }
  }

 private:
  std::string At(int line) const { return path_ + ":" + std::to_string(line) + ": "; }

  // Past the leading comment lines, with every line that the message about
  // unread base lines names already seen.
  bool KnowsAll() const {
    if (end_of_comments_ == 0) return false;
    if (seen_header_) return stopped_ || base_below_ != 0;
    return header_below_ != 0 && (first_base_line_ != 0 || base_below_ != 0);
  }

  std::string UnreadWithoutHeader() const {
    const int first_base = first_base_line_ != 0 ? first_base_line_ : base_below_;
    if (first_base == 0) return std::string();
    if (header_below_ != 0) {
      return At(end_of_comments_) +
             "this line is neither a comment nor blank and stands above the line naming the "
             "patch format (line " + std::to_string(header_below_) + "), " + kNotChecked;
    }
    return At(first_base) + "a base line, but no line names the patch format (\"" +
           kHeaderStart + std::to_string(kPatchFormat) + " ...\"), " + kNotChecked;
  }

  void Damage(int line, const std::string& what) {
    base_->damage.push_back(path_ + (line > 0 ? ":" + std::to_string(line) : std::string()) +
                            ": " + what + "; the patch's base cannot be read");
  }

  void Header(const std::string& rest) {
    base_->present = true;
    if (seen_header_) return Damage(number_, "a second line names the patch format");
    seen_header_ = true;
    const std::string::size_type blank = rest.find(' ');
    std::uint64_t format = 0;
    if (!read_decimal(rest.substr(0, blank), 1000000, &format)) {
      return Damage(number_, "the line naming the patch format is damaged");
    }
    if (format != static_cast<std::uint64_t>(kPatchFormat)) {
      // The other lines are of a format this program does not know.
      Damage(number_, "patch format " + std::to_string(format) +
                          " is not known here (this idxmerge reads format " +
                          std::to_string(kPatchFormat) + ")");
      stopped_ = true;
      return;
    }
    const std::string from = " from ";
    const std::string::size_type colon = rest.find(": ", blank);
    if (blank == std::string::npos || rest.compare(blank, from.size(), from) != 0 ||
        colon == std::string::npos ||
        !read_names(rest.substr(colon + 2), &base_->source_index, &base_->source_data)) {
      base_->source_index.clear();
      base_->source_data.clear();
      return Damage(number_, "the line naming the patch format is damaged");
    }
    base_->writer = rest.substr(blank + from.size(), colon - blank - from.size());
  }

  void Base(const std::string& rest) {
    const std::vector<std::string> w = words(rest);
    if (w.size() == 2 && w[0] == "records") {
      if (seen_records_) return Damage(number_, "a second record count");
      seen_records_ = true;
      if (!read_decimal(w[1], UINT64_MAX, &base_->records)) {
        Damage(number_, "the record count is damaged");
      }
      return;
    }
    BaseRun run;
    if (w.size() != 6 || w[0] != "ids" || w[2] != "old" || w[4] != "new" ||
        !read_ids(w[1], &run) || !read_hex_digest(w[3], &run.old_records) ||
        !read_hex_digest(w[5], &run.new_records)) {
      return Damage(number_, "the base line is damaged");
    }
    base_->runs.push_back(run);
  }

  static bool read_ids(const std::string& text, BaseRun* run) {
    const std::string::size_type dash = text.find('-');
    std::uint64_t first = 0, last = 0;
    if (!read_decimal(text.substr(0, dash), 0xFFFF, &first)) return false;
    last = first;
    if (dash != std::string::npos &&
        (!read_decimal(text.substr(dash + 1), 0xFFFF, &last) || last <= first)) {
      return false;
    }
    run->first = static_cast<std::uint32_t>(first);
    run->count = static_cast<std::uint32_t>(last - first + 1);
    return true;
  }

  const std::string& path_;
  PatchBase* base_;
  int number_ = 0;
  int end_of_comments_ = 0;  // the first line that is neither a comment nor blank
  int first_base_line_ = 0;  // among the leading comment lines
  int header_below_ = 0;     // the first format line below them
  int base_below_ = 0;       // the first base line below them
  bool seen_header_ = false;
  bool seen_records_ = false;
  bool stopped_ = false;  // a format of which nothing more can be read
};

// Hands the complete lines of `text` (pending holds an unfinished one) to
// the reader; false once it wants no more.
bool feed_lines(const std::string& text, std::string* pending, BaseReader* reader) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) {
      pending->append(text, start, std::string::npos);
      return pending->size() <= kMaxConfigLineBytes;
    }
    pending->append(text, start, end - start);
    if (!pending->empty() && pending->back() == '\r') pending->pop_back();
    const std::string line = pending->substr(0, pending->find('\0'));
    pending->clear();
    if (!reader->Line(line)) return false;
    start = end + 1;
  }
}

std::string labelled(const char* key, const std::string& path) {
  return std::string(key) + " '" + path + "'";
}

// The runs must be the ids the configuration maps, each run's ids taking
// consecutive source ids, as idxdiff writes them. *sources gets each run's
// first source id.
bool runs_fit_tilemap(const std::string& config_path, const PatchBase& base,
                      const TileMap& tilemap, std::vector<std::uint16_t>* sources,
                      std::string* fault) {
  std::set<std::uint32_t> covered;
  for (const BaseRun& run : base.runs) {
    const auto first = tilemap.find(static_cast<std::uint16_t>(run.first));
    bool fits = run.first + run.count <= 0x10000 && first != tilemap.end() &&
                first->second + run.count <= 0x10000;
    for (std::uint32_t k = 0; fits && k < run.count; ++k) {
      const auto it = tilemap.find(static_cast<std::uint16_t>(run.first + k));
      fits = it != tilemap.end() && it->second == first->second + k &&
             covered.insert(run.first + k).second;
    }
    if (!fits) {
      *fault = config_path + ": the base line of " + describe_runs({&run}) +
               " does not match the id lines; the patch's base cannot be read";
      return false;
    }
    sources->push_back(first->second);
  }
  if (covered.size() != tilemap.size()) {
    for (const auto& entry : tilemap) {
      if (covered.count(entry.first) == 0) {
        *fault = config_path + ": destination id " + std::to_string(entry.first) +
                 " is mapped but no base line covers it; the patch's base cannot be read";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool operator==(const RecordDigest& a, const RecordDigest& b) {
  return a.high == b.high && a.low == b.low;
}
bool operator!=(const RecordDigest& a, const RecordDigest& b) { return !(a == b); }

std::string digest_hex(const RecordDigest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint64_t half : {digest.high, digest.low}) {
    for (int shift = 60; shift >= 0; shift -= 4) text += kHex[(half >> shift) & 0xF];
  }
  return text;
}

bool digest_records(const InputFile& index, const InputFile& data, const PairLabels& labels,
                    std::uint64_t first, std::uint64_t count, RecordDigest* digest,
                    std::string* error) {
  DigestFailure failure;
  if (digest_run(index, data, labels, first, count, digest, &failure)) return true;
  *error = failure.message;
  return false;
}

bool describe_base(const std::vector<ReplacedRun>& runs, std::uint64_t records,
                   const DiffInputs& pairs, PatchBase* base, std::string* error) {
  base->present = true;
  base->records = records;
  base->runs.clear();
  const PairLabels old_labels{labelled("OLDIDX", pairs.oldidx->path()),
                              labelled("OLDMUL", pairs.oldmul->path())};
  const PairLabels new_labels{labelled("NEWIDX", pairs.newidx->path()),
                              labelled("NEWMUL", pairs.newmul->path())};
  for (const ReplacedRun& replaced : runs) {
    BaseRun run;
    run.first = replaced.first_destination;
    run.count = replaced.count;
    if (!digest_records(*pairs.oldidx, *pairs.oldmul, old_labels, run.first, run.count,
                        &run.old_records, error) ||
        !digest_records(*pairs.newidx, *pairs.newmul, new_labels, run.first, run.count,
                        &run.new_records, error)) {
      return false;
    }
    base->runs.push_back(run);
  }
  return true;
}

bool format_base_lines(const PatchBase& base, std::string* lines, std::string* error) {
  for (const std::string* name : {&base.source_index, &base.source_data}) {
    if (name->find_first_of("\r\n") != std::string::npos || name->empty()) {
      *error = "the patch file name '" + *name + "' cannot be written on a configuration line";
      return false;
    }
  }
  *lines = kHeaderStart + std::to_string(kPatchFormat) + " from " + base.writer + ": " +
           std::to_string(base.source_index.size()) + ":" + base.source_index + " " +
           std::to_string(base.source_data.size()) + ":" + base.source_data + "\n";
  *lines += std::string(kBaseStart) + "records " + std::to_string(base.records) + "\n";
  for (const BaseRun& run : base.runs) {
    *lines += std::string(kBaseStart) + "ids " + id_range(run.first, run.count) + " old " +
              digest_hex(run.old_records) + " new " + digest_hex(run.new_records) + "\n";
  }
  return true;
}

void parse_base_text(const std::string& config_path, const std::string& text, PatchBase* base) {
  BaseReader reader(config_path, base);
  std::string pending;
  if (feed_lines(text, &pending, &reader) && !pending.empty()) reader.Line(pending);
  reader.Finish();
}

bool read_base(const std::string& config_path, PatchBase* base, std::string* error) {
  BaseReader reader(config_path, base);
  InputFile file;
  std::string reason;
  if (!file.Open(config_path, &reason)) {
    // Only a regular file can be read a second time (and opened without
    // waiting for a writer): the text of a pipe or FIFO went to the
    // configuration reader, and such a configuration is taken as one
    // without a base.
    if (ends_with(reason, "not a regular file")) return true;
    *error = "cannot read configuration " + reason;
    return false;
  }
  TextDecoder decoder;
  std::unique_ptr<char[]> piece(new char[kReadPieceBytes]);
  std::string text, pending;
  for (std::uint64_t offset = 0;;) {
    const std::size_t got =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPieceBytes, file.size() - offset));
    if (got > 0 && !file.ReadAt(offset, piece.get(), got, &reason)) {
      *error = "cannot read configuration " + reason;
      return false;
    }
    offset += got;
    text.clear();
    // What does not decode was refused by the configuration reader already.
    const bool decoded = got > 0 ? decoder.Feed(piece.get(), got, &text, &reason)
                                 : decoder.Finish(&text, &reason);
    if (!decoded || !feed_lines(text, &pending, &reader)) break;
    if (got == 0) {
      if (!pending.empty()) reader.Line(pending);
      break;
    }
  }
  reader.Finish();
  return true;
}

namespace {

bool is_regular_file(const std::string& path) {
  InputFile file;
  std::string ignored;
  return file.Open(path, &ignored);
}

// The patch's own files beside `config_path`; true when both are there.
bool patch_files_beside(const std::string& config_path, const PatchBase& base,
                        std::string* index, std::string* data) {
  const std::string dir = directory_of(config_path);
  *index = join_path(dir, base.source_index);
  *data = join_path(dir, base.source_data);
  return is_regular_file(*index) && is_regular_file(*data);
}

}  // namespace

void use_destination_operands(const std::string& config_path, const PatchBase& base,
                              const std::string& dstidx, const std::string& dstmul,
                              Config* config) {
  config->didxfile = dstidx;
  config->dmulfile = dstmul;
  if (base.source_index.empty() || base.source_data.empty()) return;
  if (patch_files_beside(config_path, base, &config->bidxfile, &config->bmulfile)) return;
  // A link to the patch.cfg of a patch unpacked elsewhere: its files lie
  // beside the file itself. Messages keep the path as given where they are
  // in neither place.
  const std::string target = resolve_link(config_path);
  std::string index, data;
  if (target != config_path && is_regular_file(target) &&
      patch_files_beside(target, base, &index, &data)) {
    config->bidxfile = index;
    config->bmulfile = data;
  }
}

BaseCheck check_base_lines(const std::string& config_path, const PatchBase& base,
                           const TileMap& tilemap, std::vector<std::uint16_t>* sources) {
  BaseCheck check;
  if (!base.present) return check;
  check.records = base.records;
  check.runs = base.runs.size();
  for (const BaseRun& run : base.runs) check.replaced += run.count;
  check.outcome = BaseOutcome::kMatches;
  check.faults = base.damage;
  std::vector<std::uint16_t> firsts;
  std::string fault;
  if (check.faults.empty() && !runs_fit_tilemap(config_path, base, tilemap, &firsts, &fault)) {
    check.faults.push_back(fault);
  }
  if (sources) *sources = firsts;
  if (!check.faults.empty()) check.outcome = BaseOutcome::kRefused;
  return check;
}

std::string format_ids(const std::vector<IdRange>& ids) {
  IdList list;
  for (const IdRange& range : ids) list.Add(range.first, range.count);
  return (list.one() ? "id " : "ids ") + list.Text(kRecordsNamed);
}

std::uint64_t FilePairRecords::records() const { return index_.size() / kIndexRecordSize; }

bool FilePairRecords::Feed(std::uint64_t first, std::uint64_t count, RecordDigester* digester,
                           DigestFailure* failure) const {
  return digester->AddRun(index_, data_, labels_, first, count, failure);
}

namespace {

// A run of the destination that holds the patch's new record at some of
// its ids and not at the others.
struct PartlyAppliedRun {
  const BaseRun* run = nullptr;
  IdList holding, other;
};

// What the check finds, run by run.
struct RunFindings {
  std::vector<const BaseRun*> as_base, as_new, neither, damaged;
  std::vector<PartlyAppliedRun> partly;
  UnreadableRecords unreadable;
};

// The pairs the check reads, as messages name them.
struct CheckedPairs {
  const PatchCheckInputs& in;
  std::string src_lead;  // before a message about the patch's own records
};

bool digest_state(const PairRecords& pair, std::uint64_t first, std::uint64_t count,
                  RecordDigest* digest, DigestFailure* failure) {
  RecordDigester digester;
  if (!pair.Feed(first, count, &digester, failure)) return false;
  *digest = digester.Finish();
  return true;
}

// The ids of a run that hold another configuration's new record, per
// configuration.
class Overriders {
 public:
  void Add(std::size_t other, std::uint32_t id) {
    for (auto& entry : by_other_) {
      if (entry.first != other) continue;
      std::vector<IdRange>& ids = entry.second;
      if (ids.back().first + ids.back().count == id) {
        ++ids.back().count;
      } else {
        ids.push_back(IdRange{id, 1});
      }
      return;
    }
    by_other_.push_back({other, {IdRange{id, 1}}});
  }
  bool empty() const { return by_other_.empty(); }
  std::vector<std::pair<std::size_t, std::vector<IdRange>>> Take() { return std::move(by_other_); }

 private:
  std::vector<std::pair<std::size_t, std::vector<IdRange>>> by_other_;
};

// Compares the state's records of `run` one by one with the patch's own
// records from `source` and with those others bring: kPartly, with the ids
// of each kind, when some hold the patch's record and some do not;
// kOverridden when each holds the patch's record or another's, some
// another's; else kNeither. Reads only that run's records.
LineState compare_record_by_record(const CheckedPairs& pairs, const BaseRun& run,
                                   std::uint16_t source, PartlyAppliedRun* partly,
                                   Overriders* overriders, UnreadableRecords* unreadable) {
  const PatchCheckInputs& in = pairs.in;
  partly->run = &run;
  bool any_neither = false;
  for (std::uint32_t k = 0; k < run.count; ++k) {
    RecordDigest held, in_patch;
    DigestFailure failure;
    if (!digest_state(*in.state, run.first + k, 1, &held, &failure)) {
      unreadable->Add(std::string(), failure);
      return LineState::kUnread;
    }
    if (!digest_run(*in.srcidx, *in.srcmul, in.source, source + k, 1, &in_patch, &failure)) {
      unreadable->Add(pairs.src_lead, failure);
      return LineState::kUnread;
    }
    if (held == in_patch) {
      partly->holding.Add(run.first + k, 1);
      continue;
    }
    partly->other.Add(run.first + k, 1);
    std::size_t other = OtherNewRecords::kNone;
    if (in.others && !in.others->Bringing(run.first + k, held, &other, &failure)) {
      unreadable->Add(std::string(), failure);
      return LineState::kUnread;
    }
    if (other == OtherNewRecords::kNone) {
      any_neither = true;
    } else {
      overriders->Add(other, run.first + k);
    }
  }
  if (!any_neither && !overriders->empty()) return LineState::kOverridden;
  if (!partly->holding.empty() && !partly->other.empty()) return LineState::kPartly;
  return LineState::kNeither;
}

// Digests one run in the state (where its record count is the base's:
// otherwise the count is the fault told) and in the patch, and files it
// under what it holds. A run that does not hold the records it replaces,
// where the run put others in their place, is a conflict when the pair
// before the run held them.
LineVerdict check_run(const CheckedPairs& pairs, const BaseRun& run, std::uint16_t source,
                      bool count_matches, RunFindings* found) {
  const PatchCheckInputs& in = pairs.in;
  LineVerdict verdict;
  RecordDigest held, in_patch;
  DigestFailure failure;
  const bool state_read =
      count_matches && digest_state(*in.state, run.first, run.count, &held, &failure);
  if (count_matches && !state_read) found->unreadable.Add(std::string(), failure);
  const bool patch_read =
      digest_run(*in.srcidx, *in.srcmul, in.source, source, run.count, &in_patch, &failure);
  if (!patch_read) found->unreadable.Add(pairs.src_lead, failure);
  const bool patch_whole = patch_read && in_patch == run.new_records;
  if (patch_read && !patch_whole) found->damaged.push_back(&run);
  if (!state_read) return verdict;
  if (held == run.old_records) {
    found->as_base.push_back(&run);
    verdict.state = LineState::kOld;
    return verdict;
  }
  if (in.before && in.state->ReplacedInRun(run.first, run.count)) {
    RecordDigest before;
    if (!digest_state(*in.before, run.first, run.count, &before, &failure)) {
      found->unreadable.Add(std::string(), failure);
      return verdict;
    }
    if (before == run.old_records) {
      found->as_base.push_back(&run);
      verdict.state = LineState::kConflict;
      return verdict;
    }
  }
  if (held == run.new_records) {
    found->as_new.push_back(&run);
    verdict.state = LineState::kNew;
    return verdict;
  }
  PartlyAppliedRun partly;
  Overriders overriders;
  verdict.state = patch_whole ? compare_record_by_record(pairs, run, source, &partly, &overriders,
                                                         &found->unreadable)
                              : LineState::kNeither;
  if (verdict.state == LineState::kOverridden) {
    // Holding new records, the patch's or those that stand in for them.
    found->as_new.push_back(&run);
    verdict.overriders = overriders.Take();
  } else if (verdict.state == LineState::kPartly) {
    found->partly.push_back(partly);
  } else {
    // Records that cannot be read are told besides.
    found->neither.push_back(&run);
  }
  return verdict;
}

std::string ids_holding(const IdList& ids, const char* one, const char* several) {
  return (ids.one() ? "id " : "ids ") + ids.Text(kRecordsNamed) + (ids.one() ? one : several);
}

// "for ids 1-2, id 1 holds the patch's new record and id 2 does not; ...".
std::string describe_partly_applied(const std::vector<PartlyAppliedRun>& runs) {
  std::string text;
  for (std::size_t i = 0; i < runs.size() && i < kRunsNamed; ++i) {
    if (i > 0) text += "; ";
    text += "for " + describe_runs({runs[i].run}) + ", " +
            ids_holding(runs[i].holding, " holds the patch's new record",
                        " hold the patch's new records") +
            " and " + ids_holding(runs[i].other, " does not", " do not");
  }
  if (runs.size() > kRunsNamed) {
    text += "; and " + std::to_string(runs.size() - kRunsNamed) + " more id lines alike";
  }
  return text;
}

// The faults of the runs, in the order the user reads them best: records
// that cannot be read, then what the destination holds, then the patch.
void append_run_faults(const std::string& config_path, const CheckedPairs& pairs,
                       const RunFindings& found, std::vector<std::string>* faults) {
  found.unreadable.AppendTo(faults);
  const std::string lead = config_path + ": ";
  const PairLabels& dst = pairs.in.destination;
  const PairLabels& src = pairs.in.source;
  const std::string pair = dst.index + " and " + dst.data;
  if (!found.neither.empty()) {
    faults->push_back(lead + pair + " are not the pair the patch was made for: for " +
                      describe_runs(found.neither) +
                      " they hold neither the records it replaces nor its new ones");
  }
  if (!found.partly.empty()) {
    faults->push_back(lead + "the patch is partly applied to " + pair + ": " +
                      describe_partly_applied(found.partly));
  }
  if (found.neither.empty() && !found.as_base.empty() && !found.as_new.empty()) {
    faults->push_back(lead + "the patch is half applied to " + dst.index +
                      ": it holds the patch's new records for " + describe_runs(found.as_new) +
                      " and the records it replaces for " + describe_runs(found.as_base));
  }
  if (!found.damaged.empty()) {
    faults->push_back(lead + src.index + " and " + src.data +
                      " do not hold the records the patch was made with, for " +
                      describe_runs(found.damaged) + ": the patch is damaged");
  }
}

}  // namespace

BaseCheck check_patch_base(const std::string& config_path, const PatchBase& base,
                           const std::vector<std::uint16_t>& sources,
                           const PatchCheckInputs& inputs, std::vector<LineVerdict>* verdicts) {
  BaseCheck check;
  if (!base.present) return check;
  check.records = base.records;
  check.runs = base.runs.size();
  for (const BaseRun& run : base.runs) check.replaced += run.count;
  check.outcome = BaseOutcome::kRefused;
  if (!base.damage.empty() || sources.size() != base.runs.size()) return check;

  const CheckedPairs pairs{inputs, config_path + ": the patch's own records: "};
  const std::uint64_t records = inputs.state->records();
  if (records != base.records) {
    check.faults.push_back(config_path + ": " + inputs.destination.index + " holds " +
                           std::to_string(records) +
                           " records, and the patch was made for a pair of " +
                           std::to_string(base.records));
  }
  RunFindings found;
  std::vector<LineVerdict> judged;
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    judged.push_back(check_run(pairs, base.runs[i], sources[i], records == base.records, &found));
  }
  append_run_faults(config_path, pairs, found, &check.faults);
  if (check.faults.empty()) {
    check.outcome = found.as_new.empty() ? BaseOutcome::kMatches : BaseOutcome::kAlreadyApplied;
  }
  if (verdicts && records == base.records) *verdicts = std::move(judged);
  return check;
}

std::string format_base_outcome(const BaseCheck& check, bool forced) {
  switch (check.outcome) {
    case BaseOutcome::kNoBase:
      return std::string();
    case BaseOutcome::kMatches:
      return "base: the records the patch replaces are those it was made for (" +
             std::to_string(check.replaced) + " of " + std::to_string(check.records) +
             " records checked, in " + std::to_string(check.runs) +
             (check.runs == 1 ? " id line" : " id lines") +
             "; the other records are not compared)\n";
    case BaseOutcome::kAlreadyApplied:
      return "base: already applied (the destination holds the patch's new records)\n";
    case BaseOutcome::kRefused:
      break;
  }
  return forced ? "base: refused, and applied anyway (--force)\n" : "base: refused\n";
}

std::string already_applied_message(const std::string& didxfile, const std::string& dmulfile,
                                    bool nothing_written) {
  return "already applied: '" + didxfile + "' and '" + dmulfile +
         "' hold the patch's new records" + (nothing_written ? "; nothing written\n" : "\n");
}

// --- Records digested one at a time ---------------------------------------

struct RecordDigester::State {
  Digester digester;
  std::vector<unsigned char> buffer;
};

RecordDigester::RecordDigester() : state_(new State) {}

RecordDigester::~RecordDigester() = default;

bool RecordDigester::Add(const IndexRecord& record, const InputFile& data,
                         const PairLabels& labels, std::uint64_t id, std::string* error) {
  DigestFailure failure;
  if (Add(record, data, labels, id, &failure)) return true;
  *error = failure.message;
  return false;
}

bool RecordDigester::Add(const IndexRecord& record, const InputFile& data,
                         const PairLabels& labels, std::uint64_t id, DigestFailure* failure) {
  return feed_record(record, data, labels, id, &state_->buffer, &state_->digester, failure);
}

bool RecordDigester::AddRun(const InputFile& index, const InputFile& data,
                            const PairLabels& labels, std::uint64_t first, std::uint64_t count,
                            DigestFailure* failure) {
  return feed_run(index, data, labels, first, count, &state_->buffer, &state_->digester,
                  failure);
}

void RecordDigester::AddHead(const IndexRecord& record) {
  feed_record_head(record, &state_->digester);
}

void RecordDigester::AddData(const void* data, std::size_t n) { state_->digester.Feed(data, n); }

RecordDigest RecordDigester::Finish() {
  const RecordDigest digest = state_->digester.Finish();
  state_->digester = Digester();
  return digest;
}
