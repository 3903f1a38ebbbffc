#include "patch_base.h"

#include <algorithm>
#include <memory>
#include <set>

#include "text_decoder.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

const char kHeaderStart[] = "// idxmerge patch ";
const char kBaseStart[] = "// base ";
constexpr std::size_t kDigestReadBytes = std::size_t{1} << 20;
constexpr std::size_t kIndexReadRecords = 4096;
constexpr std::size_t kReadPieceBytes = 64 << 10;
// How many runs a message names before it counts the rest.
constexpr std::size_t kRunsNamed = 3;

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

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

bool feed_record(const IndexRecord& record, const InputFile& data, const PairLabels& labels,
                 std::uint64_t id, std::vector<unsigned char>* buffer, Digester* digester,
                 std::string* error) {
  unsigned char head[1 + kIndexRecordSize];
  if (record.empty()) {
    head[0] = 0;
    encode_record(record, head + 1);
    digester->Feed(head, sizeof head);
    return true;
  }
  std::string reason;
  if (!data_inside_file(record, labels.data, data.size(), &reason)) {
    *error = "record " + std::to_string(id) + " of " + labels.index + ": " + reason;
    return false;
  }
  head[0] = 1;
  encode_u32(record.length, head + 1);
  encode_u32(record.extra, head + 5);
  digester->Feed(head, 9);
  std::uint64_t offset = record.offset;
  std::uint64_t left = record.length;
  buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kDigestReadBytes)));
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer->size()));
    if (!data.ReadAt(offset, buffer->data(), n, error)) return false;
    digester->Feed(buffer->data(), n);
    offset += n;
    left -= n;
  }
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

// Takes the configuration's lines one at a time, as long as they belong to
// its leading comment lines.
class BaseReader {
 public:
  BaseReader(const std::string& config_path, PatchBase* base) : path_(config_path), base_(base) {
    *base_ = PatchBase();
  }

  // False once the line ends the leading comment lines.
  bool Line(const std::string& line) {
    ++number_;
    const std::string::size_type first = line.find_first_not_of(" \t\v\f");
    if (first == std::string::npos) return true;
    if (line.compare(first, 2, "//") != 0) return false;
    if (stopped_) return true;
    if (starts_with(line, kHeaderStart)) {
      Header(line.substr(std::char_traits<char>::length(kHeaderStart)));
    } else if (starts_with(line, kBaseStart)) {
      Base(line.substr(std::char_traits<char>::length(kBaseStart)));
    }
    return true;
  }

  // Only the line naming the patch format makes the lines a base: a
  // configuration written by hand may have comments of any text.
  void Finish() {
    if (!seen_header_) {
      *base_ = PatchBase();
      return;
    }
    if (stopped_) return;
    if (!seen_records_) Damage(0, "the base lines give no record count");
    // Runs lost to a damaged line are told by that line.
    if (base_->runs.empty() && base_->damage.empty()) {
      Damage(0, "the base lines name no replaced ids");
    }
  }

 private:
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
  const std::uint64_t records = index.size() / kIndexRecordSize;
  if (first > records || count > records - first) {
    *error = labels.index + " holds " + std::to_string(records) + " records; records " +
             id_range(first, count) + " lie beyond its end";
    return false;
  }
  Digester digester;
  std::vector<unsigned char> chunk, buffer;
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kIndexReadRecords));
    chunk.resize(n * kIndexRecordSize);
    if (!index.ReadAt((first + done) * kIndexRecordSize, chunk.data(), chunk.size(), error)) {
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!feed_record(decode_record(&chunk[i * kIndexRecordSize]), data, labels,
                       first + done + i, &buffer, &digester, error)) {
        return false;
      }
    }
    done += n;
  }
  *digest = digester.Finish();
  return true;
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

void use_destination_operands(const std::string& config_path, const PatchBase& base,
                              const std::string& dstidx, const std::string& dstmul,
                              Config* config) {
  config->didxfile = dstidx;
  config->dmulfile = dstmul;
  if (!base.source_index.empty() && !base.source_data.empty()) {
    const std::string dir = directory_of(config_path);
    config->bidxfile = join_path(dir, base.source_index);
    config->bmulfile = join_path(dir, base.source_data);
  }
}

