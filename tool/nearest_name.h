// The known name nearest to one the user wrote, so that a message can say
// "did you mean": a configuration key ("SRCINDEX": SRCIDX) or a long option
// ("--dryrun": --dry-run). Each caller decides how near is near enough.

#ifndef IDXMERGE_TOOL_NEAREST_NAME_H_
#define IDXMERGE_TOOL_NEAREST_NAME_H_

#include <cstddef>
#include <string>
#include <vector>

struct NearestName {
  const char* name = nullptr;  // null: there was no candidate
  std::size_t edits = 0;       // bytes inserted, deleted, replaced, or swapped
                               // with their neighbour
};

// The first of `candidates` that the fewest edits turn `written` into.
NearestName nearest_name(const std::string& written, const std::vector<const char*>& candidates);

#endif  // IDXMERGE_TOOL_NEAREST_NAME_H_
