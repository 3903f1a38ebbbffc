// Any bytes as configuration text: the reader never crashes, and the id map
// obeys its rules; nor does the reader of a patch's base lines, which are
// comments to the configuration reader, read in its pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "patch_base.h"
#include "text_decoder.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Config once;
  ConfigNotes once_notes;
  parse_config_text(text, &once, &once_notes);
  for (const RejectedLine& line : once_notes.rejected) {
    check(line.line_number >= 1 && !line.reason.empty());
    check(line.text.find('\n') == std::string::npos);
  }
  for (const DroppedLine& line : once_notes.dropped) {
    check(line.line_number >= 1 && line.equals_signs != 1);
  }
  // At most one kept line for each destination id it maps first.
  check(once.id_lines.size() <= once.tilemap.size());
  for (const IdLine& line : once.id_lines) {
    if (line.count == 1) check(once.line_of_id[line.destination] == line.line_number);
  }

  // Reading the same lines twice changes nothing: the first mapping of a
  // destination id counts, a later path line sets the same path again, and
  // every rejected line is rejected again.
  Config twice;
  ConfigNotes twice_notes;
  parse_config_text(text + "\n" + text, &twice, &twice_notes);
  check(twice.tilemap == once.tilemap);
  check(twice.bidxfile == once.bidxfile && twice.bmulfile == once.bmulfile &&
        twice.didxfile == once.didxfile && twice.dmulfile == once.dmulfile);
  check(twice_notes.rejected.size() == 2 * once_notes.rejected.size());
  check(twice.id_lines.size() == once.id_lines.size());
  // A last line ending in CR becomes a CR LF line end when the copies are
  // joined: a lone CR is text, and so such a line may read otherwise.
  if (text.empty() || text.back() != '\r') {
    check(twice_notes.dropped.size() == 2 * once_notes.dropped.size());
    // The second time, every accepted id line maps nothing new.
    check(twice_notes.mapped_before.size() == once_notes.mapped_before.size() +
                                                  once.id_lines.size() +
                                                  once_notes.mapped_before.size());
  }

  // Decoding never crashes; text that begins with no byte order mark comes
  // out as it went in, and UTF-16 that decodes is valid input again.
  std::string decoded, error;
  const bool decodes = decode_text(text, &decoded, &error);
  check(decodes == error.empty());
  const unsigned char first = size > 0 ? data[0] : 0;
  if (first != 0xEF && first != 0xFF && first != 0xFE) check(decodes && decoded == text);
  if (decodes) {
    Config from_decoded;
    parse_config_text(decoded, &from_decoded);
  }

  // A comment line, a blank line and CR LF line ends read as nothing new.
  Config commented;
  ConfigNotes commented_notes;
  parse_config_text("// note\n\n" + text, &commented, &commented_notes);
  check(commented.tilemap == once.tilemap &&
        commented_notes.rejected.size() == once_notes.rejected.size() &&
        commented_notes.dropped.size() == once_notes.dropped.size());

  // A base read whole is written back to lines that read as the same base,
  // and those lines in front of the text change nothing that the
  // configuration reader takes from it.
  PatchBase base;
  parse_base_text("c.cfg", text, &base);
  check(base.present || base.damage.empty());
  // Its faults are a few lines, each about the file.
  check(base.damage.size() <= 11);
  for (const std::string& fault : base.damage) {
    check(fault.rfind("c.cfg", 0) == 0 && fault.find('\n') == std::string::npos);
  }
  std::string lines;
  if (base.present && base.damage.empty() && format_base_lines(base, &lines, &error)) {
    PatchBase again;
    parse_base_text("c.cfg", lines, &again);
    check(again.present && again.damage.empty() && again.writer == base.writer &&
          again.source_index == base.source_index && again.source_data == base.source_data &&
          again.records == base.records && again.runs.size() == base.runs.size());
    Config based;
    ConfigNotes based_notes;
    parse_config_text(lines + text, &based, &based_notes);
    check(based.tilemap == once.tilemap &&
          based_notes.rejected.size() == once_notes.rejected.size() &&
          based_notes.dropped.size() == once_notes.dropped.size() &&
          based.bidxfile == once.bidxfile && based.didxfile == once.didxfile);
  }

  // The lines a patch's base is read from are comments to the configuration
  // reader: handed to a watcher that takes them, they leave every path, id
  // and rejected line as they were, and only lines the reader ignored go.
  class BaseLines : public LineWatcher {
   public:
    bool Line(int, const std::string& line) override {
      PatchBase one;
      parse_base_text("c.cfg", line, &one);
      taken += one.present ? 1 : 0;
      return one.present;
    }
    std::size_t taken = 0;
  } watcher;
  Config watched;
  ConfigNotes watched_notes;
  parse_config_text(text, &watched, &watched_notes, &watcher);
  check(watched.tilemap == once.tilemap && watched.bidxfile == once.bidxfile &&
        watched.bmulfile == once.bmulfile && watched.didxfile == once.didxfile &&
        watched.dmulfile == once.dmulfile &&
        watched_notes.rejected.size() == once_notes.rejected.size() &&
        watched_notes.loose_numbers.size() == once_notes.loose_numbers.size() &&
        watched_notes.dropped.size() <= once_notes.dropped.size());
  check(base.present == (watcher.taken > 0));

  // The start of a file is judged whatever it holds.
  const TextStart start = judge_text_start(text, size);
  check(start.control_bytes <= start.text_bytes && start.text_bytes == size);
  return 0;
}
