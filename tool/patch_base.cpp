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
// How many runs a message names before it counts the rest.
constexpr std::size_t kRunsNamed = 3;
// How many records (or ranges of them) a message names before it counts
// the rest.
constexpr std::size_t kRecordsNamed = 10;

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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at `at` in `text`, in any case.
bool word_at(const std::string& text, std::string::size_type at, const char* word) {
  const std::size_t n = std::char_traits<char>::length(word);
  if (text.size() - std::min(at, text.size()) < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Past the blanks at `at`: those the configuration reader strips, a
// no-break space (UTF-8 C2 A0, or the lone byte A0 of the Windows code
// pages), and byte order marks, which an editor may leave where it joined
// lines.
std::string::size_type skip_blanks(const std::string& line, std::string::size_type at) {
  while (at < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[at]);
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0xA0) {
      ++at;
    } else if (c == 0xC2 && at + 1 < line.size() &&
               static_cast<unsigned char>(line[at + 1]) == 0xA0) {
      at += 2;
    } else if (line.compare(at, 3, kUtf8Mark) == 0) {
      at += 3;
    } else {
      break;
    }
  }
  return at;
}

// `word` at `at`, in any case, and at least one blank after it: where the
// next word begins, or npos.
std::string::size_type after_word(const std::string& text, std::string::size_type at,
                                  const char* word) {
  if (!word_at(text, at, word)) return std::string::npos;
  const std::string::size_type end = at + std::char_traits<char>::length(word);
  const std::string::size_type next = skip_blanks(text, end);
  return next > end ? next : std::string::npos;
}

// The kinds of line that make a configuration a patch, wherever they
// stand: after blanks, two or more "/" and blanks again, in any case,
//   idxmerge patch N ...      the format line
//   base records N
//   base ids F[-L] old D new D
// each with a number where N or F stands.
struct PatchLine {
  enum Kind { kNone, kFormat, kRecords, kIds };
  Kind kind = kNone;
  std::string::size_type rest = 0;  // where the number begins
};

PatchLine classify_patch_line(const std::string& line) {
  PatchLine found;
  std::string::size_type at = skip_blanks(line, 0);
  if (line.compare(at, 2, "//") != 0) return found;
  at = skip_blanks(line, line.find_first_not_of('/', at));
  std::string::size_type rest = std::string::npos;
  PatchLine::Kind kind = PatchLine::kNone;
  const std::string::size_type second = after_word(line, at, "idxmerge");
  if (second != std::string::npos) {
    rest = after_word(line, second, "patch");
    kind = PatchLine::kFormat;
  } else {
    const std::string::size_type base = after_word(line, at, "base");
    if (base != std::string::npos) {
      rest = after_word(line, base, "records");
      kind = PatchLine::kRecords;
      if (rest == std::string::npos) {
        rest = after_word(line, base, "ids");
        kind = PatchLine::kIds;
      }
    }
  }
  if (rest == std::string::npos || rest >= line.size() || !is_ascii_digit(line[rest])) {
    return found;
  }
  found.kind = kind;
  found.rest = rest;
  return found;
}

// How many faults of the base lines are told one by one; the others are
// counted.
constexpr std::size_t kDamageTold = 10;
// Each run of a base covers ids of its own: a base of more runs than ids
// cannot be read, and is not kept.
constexpr std::size_t kMostRuns = 65536;

// Takes the configuration's lines as the configuration reader reads them,
// and reads the base from its format and base lines, wherever they stand.
class BaseReader : public LineWatcher {
 public:
  BaseReader(const std::string& config_path, PatchBase* base) : path_(config_path), base_(base) {
    *base_ = PatchBase();
  }

  bool Line(int line_number, const std::string& text) override {
    const PatchLine line = classify_patch_line(text);
    if (line.kind == PatchLine::kNone) return false;
    base_->present = true;
    number_ = line_number;
    if (line.kind == PatchLine::kFormat) {
      Format(text.substr(line.rest));
    } else {
      if (first_base_line_ == 0) first_base_line_ = line_number;
      if (line.kind == PatchLine::kRecords) {
        Records(text.substr(line.rest));
      } else {
        Ids(text.substr(line.rest));
      }
    }
    return true;
  }

