// What idxmerge's command line asks for, read by main.cpp: the modes see
// this struct and never the arguments themselves.

#ifndef IDXMERGE_TOOL_IDXMERGE_OPTIONS_H_
#define IDXMERGE_TOOL_IDXMERGE_OPTIONS_H_

#include <string>
#include <vector>

#include "outputs.h"
#include "progress.h"

struct Options {
  bool dry_run = false;
  bool verbose = false;
  bool sync = false;
  bool strict = false;
  bool append = false;
  bool repack = false;
  bool force = false;
  bool undo = false;          // --undo DIR: write the patch that takes the run back
  std::string undo_dir;
  OutputPlacement placement;  // with --append, in_place
  ProgressMode progress = ProgressMode::kAuto;
  // The configurations, in the order given: applied in that order.
  std::vector<std::string> configs;
  bool has_destination = false;  // DSTIDX DSTMUL given as operands
  std::string dstidx, dstmul;
  std::string repack_index, repack_data;  // the pair --repack writes anew
};

#endif  // IDXMERGE_TOOL_IDXMERGE_OPTIONS_H_
