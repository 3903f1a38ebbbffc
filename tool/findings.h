// What a run finds before its first write, reported as it is found: the
// messages about the configuration's lines, and the warnings about its
// inputs. Without --strict a warning stays a warning and the run goes on;
// with it every finding is an error, and the run stops before it writes
// anything. Every check that can warn before the merge writes reports here,
// so that --strict covers it.
//
// A file that is not a configuration (a data file named by mistake) has a
// message for nearly every line: standard error shows the first
// kShownLineMessages of them, then one line that counts the rest:
//
//   idxmerge: c.cfg: 155,512 more lines rejected or ignored; is this a configuration file?

#ifndef IDXMERGE_TOOL_FINDINGS_H_
#define IDXMERGE_TOOL_FINDINGS_H_

#include <cstdint>
#include <string>

#include "config.h"

constexpr int kShownLineMessages = 10;

class Findings {
 public:
  explicit Findings(bool strict) : strict_(strict) {}

  // "warning: TEXT"; under --strict "TEXT", an error.
  void Warning(const std::string& text);
  // A warning the user chose to have (--force): a warning under --strict too.
  void ChosenWarning(const std::string& text);
  // An error that does not end the run by itself (a rejected line); under
  // --strict it stops the run before the first write.
  void Error(const std::string& text);

  // The same two for a message about line `line_number` of the
  // configuration; only the first kShownLineMessages are shown.
  void LineWarning(int line_number, const std::string& text);
  void LineError(int line_number, const std::string& text);
  // False once the first kShownLineMessages are shown: the caller need
  // not make a message that only counts (an empty one does).
  bool ShowsLineMessages() const { return shown_lines_ < kShownLineMessages; }
  // After the configuration is read: the line that counts the messages
  // that were not shown, if any.
  void EndOfLines(const std::string& config_path);
  // The same after the warnings of the id lines that change nothing, told
  // once the size of the destination index is known (through the same
  // count of shown messages): "c.cfg: 32,758 more id lines change nothing".
  void EndOfIdleIdLines(const std::string& config_path);

  // True when the run must stop before its first write (--strict, and
  // something was found); says so once.
  bool StopsTheRun();
  // The same, said by nobody: the run reads on to tell every finding, but
  // must change nothing on the way (not even finish an earlier update).
  bool WillStopTheRun() const { return strict_ && found_; }

 private:
  void Line(int line_number, const std::string& message);
  // Tells how many lines had messages that were not shown since the last
  // count, if any: "CONFIG: N" and `one` or `several`, then `after`.
  void CountHiddenLines(const std::string& config_path, const char* one, const char* several,
                        const char* after);

  bool strict_;
  bool found_ = false;
  bool stop_told_ = false;
  int shown_lines_ = 0;
  std::uint64_t hidden_lines_ = 0;
  int last_hidden_line_ = 0;
};

// Tells the user of the configuration's lines as they are read, through
// *findings: a rejected line also writes "Error converting id number" to
// standard output, as it always did.
class ConfigReport : public ConfigListener {
 public:
  ConfigReport(const std::string& config_path, Findings* findings)
      : config_path_(config_path), findings_(findings) {}

  void Rejected(const RejectedLine& line) override;
  void Loose(const LooseNumber& number) override;
  void MappedBefore(const IdLine& line, const Config& config) override;
  void Dropped(const DroppedLine& line) override;

 private:
  // The message of a line, made only where it is shown.
  template <typename MakeMessage>
  void Warn(int line_number, MakeMessage make_message) {
    findings_->LineWarning(line_number,
                           findings_->ShowsLineMessages() ? make_message() : std::string());
  }

  std::string config_path_;
  Findings* findings_;
};

#endif  // IDXMERGE_TOOL_FINDINGS_H_