  // Only a line naming a format this program reads makes the other lines a
  // base it can read; a configuration without any of these lines has none.
  void Finish() {
    if (!base_->present) return;
    if (!format_fault_.empty()) {
      // The other lines are of a format this program does not know.
      base_->damage = {format_fault_};
      return;
    }
    if (format_line_ == 0) {
      base_->damage.clear();
      untold_damage_ = 0;
      Damage(first_base_line_, std::string("a base line, but no line names the patch format (\"") +
                                   kHeaderStart + std::to_string(kPatchFormat) + " ...\")");
      return;
    }
    if (!seen_records_) Damage(0, "the base lines give no record count");
    // Runs lost to a damaged line are told by that line.
    if (base_->runs.empty() && base_->damage.empty()) {
      Damage(0, "the base lines name no replaced ids");
    }
    if (untold_damage_ > 0) {
      base_->damage.push_back(path_ + ": " + group_digits(untold_damage_) +
                              (untold_damage_ == 1 ? " more base line" : " more base lines") +
                              " cannot be read; the patch's base cannot be read");
    }
  }

 private:
  void Damage(int line, const std::string& what) {
    if (base_->damage.size() >= kDamageTold) {
      ++untold_damage_;
      return;
    }
    base_->damage.push_back(path_ + (line > 0 ? ":" + std::to_string(line) : std::string()) +
                            ": " + what + "; the patch's base cannot be read");
  }

  // `rest` begins at the format's number: "1 from idxdiff 1.0.0: 9:a 9:b".
  void Format(const std::string& rest) {
    if (format_line_ != 0) return Damage(number_, "a second line names the patch format");
    format_line_ = number_;
    const std::string::size_type blank = rest.find(' ');
    std::uint64_t format = 0;
    if (!read_decimal(rest.substr(0, blank), 1000000, &format)) {
      return Damage(number_, "the line naming the patch format is damaged");
    }
    if (format != static_cast<std::uint64_t>(kPatchFormat)) {
      format_fault_ = path_ + ":" + std::to_string(number_) + ": patch format " +
                      std::to_string(format) + " is not known here (this idxmerge reads format " +
                      std::to_string(kPatchFormat) + "); the patch's base cannot be read";
      return;
    }
    const std::string from = " from ";
    const std::string::size_type colon = rest.find(": ", blank);
    if (blank == std::string::npos || !word_at(rest, blank, from.c_str()) ||
        colon == std::string::npos ||
        !read_names(rest.substr(colon + 2), &base_->source_index, &base_->source_data)) {
      base_->source_index.clear();
      base_->source_data.clear();
      return Damage(number_, "the line naming the patch format is damaged");
    }
    base_->writer = rest.substr(blank + from.size(), colon - blank - from.size());
  }

  // `rest` begins at the count.
  void Records(const std::string& rest) {
    if (seen_records_) return Damage(number_, "a second record count");
    seen_records_ = true;
    if (!read_decimal(rest, UINT64_MAX, &base_->records)) {
      Damage(number_, "the record count is damaged");
    }
  }

