#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kit/core/app_log.h"

namespace kit {

// A provider's failed socket operations, each logged once: the first
// failure of an operation on a subject (an endpoint, a port) with an errno
// is a failure line naming all three; the same failure again is not, so a
// reply path that fails for every datagram cannot flood the log. Another
// errno, operation or subject is a new line. Thread-safe.
//
// The line: "stage=socket operation=<op> subject=<subject> errno=<n>
// error=<strerror>", at error level in the logger's category.
class SocketFailureLog {
 public:
  explicit SocketFailureLog(Logger logger, std::size_t remembered = 1024);

  // Logs the failure unless it was logged before; `error` is the errno.
  // Returns whether a line was written.
  bool report(std::string_view operation, std::string_view subject, int error);

  // The line that report writes.
  static std::string line(std::string_view operation, std::string_view subject, int error);

 private:
  Logger logger_;
  std::size_t remembered_;
  std::mutex mutex_;
  std::set<std::string> seen_;
  bool full_noted_ = false;
};

}  // namespace kit
