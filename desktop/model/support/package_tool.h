#pragma once

#include <functional>
#include <string>
#include <vector>

namespace app {

// How a run of the system's package tool ended.
struct PackageToolResult {
  enum class Kind {
    // The program could not be started (not installed, not executable).
    failedToStart,
    // It ran and exited with `exitStatus` (0: installed).
    exited,
  };
  Kind kind = Kind::exited;
  int exitStatus = 0;
  // failedToStart: why, naming the program; exited: the last line it wrote
  // to its error output (empty when none).
  std::string reason;
  // The program the command starts ("pkexec").
  std::string program;

  bool operator==(const PackageToolResult&) const = default;
};

// Runs `command` (program first, looked up on PATH) and answers once, on
// the calling thread's event loop, when it has ended or could not start.
// A program that is not on PATH is not started at all.
using PackageToolRunner =
    std::function<void(const std::vector<std::string>& command, std::function<void(PackageToolResult)> done)>;
void run_package_tool(const std::vector<std::string>& command, std::function<void(PackageToolResult)> done);

}  // namespace app
