#pragma once

#include <functional>
#include <string>
#include <utility>

#include "kit/core/error.h"

namespace kit {

// Watches this process from a child forked at start: should the process end
// without saying it ended cleanly (killed, crashed), the child runs
// `cleanup` once the process is gone, so that host settings it installed
// (routes, rules, firewall tables) do not outlive it. The child keeps no
// file of the process's but its standard streams, ignores the terminal's
// interrupt and hang-up, and ends with what `cleanup` returns (its exit
// status). Start it before any thread exists: the child is a copy of the
// process, and only a single-threaded process forks safely.
//
// "networkSettingsFailed" when the child cannot be started.
class SettingsCrashGuard {
 public:
  // Runs in the child after the watched process has ended without its
  // clean word; returns the child's exit status.
  using Cleanup = std::function<int()>;

  static Result<SettingsCrashGuard> start(Cleanup cleanup);
  SettingsCrashGuard(SettingsCrashGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SettingsCrashGuard& operator=(SettingsCrashGuard&&) = delete;
  // Tells the child this process ends cleanly: it leaves without running
  // the cleanup.
  ~SettingsCrashGuard();

 private:
  explicit SettingsCrashGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kit
