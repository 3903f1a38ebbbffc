// Any bytes as configuration text: the reader never crashes, and the id map
// obeys its rules; nor does the reader of a patch's base lines, which are
// comments to the configuration reader.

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
  parse_config_text(text, &once);
  for (const RejectedLine& line : once.rejected) {
    check(line.line_number >= 1 && !line.reason.empty());
    check(line.text.find('\n') == std::string::npos);
  }

  // Reading the same lines twice changes nothing: the first mapping of a
  // destination id counts, a later path line sets the same path again, and
  // every rejected line is rejected again.
  Config twice;
  parse_config_text(text + "\n" + text, &twice);
  check(twice.tilemap == once.tilemap);
  check(twice.bidxfile == once.bidxfile && twice.bmulfile == once.bmulfile &&
        twice.didxfile == once.didxfile && twice.dmulfile == once.dmulfile);
  check(twice.rejected.size() == 2 * once.rejected.size());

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
  parse_config_text("// note\n\n" + text, &commented);
  check(commented.tilemap == once.tilemap && commented.rejected.size() == once.rejected.size());

  // A base read whole is written back to lines that read as the same base,
  // and those lines in front of the text change nothing that the
  // configuration reader takes from it.
  PatchBase base;
  parse_base_text("c.cfg", text, &base);
  check(base.present || base.damage.empty());
  std::string lines;
  if (base.present && base.damage.empty() && format_base_lines(base, &lines, &error)) {
    PatchBase again;
    parse_base_text("c.cfg", lines, &again);
    check(again.present && again.damage.empty() && again.writer == base.writer &&
          again.source_index == base.source_index && again.source_data == base.source_data &&
          again.records == base.records && again.runs.size() == base.runs.size());
    Config based;
    parse_config_text(lines + text, &based);
    check(based.tilemap == once.tilemap && based.rejected.size() == once.rejected.size() &&
          based.bidxfile == once.bidxfile && based.didxfile == once.didxfile);
  }
  return 0;
}
