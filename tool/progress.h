// Where a long merge stands, as one line on standard error that is
// rewritten in place: the share of destination records done, the MiB
// written and the rate. Until Finish() ends it, the line is marked open
// (set_stderr_line_open), so that a run interrupted meanwhile ends it
// before it says what it leaves.

#ifndef IDXMERGE_TOOL_PROGRESS_H_
#define IDXMERGE_TOOL_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

enum class ProgressMode {
  kAuto,    // on a terminal, once the merge has run for a second
  kAlways,  // from the start, whatever standard error is
  kNever,
};

class Progress {
 public:
  // `terminal`: standard error is one, so the line can be rewritten in
  // place; elsewhere each update is a line of its own.
  Progress(ProgressMode mode, bool terminal);

  // Called as the merge goes on; shows at most four updates a second.
  void Update(std::uint64_t done, std::uint64_t total, std::uint64_t bytes);
  // Shows the final state and ends the line, if anything was shown.
  void Finish(std::uint64_t done, std::uint64_t total, std::uint64_t bytes);

  // The text of one update.
  static std::string Line(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                          double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  void Show(std::uint64_t done, std::uint64_t total, std::uint64_t bytes, Clock::time_point now);

  ProgressMode mode_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point last_shown_;
  bool shown_ = false;
  std::size_t last_width_ = 0;
};

#endif  // IDXMERGE_TOOL_PROGRESS_H_
