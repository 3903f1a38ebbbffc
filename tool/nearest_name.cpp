#include "nearest_name.h"

#include <algorithm>

namespace {

// The edits that turn `a` into `b`, a swap of two neighbouring bytes
// counting as one, as typing mistakes come ("snyc"). Three rows of `b`'s
// length: `a` may be a long text.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) above[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above[j] + 1, row[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    before.swap(above);
    above.swap(row);
  }
  return above[b.size()];
}

}  // namespace

NearestName nearest_name(const std::string& written, const std::vector<const char*>& candidates) {
  NearestName nearest;
  for (const char* candidate : candidates) {
    const std::size_t edits = edit_distance(written, candidate);
    if (!nearest.name || edits < nearest.edits) {
      nearest.name = candidate;
      nearest.edits = edits;
    }
  }
  return nearest;
}
