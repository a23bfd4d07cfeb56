/*
 * Delivers log records from all loggers to one process-wide sink, or to stderr while no sink is
 * set. Logger::log builds a record and hands it over under the mutex that AppLog::set_sink also
 * takes, so the sink cannot be swapped in the middle of a delivery.
 */
#include "kit/core/app_log.h"

#include <cstdio>
#include <mutex>

namespace kit {
namespace {

// A function-local static is built on first use, so logging also works during static
// initialization.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "info";
}

std::string_view category_name(LogCategory category) {
  switch (category) {
    case LogCategory::appRuntime: return "appRuntime";
    case LogCategory::appLifecycle: return "appLifecycle";
    case LogCategory::appActivation: return "appActivation";
    case LogCategory::tunnelCore: return "tunnelCore";
    case LogCategory::tunnelRuntime: return "tunnelRuntime";
    case LogCategory::transparentProxyRuntime: return "transparentProxyRuntime";
    case LogCategory::diagnostics: return "diagnostics";
    case LogCategory::storage: return "storage";
  }
  return "appRuntime";
}

void Logger::log(LogLevel level, std::string message) const {
  LogRecord record{category_, level, std::move(message)};
  std::lock_guard lock(sink_mutex());
  // The sink runs with the mutex held: calls never overlap, and a sink must not log or call
  // set_sink itself, as std::mutex is not recursive.
  if (auto& sink = current_sink()) {
    sink(record);
    return;
  }
  // A string_view need not end in a null byte, so each name is passed with its length.
  std::fprintf(stderr, "corvane[%.*s] %.*s: %s\n", static_cast<int>(category_name(category_).size()),
               category_name(category_).data(), static_cast<int>(log_level_name(level).size()),
               log_level_name(level).data(), record.message.c_str());
}

LogSink AppLog::set_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  auto previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

}  // namespace kit