BaseCheck check_base_lines(const std::string& config_path, const PatchBase& base,
                           const TileMap& tilemap) {
  BaseCheck check;
  if (!base.present) return check;
  check.records = base.records;
  check.runs = base.runs.size();
  check.outcome = BaseOutcome::kMatches;
  check.faults = base.damage;
  std::vector<std::uint16_t> sources;
  std::string fault;
  if (check.faults.empty() && !runs_fit_tilemap(config_path, base, tilemap, &sources, &fault)) {
    check.faults.push_back(fault);
  }
  if (!check.faults.empty()) check.outcome = BaseOutcome::kRefused;
  return check;
}

BaseCheck check_patch_base(const std::string& config_path, const PatchBase& base,
                           const TileMap& tilemap, const MergeInputs& in, const Config& config) {
  BaseCheck check = check_base_lines(config_path, base, tilemap);
  if (check.outcome != BaseOutcome::kMatches) {
    check.faults.clear();
    return check;
  }
  check.outcome = BaseOutcome::kRefused;
  std::vector<std::uint16_t> sources;
  std::string unused;
  runs_fit_tilemap(config_path, base, tilemap, &sources, &unused);

  const PairLabels dst{labelled("DSTIDX", config.didxfile), labelled("DSTMUL", config.dmulfile)};
  const PairLabels src{labelled("SRCIDX", config.bidxfile), labelled("SRCMUL", config.bmulfile)};
  std::vector<const BaseRun*> as_base, as_new, neither, damaged;
  const std::uint64_t records = in.dstidx->size() / kIndexRecordSize;
  if (records != base.records) {
    check.faults.push_back(config_path + ": " + dst.index + " holds " + std::to_string(records) +
                           " records, and the patch was made for a pair of " +
                           std::to_string(base.records));
  }
  for (std::size_t i = 0; i < base.runs.size(); ++i) {
    const BaseRun& run = base.runs[i];
    RecordDigest digest;
    std::string error;
    if (records == base.records) {
      if (!digest_records(*in.dstidx, *in.dstmul, dst, run.first, run.count, &digest, &error)) {
        check.faults.push_back(error);
      } else if (digest == run.old_records) {
        as_base.push_back(&run);
      } else if (digest == run.new_records) {
        as_new.push_back(&run);
      } else {
        neither.push_back(&run);
      }
    }
    if (!digest_records(*in.srcidx, *in.srcmul, src, sources[i], run.count, &digest, &error)) {
      check.faults.push_back(config_path + ": the patch's own records: " + error);
    } else if (digest != run.new_records) {
      damaged.push_back(&run);
    }
  }
  if (!neither.empty()) {
    check.faults.push_back(config_path + ": " + dst.index + " and " + dst.data +
                           " are not the pair the patch was made for: for " +
                           describe_runs(neither) +
                           " they hold neither the records it replaces nor its new ones");
  } else if (!as_base.empty() && !as_new.empty()) {
    check.faults.push_back(config_path + ": the patch is half applied to " + dst.index +
                           ": it holds the patch's new records for " + describe_runs(as_new) +
                           " and the records it replaces for " + describe_runs(as_base));
  }
  if (!damaged.empty()) {
    check.faults.push_back(config_path + ": " + src.index + " and " + src.data +
                           " do not hold the records the patch was made with, for " +
                           describe_runs(damaged) + ": the patch is damaged");
  }
  if (check.faults.empty()) {
    check.outcome = as_new.empty() ? BaseOutcome::kMatches : BaseOutcome::kAlreadyApplied;
  }
  return check;
}

std::string format_base_outcome(const BaseCheck& check, bool forced) {
  switch (check.outcome) {
    case BaseOutcome::kNoBase:
      return std::string();
    case BaseOutcome::kMatches:
      return "base: the destination is the pair the patch was made for (" +
             std::to_string(check.records) + " records, " + std::to_string(check.runs) +
             " id lines checked)\n";
    case BaseOutcome::kAlreadyApplied:
      return "base: already applied (the destination holds the patch's new records)\n";
    case BaseOutcome::kRefused:
      break;
  }
  return forced ? "base: refused, and applied anyway (--force)\n" : "base: refused\n";
}

std::string already_applied_message(const Config& config, bool nothing_written) {
  return "already applied: '" + config.didxfile + "' and '" + config.dmulfile +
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
  return feed_record(record, data, labels, id, &state_->buffer, &state_->digester, error);
}

RecordDigest RecordDigester::Finish() {
  const RecordDigest digest = state_->digester.Finish();
  state_->digester = Digester();
  return digest;
}
