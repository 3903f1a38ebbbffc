/*
 * Tries each named input in turn and tells of failures through fail(); inputs that did open are
 * left open even when the result is false.
 */
#include "inputs.h"

#include "cli.h"

bool open_inputs(const std::string& context, const NamedInput* inputs, std::size_t count) {
  bool all_open = true;
  for (std::size_t i = 0; i < count; ++i) {
    const NamedInput& input = inputs[i];
    std::string error;
    if (input.path->empty()) {
      fail(context + ": no " + input.key + " line names the " + input.what);
      all_open = false;
    } else if (!input.file->Open(*input.path, &error)) {
      std::string hint;
      // front() needs a non-empty path, which the first branch ensures; a path with a leading
      // blank that opens gets no hint.
      if (input.path->front() == ' ' || input.path->front() == '\t') {
        hint = " (the path begins with a blank: write " + std::string(input.key) +
               "=path with no blank after \"=\")";
      }
      fail("cannot open " + std::string(input.what) + " (" + input.key + ") " + error + hint);
      all_open = false;
    }
  }
  return all_open;
}
