/*
 * Reports the progress of a merge on standard error, rewriting one line in place on a terminal and
 * writing separate lines elsewhere. Update decides by mode and elapsed time whether a report is
 * due, and Finish gives the closing one; both print through Show, which keeps the state that they
 * consult.
 */
#include "progress.h"

#include <cstdio>

#include "console.h"

namespace {

constexpr std::chrono::milliseconds kQuietStart(1000);
constexpr std::chrono::milliseconds kInterval(250);

std::string fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

Progress::Progress(ProgressMode mode, bool terminal)
    : mode_(mode), terminal_(terminal), start_(Clock::now()) {}

std::string Progress::Line(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                           double seconds) {
  // An empty merge counts as complete, which also avoids dividing by zero. The division rounds
  // down, so 999 of 1000 shows 99%.
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::string line = "idxmerge: " + std::to_string(percent) + "% of " + std::to_string(total) +
                     " records, " + fixed1(mib) + " MiB written";
  // The rate is the average since the start, not since the last report.
  if (seconds > 0) line += ", " + fixed1(mib / seconds) + " MiB/s";
  return line;
}

void Progress::Show(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                    Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = Line(done, total, bytes, seconds);
  if (terminal_) {
    // Blanks cover what a longer earlier line left.
    const std::size_t width = line.size();
    if (width < last_width_) line.append(last_width_ - width, ' ');
    // The width is kept without the blanks, so padding does not carry over to later lines.
    last_width_ = width;
    write_stderr("\r" + line);
    set_stderr_line_open(true);
  } else {
    write_stderr(line + "\n");
  }
  shown_ = true;
  last_shown_ = now;
}

void Progress::Update(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
  if (mode_ == ProgressMode::kNever || (mode_ == ProgressMode::kAuto && !terminal_)) return;
  const Clock::time_point now = Clock::now();
  // Only the automatic mode waits out the quiet start; kAlways reports on the first call.
  if (mode_ == ProgressMode::kAuto && now - start_ < kQuietStart) return;
  if (shown_ && now - last_shown_ < kInterval) return;
  Show(done, total, bytes, now);
}

void Progress::Finish(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
  if (mode_ == ProgressMode::kNever) return;
  // --progress always shows where the merge ended; the automatic line only
  // when it was shown at all.
  if (!shown_ && mode_ != ProgressMode::kAlways) return;
  // Calling Show directly skips the interval test, so the final figures appear even right after an
  // update.
  Show(done, total, bytes, Clock::now());
  // Elsewhere Show has already ended the line.
  if (terminal_) {
    write_stderr("\n");
    set_stderr_line_open(false);
  }
}
