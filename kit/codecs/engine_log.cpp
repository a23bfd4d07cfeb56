/*
 * Carries the engine's lines into the current DiagnosticLogCenter and works out the threshold the
 * engine should log at. The callback wraps its raw pointers and lengths as views and passes them
 * on; a line that arrives while there is no center is dropped.
 */
#include "kit/codecs/engine_log.h"

#include <string>

#include "kit/codecs/diagnostic_log.h"

namespace kit {

std::uint32_t engine_log_threshold(DiagnosticLogLevel level) {
  switch (level) {
    case DiagnosticLogLevel::off: return 5;
    case DiagnosticLogLevel::standard: return 2;
    case DiagnosticLogLevel::verbose: return 1;
  }
  return 5;
}

std::uint32_t current_engine_log_threshold() {
  auto center = DiagnosticLogCenter::current();
  return engine_log_threshold(center ? center->level() : DiagnosticLogLevel::off);
}

void record_engine_log_line(std::uint32_t level, std::string_view target, std::string_view message) {
  auto center = DiagnosticLogCenter::current();
  if (!center) return;
  // The two scales run opposite ways: error (4) and above become 0, warn (3) becomes 1, info (2)
  // stays 2, debug and trace both become 3.
  const std::uint8_t severity = level >= 4 ? 0 : level == 3 ? 1 : level == 2 ? 2 : 3;
  std::string text(target);
  text += ": ";
  text += message;
  (void)center->write(now_date(), severity, "engine", text);
}

void engine_log_sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void*) {
  record_engine_log_line(level, std::string_view(target, target_len), std::string_view(message, message_len));
}

}  // namespace kit
