#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/testing/free_port.h"

namespace skarn::app::dispatcher::testing {

// A peer program run by a test as a child (nginx, dnsmasq, openssl ...);
// killed and reaped when dropped.
class ChildProcess {
 public:
  // Starts `argv[0]` from PATH; none when it cannot be started.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv, bool quiet = true);
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Waits for the exit status (-1 when killed or unknown).
  int wait();
  bool running();
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Whether `name` is an executable on PATH.
bool have_program(const std::string& name);
using skarn::testing::free_port;
// Polls until 127.0.0.1:port accepts TCP connections; false after `ms`.
bool wait_for_tcp(std::uint16_t port, int ms);
// Runs a shell command, returns its standard output.
std::string run_capture(const std::string& command);

}  // namespace skarn::app::dispatcher::testing
