#include "kit/core/socket_failure_log.h"

#include <cstring>

namespace kit {

SocketFailureLog::SocketFailureLog(Logger logger, std::size_t remembered)
    : logger_(logger), remembered_(remembered) {}

std::string SocketFailureLog::line(std::string_view operation, std::string_view subject, int error) {
  std::string out = "stage=socket operation=";
  out.append(operation);
  out += " subject=";
  out.append(subject);
  out += " errno=" + std::to_string(error) + " error=" + std::strerror(error);
  return out;
}

bool SocketFailureLog::report(std::string_view operation, std::string_view subject, int error) {
  std::string key;
  key.append(operation).append(1, ' ').append(subject).append(1, ' ').append(std::to_string(error));
  {
    std::lock_guard lock(mutex_);
    if (seen_.contains(key)) return false;
    // Past the bound a failure is still logged the first time its operation
    // and errno are seen, whatever the subject: memory stays bounded and no
    // kind of failure goes unseen.
    if (seen_.size() >= remembered_) {
      std::string coarse = std::string(operation) + " * " + std::to_string(error);
      if (seen_.contains(coarse)) return false;
      seen_.insert(std::move(coarse));
    } else {
      seen_.insert(std::move(key));
    }
  }
  logger_.error(line(operation, subject, error));
  return true;
}

}  // namespace kit
