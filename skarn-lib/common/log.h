#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's logging front end. Every line has a level and a target named
// after the module that wrote it ("skarn::config", "skarn::app::dispatcher"
// ...). Lines go to the installed sinks; by default a console sink on
// standard error. Tests install a CaptureSink to check the specified texts.
namespace skarn::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "trace", "debug", "info", "warn", "error", "off" (exact, lower case).
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// The global threshold; lines below it are not formatted at all.
void set_level(Level level);
Level level();
// A threshold for one target and every target below it ("skarn::app" covers
// "skarn::app::dispatcher"). The longest matching prefix wins.
void set_target_level(std::string_view target_prefix, Level level);
void clear_target_levels();
bool enabled(Level level, std::string_view target);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Turns the console sink on or off (on by default).
void set_console(bool on);

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}

struct CapturedLine {
  Level level;
  std::string target;
  std::string message;
};

// Keeps every line it receives; thread-safe.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<CapturedLine> lines() const;
  std::vector<std::string> messages() const;
  // True when some line's message equals `message` exactly.
  bool has(std::string_view message) const;
  // True when some line's message contains `fragment`.
  bool contains(std::string_view fragment) const;
  std::optional<CapturedLine> find(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

// Captures every line (all levels) while alive and restores the previous
// threshold afterwards. The console stays as it was.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level threshold = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  const CaptureSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Level previous_;
};

}  // namespace skarn::log
