#pragma once

#include <cstdint>
#include <string>

namespace skarn::app::inbound {

// A listener the profile or the host asked for whose loop ended with an
// error (most often: its port could not be bound). It stays down until the
// listeners are restarted; the rest of the engine keeps running, so the
// host needs this record to tell its user.
struct FailedListener {
  std::string name;
  std::string address;  // the listen IP as configured
  std::uint16_t port = 0;
  // The operating system's error number, 0 when the failure was not one.
  int error_number = 0;
  std::string reason;  // the error's display text, as the log line has it
  bool operator==(const FailedListener&) const = default;
};

}  // namespace skarn::app::inbound
