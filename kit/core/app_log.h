#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kit {

enum class LogLevel { debug, info, notice, warning, error };

// The log categories of the application and its providers.
enum class LogCategory {
  appRuntime,
  appLifecycle,
  appActivation,
  tunnelCore,
  tunnelRuntime,
  transparentProxyRuntime,
  diagnostics,
  storage,
};

std::string_view category_name(LogCategory category);
std::string_view log_level_name(LogLevel level);

struct LogRecord {
  LogCategory category;
  LogLevel level;
  std::string message;

  bool operator==(const LogRecord&) const = default;
};

using LogSink = std::function<void(const LogRecord&)>;

// One logger per category; every logger writes to the process-wide sink
// (stderr by default; tests install a capturing sink).
class Logger {
 public:
  explicit Logger(LogCategory category) : category_(category) {}
  LogCategory category() const { return category_; }
  void log(LogLevel level, std::string message) const;
  void info(std::string message) const { log(LogLevel::info, std::move(message)); }
  void warning(std::string message) const { log(LogLevel::warning, std::move(message)); }
  void error(std::string message) const { log(LogLevel::error, std::move(message)); }

 private:
  LogCategory category_;
};

struct AppLog {
  static Logger logger(LogCategory category) { return Logger(category); }
  // Replaces the sink and returns the one it replaced; an empty sink
  // restores the standard one.
  static LogSink set_sink(LogSink sink);
};

}  // namespace kit
