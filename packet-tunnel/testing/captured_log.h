/*
 * Collects log records in a list that tests can search, by swapping in its own sink for the
 * object's lifetime, with one mutex guarding the list.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kit/core/app_log.h"

namespace corvane::tunnel::testing {

// The framework's log lines while alive, safe to write from any thread.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = kit::AppLog::set_sink([this](const kit::LogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  // The sink holds `this`, so it must be replaced before the members go. Nested captures have to
  // end in reverse order.
  ~CapturedLog() { kit::AppLog::set_sink(std::move(previous_)); }

  bool contains(const std::string& text) const { return count(text) > 0; }
  // Counts records, not occurrences: a message holding the text twice adds one, and an empty text
  // matches every record.
  std::size_t count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_)
      if (r.message.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<kit::LogRecord> records_;
  kit::LogSink previous_;
};

}  // namespace corvane::tunnel::testing
