// Opening the input files of a run, with the messages every program gives
// for one that cannot be opened.

#ifndef IDXMERGE_TOOL_INPUTS_H_
#define IDXMERGE_TOOL_INPUTS_H_

#include <cstddef>
#include <string>

#include "file_io.h"

struct NamedInput {
  const char* key;           // "SRCIDX": how the user named it
  const char* what;          // "source index"
  const std::string* path;   // empty: no path was given
  InputFile* file;
};

// Opens all `count` inputs, each attempted whatever became of the others,
// and reports every one that cannot be opened, one line each:
//   "cannot open source index (SRCIDX) 'a.idx': No such file or directory"
// An empty path is reported as "CONTEXT: no SRCIDX line names the source
// index". True when all are open.
bool open_inputs(const std::string& context, const NamedInput* inputs, std::size_t count);

#endif  // IDXMERGE_TOOL_INPUTS_H_