  // `rest` begins at the ids: "1-2 old D new D".
  void Ids(const std::string& rest) {
    const std::vector<std::string> w = words(rest);
    BaseRun run;
    if (w.size() != 5 || !word_at(w[1], 0, "old") || w[1].size() != 3 ||
        !word_at(w[3], 0, "new") || w[3].size() != 3 || !read_ids(w[0], &run) ||
        !read_hex_digest(w[2], &run.old_records) || !read_hex_digest(w[4], &run.new_records)) {
      return Damage(number_, "the base line is damaged");
    }
    if (base_->runs.size() == kMostRuns) {
      return Damage(number_, "more base lines of ids than there are ids");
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
  int number_ = 0;           // of the line being read
  int format_line_ = 0;      // the first line naming the patch format
  int first_base_line_ = 0;  // the first base line of another kind
  bool seen_records_ = false;
  std::string format_fault_;  // a format this program does not read
  std::uint64_t untold_damage_ = 0;
};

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
  Config ignored;
  parse_config_text(text, &ignored, nullptr, &reader);
  reader.Finish();
}

bool is_patch_line(const std::string& line) {
  return classify_patch_line(line).kind != PatchLine::kNone;
}

bool parse_file_and_base(const std::string& config_path, Config* config, PatchBase* base,
                         ConfigListener* listener, std::string* error) {
  BaseReader reader(config_path, base);
  if (!parse_file(config_path, config, listener, error, &reader)) return false;
  reader.Finish();
  return true;
}

namespace {

PatchFiles patch_files_beside(const std::string& config_path, const PatchBase& base) {
  const std::string dir = directory_of(config_path);
  return PatchFiles{join_path(dir, base.source_index), join_path(dir, base.source_data)};
}

// Whether `index` and `data` hold, for each run, the records the patch
// brings there, read from where the id lines map the run from. Runs that
// do not fit the id lines leave nothing to compare: such a base is refused
// but for --force, which takes the files as the format line names them.
bool holds_patch_records(const std::string& config_path, const PatchBase& base,
                         const TileMap& tilemap, const InputFile& index, const InputFile& data) {
  std::vector<std::uint16_t> sources;
  std::string unused;
  if (!runs_fit_tilemap(config_path, base, tilemap, &sources, &unused)) return true;
  const PairLabels labels{labelled("SRCIDX", index.path()), labelled("SRCMUL", data.path())};
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    RecordDigest digest;
    DigestFailure failure;
    if (!digest_run(index, data, labels, sources[i], base.runs[i].count, &digest, &failure) ||
        digest != base.runs[i].new_records) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<PatchFiles> patch_file_places(const std::string& config_path,
                                          const PatchBase& base) {
  if (!base.present || base.source_index.empty() || base.source_data.empty() ||
      !is_regular_file(config_path)) {
    return {};
  }
  std::vector<PatchFiles> places = {patch_files_beside(config_path, base)};
  // A link to the patch.cfg of a patch unpacked elsewhere: its files lie
  // beside the file itself.
  const std::string target = resolve_link(config_path);
  if (target != config_path) places.push_back(patch_files_beside(target, base));
  return places;
}

bool choose_patch_source(const std::string& config_path, const PatchBase& base,
                         const TileMap& tilemap, Config* config) {
  std::vector<PatchFiles> there;  // both files there, holding other records
  for (const PatchFiles& place : patch_file_places(config_path, base)) {
    InputFile index, data;
    std::string ignored;
    if (!index.Open(place.index, &ignored) || !data.Open(place.data, &ignored)) continue;
    if (holds_patch_records(config_path, base, tilemap, index, data)) {
      config->bidxfile = place.index;
      config->bmulfile = place.data;
      return true;
    }
    there.push_back(place);
  }
  // The lines may lead to the patch's files where another patch's lie
  // beside it; where they lead nowhere, the files beside it are the patch's,
  // damaged.
  if (there.empty() || (is_regular_file(config->bidxfile) && is_regular_file(config->bmulfile))) {
    return false;
  }
  config->bidxfile = there.front().index;
  config->bmulfile = there.front().data;
  return true;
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
  // Ids of overridden lines that hold another configuration's new records,
  // per configuration.
  std::vector<std::pair<std::size_t, std::vector<IdRange>>> overridden;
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

// The state's records of one id line, digested once for every test of it.
struct HeldLine {
  bool read = false;
  RecordDigest held;
  DigestFailure failure;
};

HeldLine digest_held(const PairRecords& state, const BaseRun& run) {
  HeldLine line;
  line.read = digest_state(state, run.first, run.count, &line.held, &line.failure);
  return line;
}

// Whether the run put other records at ids of `run` that held the records
// it replaces before the run: a conflict, never a patch applied already,
// even where the other records are the patch's own.
bool held_old_records_before_run(const PatchCheckInputs& in, const BaseRun& run) {
  if (!in.before || !in.state->ReplacedInRun(run.first, run.count)) return false;
  RecordDigest before;
  DigestFailure failure;
  return !digest_state(*in.before, run.first, run.count, &before, &failure) ||
         before == run.old_records;
}

// Whether each id of `run` holds the patch's own new record or one the
// others bring; stops at the first that holds neither. False too where a
// record cannot be read: the line-by-line check tells it.
bool line_holds_new_records(const CheckedPairs& pairs, const BaseRun& run, std::uint16_t source,
                            const HeldLine& line, LineVerdict* verdict) {
  const PatchCheckInputs& in = pairs.in;
  if (!line.read || held_old_records_before_run(in, run)) return false;
  if (line.held == run.new_records) {
    verdict->state = LineState::kNew;
    return true;
  }
  if (!in.others) return false;
  Overriders overriders;
  for (std::uint32_t k = 0; k < run.count; ++k) {
    RecordDigest held, in_patch;
    DigestFailure failure;
    if (!digest_state(*in.state, run.first + k, 1, &held, &failure) ||
        !digest_run(*in.srcidx, *in.srcmul, in.source, source + k, 1, &in_patch, &failure)) {
      return false;
    }
    if (held == in_patch) continue;
    std::size_t other = OtherNewRecords::kNone;
    if (!in.others->Bringing(run.first + k, held, &other, &failure) ||
        other == OtherNewRecords::kNone) {
      return false;
    }
    overriders.Add(other, run.first + k);
  }
  if (overriders.empty()) return false;
  verdict->state = LineState::kOverridden;
  verdict->overriders = overriders.Take();
  return true;
}

void add_overridden(const std::vector<std::pair<std::size_t, std::vector<IdRange>>>& line,
                    std::vector<std::pair<std::size_t, std::vector<IdRange>>>* all) {
  for (const auto& entry : line) {
    auto it = std::find_if(all->begin(), all->end(),
                           [&entry](const auto& other) { return other.first == entry.first; });
    if (it == all->end()) it = all->insert(all->end(), {entry.first, {}});
    it->second.insert(it->second.end(), entry.second.begin(), entry.second.end());
  }
}

// Files one run under what the state holds (`line`, where its record
// count is the base's: otherwise the count is the fault told), and checks
// the patch's own records of it. A run that does not hold the records it
// replaces, where the run put others in their place, is a conflict when
// the pair before the run held them.
LineVerdict check_run(const CheckedPairs& pairs, const BaseRun& run, std::uint16_t source,
                      bool count_matches, const HeldLine& line, RunFindings* found) {
  const PatchCheckInputs& in = pairs.in;
  LineVerdict verdict;
  RecordDigest in_patch;
  DigestFailure failure;
  const bool state_read = count_matches && line.read;
  const RecordDigest& held = line.held;
  if (count_matches && !state_read) found->unreadable.Add(std::string(), line.failure);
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
    verdict.overriders = overriders.Take();
    add_overridden(verdict.overriders, &found->overridden);
  } else if (verdict.state == LineState::kPartly) {
    found->partly.push_back(partly);
  } else {
    // Records that cannot be read are told besides.
    found->neither.push_back(&run);
  }
  return verdict;
}

// Whether the patch's own records are those its base lines were made with.
bool patch_records_whole(const CheckedPairs& pairs, const PatchBase& base,
                         const std::vector<std::uint16_t>& sources) {
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    RecordDigest in_patch;
    DigestFailure failure;
    if (!digest_run(*pairs.in.srcidx, *pairs.in.srcmul, pairs.in.source, sources[i],
                    base.runs[i].count, &in_patch, &failure) ||
        in_patch != base.runs[i].new_records) {
      return false;
    }
  }
  return true;
}

// Whether every id line holds the patch's new records or, per id, those
// the others bring; each line's verdict in *judged. The patch's own records
// must be whole for it: a damaged patch is told line by line.
bool patch_applied_already(const CheckedPairs& pairs, const PatchBase& base,
                           const std::vector<std::uint16_t>& sources,
                           const std::vector<HeldLine>& held, std::vector<LineVerdict>* judged) {
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    LineVerdict verdict;
    if (!line_holds_new_records(pairs, base.runs[i], sources[i], held[i], &verdict)) return false;
    judged->push_back(std::move(verdict));
  }
  return patch_records_whole(pairs, base, sources);
}

// Whether the pair held the patch's new records on every id line before the
// run, and the run put others at ids of some (each then kConflict in
// *judged, the others kNew): the patch is applied again, in conflict with
// those configurations, as a run repeated on its own result meets it.
bool patch_applied_before_run(const CheckedPairs& pairs, const PatchBase& base,
                              const std::vector<std::uint16_t>& sources,
                              const std::vector<HeldLine>& held,
                              std::vector<LineVerdict>* judged) {
  const PatchCheckInputs& in = pairs.in;
  if (!in.before) return false;
  bool replaced = false;
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    const BaseRun& run = base.runs[i];
    LineVerdict verdict;
    verdict.state = LineState::kNew;
    if (!held[i].read || held[i].held != run.new_records) {
      RecordDigest before;
      DigestFailure failure;
      if (!in.state->ReplacedInRun(run.first, run.count) ||
          !digest_state(*in.before, run.first, run.count, &before, &failure) ||
          before != run.new_records) {
        return false;
      }
      verdict.state = LineState::kConflict;
      replaced = true;
    }
    judged->push_back(std::move(verdict));
  }
  return replaced && patch_records_whole(pairs, base, sources);
}

