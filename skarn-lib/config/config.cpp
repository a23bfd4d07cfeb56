/*
 * Maps the run mode and log level enums to their profile names, and the log level to the logger's
 * own enum. Each switch lists its enumerators without a default, so a compiler can warn about a
 * new one.
 */
#include "skarn-lib/config/config.h"

#include "skarn-lib/config/log_level.h"

namespace skarn::config {

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::Global: return "global";
    case RunMode::Rule: return "rule";
    case RunMode::Direct: return "direct";
  }
  // Reached only by a value outside the enumerators; the answer matches the default in Config.
  return "rule";
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Off: return "off";
  }
  return "info";
}

log::Level to_log_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return log::Level::Trace;
    case LogLevel::Debug: return log::Level::Debug;
    case LogLevel::Info: return log::Level::Info;
    case LogLevel::Warn: return log::Level::Warn;
    case LogLevel::Error: return log::Level::Error;
    case LogLevel::Off: return log::Level::Off;
  }
  return log::Level::Info;
}

}  // namespace skarn::config
