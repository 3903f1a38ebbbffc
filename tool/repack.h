// The repack: a pair written anew with only the bytes its records name.
// Every record keeps its length and extra; the data is packed in the order
// the index first names it, and records that name the same or overlapping
// bytes keep sharing one copy, so the new data file is never larger than
// the bytes the records use. Empty records are written as they are.

#ifndef IDXMERGE_TOOL_REPACK_H_
#define IDXMERGE_TOOL_REPACK_H_

#include <cstdint>
#include <string>

#include "file_io.h"
#include "merge.h"

struct RepackSummary {
  std::uint64_t records = 0;         // records written
  std::uint64_t data_bytes = 0;      // size of the new data file
  std::uint64_t dropped_bytes = 0;   // bytes of the earlier data file left out
  std::uint64_t trailing_bytes = 0;  // ignored partial record at the end
};

// Writes the pair `idx`/`mul` (open, read from the start) anew into the
// empty outputs. Every record's data must lie inside `mul`; otherwise it
// fails with a reason naming the record and the file. Memory grows with
// the number of records with data (about 32 bytes each), not their size.
bool repack_pair(InputFile* idx, InputFile* mul, OutputFile* out_idx, OutputFile* out_mul,
                 CopyMethod method, RepackSummary* summary, std::string* error);

#endif  // IDXMERGE_TOOL_REPACK_H_
