#include "skarn-lib/config/config.h"

namespace skarn::config {

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::Global: return "global";
    case RunMode::Rule: return "rule";
    case RunMode::Direct: return "direct";
  }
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

}  // namespace skarn::config
