/*
 * Turns messages into calls of fail() and remembers in found_ whether one of them counts as a
 * finding. Messages about configuration lines go through Line, which prints until the limit is
 * reached and after that only counts distinct lines. The two end-of-lines calls print that count
 * and clear it, so each belongs after its own batch of messages. ConfigReport feeds the line
 * messages in, and StopsTheRun reads the result.
 */
#include "findings.h"

#include "cli.h"
#include "console.h"
#include "plan.h"

void Findings::Warning(const std::string& text) {
  found_ = true;
  fail(strict_ ? text : "warning: " + text);
}

// Leaves found_ alone, so this message cannot make StopsTheRun return true.
void Findings::ChosenWarning(const std::string& text) { fail("warning: " + text); }

void Findings::Error(const std::string& text) {
  found_ = true;
  fail(text);
}

void Findings::LineWarning(int line_number, const std::string& text) {
  found_ = true;
  Line(line_number, strict_ ? text : "warning: " + text);
}

void Findings::LineError(int line_number, const std::string& text) {
  found_ = true;
  Line(line_number, text);
}

void Findings::Line(int line_number, const std::string& message) {
  if (shown_lines_ < kShownLineMessages) {
    ++shown_lines_;
    fail(message);
    return;
  }
  // Messages come in the order of the lines; a line can have several.
  if (line_number != last_hidden_line_) ++hidden_lines_;
  last_hidden_line_ = line_number;
}

void Findings::EndOfLines(const std::string& config_path) {
  CountHiddenLines(config_path, " more line rejected or ignored", " more lines rejected or ignored",
                   "; is this a configuration file?");
}

void Findings::EndOfIdleIdLines(const std::string& config_path) {
  CountHiddenLines(config_path, " more id line changes nothing", " more id lines change nothing",
                   "");
}

void Findings::CountHiddenLines(const std::string& config_path, const char* one,
                                const char* several, const char* after) {
  if (hidden_lines_ > 0) {
    fail(config_path + ": " + group_digits(hidden_lines_) + (hidden_lines_ == 1 ? one : several) +
         after);
  }
  // Starts the next batch from zero. shown_lines_ is kept, so a later batch gets only what is left
  // of the limit.
  hidden_lines_ = 0;
  last_hidden_line_ = 0;
}

bool Findings::StopsTheRun() {
  if (!strict_ || !found_) return false;
  if (!stop_told_) fail("--strict: the findings above are errors; nothing was written");
  stop_told_ = true;
  return true;
}

void ConfigReport::Rejected(const RejectedLine& line) {
  // Written for each rejected line, even once the limit hides its message.
  write_stdout("Error converting id number\n");
  findings_->LineError(line.line_number, findings_->ShowsLineMessages()
                                             ? rejected_line_message(config_path_, line)
                                             : std::string());
}

void ConfigReport::Loose(const LooseNumber& number) {
  Warn(number.line_number, [&] { return loose_number_warning(config_path_, number); });
}

void ConfigReport::MappedBefore(const IdLine& line, const Config& config) {
  Warn(line.line_number,
       [&] { return mapped_before_warning(config_path_, line, config.line_of_id); });
}

void ConfigReport::Dropped(const DroppedLine& line) {
  Warn(line.line_number, [&] { return dropped_line_warning(config_path_, line); });
}