// What a run that folds the patch judges over all its lines before it
// judges them one by one: applied already, or applied before the run and
// replaced in part since (*outcome kMatches, in conflict).
bool judge_whole_patch(const CheckedPairs& pairs, const PatchBase& base,
                       const std::vector<std::uint16_t>& sources,
                       const std::vector<HeldLine>& held, BaseOutcome* outcome,
                       std::vector<LineVerdict>* judged) {
  if (patch_applied_already(pairs, base, sources, held, judged)) {
    *outcome = BaseOutcome::kAlreadyApplied;
    return true;
  }
  judged->clear();
  if (patch_applied_before_run(pairs, base, sources, held, judged)) {
    *outcome = BaseOutcome::kMatches;
    return true;
  }
  judged->clear();
  return false;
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

// "the patch's new records for id 1, a/patch.cfg's new records for id 4":
// lines that another configuration overrode are named by it.
std::string describe_new_records(const PatchCheckInputs& in, const RunFindings& found) {
  std::vector<std::string> parts;
  if (!found.as_new.empty()) {
    parts.push_back("the patch's new records for " + describe_runs(found.as_new));
  }
  for (const auto& other : found.overridden) {
    parts.push_back(in.others->Name(other.first) + "'s new records for " +
                    format_ids(other.second));
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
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
  if (found.neither.empty() && !found.as_base.empty() &&
      (!found.as_new.empty() || !found.overridden.empty())) {
    faults->push_back(lead + "the patch is half applied to " + dst.index + ": it holds " +
                      describe_new_records(pairs.in, found) + " and the records it replaces for " +
                      describe_runs(found.as_base));
  }
  if (!found.damaged.empty()) {
    faults->push_back(lead + src.index + " and " + src.data +
                      " do not hold the records the patch was made with, for " +
                      describe_runs(found.damaged) + ": the patch is damaged");
  }
}

}  // namespace

std::string record_count_fault(const std::string& config_path, const PatchBase& base,
                               std::uint64_t records, const std::string& index_label) {
  if (!base.present || !base.damage.empty() || records == base.records) return std::string();
  return config_path + ": " + index_label + " holds " +
         std::to_string(records) + " records, and the patch was made for a pair of " +
         std::to_string(base.records);
}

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
  const std::string count_fault =
      record_count_fault(config_path, base, records, inputs.destination.index);
  if (!count_fault.empty()) check.faults.push_back(count_fault);
  const bool count_matches = records == base.records;
  std::vector<HeldLine> held;
  if (count_matches) {
    for (const BaseRun& run : base.runs) held.push_back(digest_held(*inputs.state, run));
  } else {
    held.resize(base.runs.size());
  }
  std::vector<LineVerdict> judged;
  if (inputs.applied_first && count_matches &&
      judge_whole_patch(pairs, base, sources, held, &check.outcome, &judged)) {
    if (verdicts) *verdicts = std::move(judged);
    return check;
  }
  RunFindings found;
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    judged.push_back(check_run(pairs, base.runs[i], sources[i], count_matches, held[i], &found));
  }
  append_run_faults(config_path, pairs, found, &check.faults);
  if (check.faults.empty()) {
    check.outcome = found.as_new.empty() && found.overridden.empty()
                        ? BaseOutcome::kMatches
                        : BaseOutcome::kAlreadyApplied;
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
