#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/app_group.h"
#include "kit/core/app_log.h"
#include "kit/values/date.h"
#include "kit/values/routing_mode.h"

namespace kit {

// One line of the diagnostic log:
//   "2026-01-02T03:04:05.678Z [tunnel] E tunnelRuntime: message"
// Severity 0 is an error, 1 a warning, 2 information, 3 detail.
struct DiagnosticLogLine {
  std::string id;  // "<process>:<line number>" within one read
  std::string process;
  std::string timestamp;
  std::uint8_t severity = 2;
  std::string category;
  std::string message;
  std::string rawText;

  static std::string format(Date at, std::string_view process, std::uint8_t severity, std::string_view category,
                            std::string_view message);
  // None for a line that is not in this format (it is kept by the reader
  // as a continuation of the line before).
  static std::optional<DiagnosticLogLine> parse(std::string_view raw);

  bool operator==(const DiagnosticLogLine&) const = default;
};

// Reads log text back into lines; merges several processes by time.
struct RecentLogReader {
  // Lines of one process's text; text that does not parse is appended to
  // the message before it, and leading unparsable text is dropped.
  static std::vector<DiagnosticLogLine> lines(std::string_view text, std::string_view process);
  // Every line of both lists ordered by time stamp, stable.
  static std::vector<DiagnosticLogLine> merged(std::vector<DiagnosticLogLine> a, std::vector<DiagnosticLogLine> b);
};

// The log file of one process: "Logs/<process>.log" under the root, moved
// to "<process>.log.1" when it passes kRotationBytes. Recording follows the
// level: off writes nothing, standard errors, warnings and information,
// verbose everything. The file stays open between lines (the engine writes
// one for every routed datagram); it is opened again after a line took it
// past kRotationBytes, after a failed write, and when a line a second or
// more after the last check finds the path naming another file or none
// (moved aside by another center of the process, its folder cleared).
class DiagnosticLogCenter {
 public:
  static constexpr std::size_t kRotationBytes = 1024 * 1024;

  DiagnosticLogCenter(AppGroupRoot root, std::string process, DiagnosticLogLevel level);
  ~DiagnosticLogCenter();
  DiagnosticLogCenter(const DiagnosticLogCenter&) = delete;
  DiagnosticLogCenter& operator=(const DiagnosticLogCenter&) = delete;

  DiagnosticLogLevel level() const;
  // A level from the application that takes precedence over the stored
  // one; none returns to the stored level.
  void applyLevelOverride(std::optional<DiagnosticLogLevel> level);
  Result<void> write(Date at, std::uint8_t severity, std::string_view category, std::string_view message);
  Result<void> failure(Date at, std::string_view category, std::string_view message) {
    return write(at, 0, category, message);
  }
  // The newest maximumBytes of the log (rotated part first), starting at a
  // line boundary.
  Result<Bytes> recentLogData(std::size_t maximumBytes) const;

  // The process's center, set once by the program (none until then: every
  // log is then at level off and writes nothing).
  static std::shared_ptr<DiagnosticLogCenter> current();
  static void set_current(std::shared_ptr<DiagnosticLogCenter> center);
  // The newest maximumBytes of the process's center; empty without one
  // (what a provider answers the application's request for its log).
  static Result<Bytes> currentRecentLog(std::size_t maximumBytes);
  // applyLevelOverride on the process's center; nothing without one.
  static void overrideCurrentLevel(std::optional<DiagnosticLogLevel> level);

 private:
  AppGroupRoot root_;
  std::string process_;
  DiagnosticLogLevel stored_;
  std::optional<DiagnosticLogLevel> override_;
  mutable std::mutex mutex_;
  // The open log file (-1: none): its path, its identity, its size as this
  // center last saw it, and the line time its path was last checked.
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t size_ = 0;
  Date checked_{};
  // Opens the log file when it is not open (or no longer at its path),
  // first moving a full one aside.
  Result<void> open_locked(Date at);
  bool still_at_path_locked(Date at);
  void close_locked();
};

// One category's writer into the current center. The texts are built only
// when the level records them.
class DiagnosticLog {
 public:
  explicit DiagnosticLog(std::string category) : category_(std::move(category)) {}
  // The process's log of `category`.
  static DiagnosticLog log(std::string category) { return DiagnosticLog(std::move(category)); }

  // off without a current center.
  DiagnosticLogLevel level() const;
  // Information written from standard level up.
  void aggregate(const std::function<std::string()>& text) const;
  // Detail written only at the verbose level.
  void verbose(const std::function<std::string()>& text) const;

 private:
  std::string category_;
};

// A provider program's log: `center` becomes the process's center, and
// every framework log line goes to standard error ("corvane[category]
// level: message") and into the center.
void install_provider_log(std::shared_ptr<DiagnosticLogCenter> center);
// That sink alone: standard error and the center.
LogSink diagnostic_log_sink(std::shared_ptr<DiagnosticLogCenter> center);

}  // namespace kit
