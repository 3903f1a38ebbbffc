// The configurations of a run as the run keeps them: each read once, its
// paths, its patch's base and its id map, the map kept as runs of
// consecutive ids, so that what a run of many configurations holds grows
// with their id lines, never with the records they map.
//
//   RunConfig config;
//   read_run_config(path, &destination, &listener, &config, &error);
//   ... config.base, config.mapping ...
//   check_lines_and_keep_mapping(&config);  // the base's lines checked; the
//                                           // id map goes, config.mapping stays
//   choose_run_source(&config);             // config.config.bidxfile, bmulfile
//
// A second program (idxcheck) reads configurations through the same
// function, so that both find a configuration's source pair alike.

#ifndef IDXMERGE_TOOL_RUN_CONFIG_H_
#define IDXMERGE_TOOL_RUN_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "patch_base.h"

// Consecutive destination ids that take consecutive source ids.
struct MappedRun {
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  std::uint32_t count = 0;
};

struct RunConfig {
  std::string path;  // as given
  Config config;     // its tilemap (and line_of_id) only until check_lines_and_keep_mapping()
  PatchBase base;
  // What check_base_lines found of the base's lines, and the first source
  // id of each of its runs where they fit the id map.
  BaseCheck lines;
  std::vector<std::uint16_t> base_sources;
  // The id map as runs, in destination order.
  std::vector<MappedRun> mapping;
};

// The pair named on the command line, which takes the place of each
// configuration's DSTIDX and DSTMUL.
struct DestinationOperands {
  std::string index, data;
};

// Reads the configuration at `path` (a file or a pipe) and a patch's base
// in one pass (parse_file_and_base), telling `listener` of its lines. With
// `destination`, that pair takes the place of the configuration's DSTIDX
// and DSTMUL. False, with the message in *error, where the file cannot be
// read or is not text (refused before any line is taken).
bool read_run_config(const std::string& path, const DestinationOperands* destination,
                     ConfigListener* listener, RunConfig* out, std::string* error);

// Sets the configuration's source pair as choose_patch_source chooses it:
// a patch's own files beside it where they hold its records, else its
// SRCIDX and SRCMUL lines. For a patch whose files may lie beside it
// (patch_file_places), which a run locks and settles first.
void choose_run_source(RunConfig* config);

// The runs of consecutive ids of `tilemap`, in destination order.
std::vector<MappedRun> mapping_runs(const TileMap& tilemap);

// Checks the base's lines against the id map into config->lines, then
// drops what grows with the records mapped (the tilemap, and the line of
// each id unless some id line maps ids that an earlier one mapped),
// keeping `mapping`. Returns config->lines.
const BaseCheck& check_lines_and_keep_mapping(RunConfig* config);

// Config::line_of_id of the configuration: as kept, or made again from its
// id lines where it was dropped.
std::vector<int> line_of_id_of(const RunConfig& config);

// The source id that `config` maps destination id `id` to; false where it
// maps none.
bool mapped_source(const RunConfig& config, std::uint64_t id, std::uint16_t* source);

// True when the file at `path` reads as a configuration: a regular file
// whose first 64 KiB are text by the configuration reader's byte test
// (judge_text_start, applied whatever the file's size) and hold a path line
// or a format or base line (is_patch_line). A pair named where a
// configuration was meant.
bool reads_as_configuration(const std::string& path);

#endif  // IDXMERGE_TOOL_RUN_CONFIG_H_
