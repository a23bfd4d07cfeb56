#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Peer programs (nginx, dnsmasq, ss-server, openssl ...) run by tests and
// benchmarks as children of the test program.
namespace skarn::testing {

// A child started from `argv` (argv[0] a path, or a name looked up on
// PATH), with standard input from /dev/null and its output discarded.
// Dropping it, or assigning another child over it, stops it: SIGTERM, and
// SIGKILL when it has not exited a second later; it is always reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  // Started and not exited yet (an exited child is reaped here).
  bool running();
  pid_t pid() const { return pid_; }

 private:
  void stop();
  pid_t pid_ = -1;
};

// Full path of a program in the usual system folders or on PATH; none
// when it is not installed.
std::optional<std::string> find_program(const std::string& name);

// Runs `argv` to completion: its standard output and its exit status (-1
// when it could not start or did not exit normally).
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run_program(const std::vector<std::string>& argv);

// Runs `command` with /bin/sh to completion; its standard output.
std::string shell_output(const std::string& command);

}  // namespace skarn::testing
