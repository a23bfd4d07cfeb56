#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// A TCP (or UDP) port free on 127.0.0.1 right now.
std::uint16_t free_port(bool udp = false);
// Polls until 127.0.0.1:port accepts TCP connections; false after `ms`.
bool wait_for_tcp(std::uint16_t port, int ms);
// Runs a shell command, returns its standard output.
std::string run_capture(const std::string& command);

}  // namespace skarn::app::dispatcher::testing
