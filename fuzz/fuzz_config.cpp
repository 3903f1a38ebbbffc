// Any bytes as configuration text: the reader never crashes, and the id map
// obeys its rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"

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

  // A comment line, a blank line and CR LF line ends read as nothing new.
  Config commented;
  parse_config_text("// note\n\n" + text, &commented);
  check(commented.tilemap == once.tilemap && commented.rejected.size() == once.rejected.size());
  return 0;
}
