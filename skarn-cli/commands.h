#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace skarn::cli {

// Each command registers its subcommand and returns what runs it; the
// returned function gives the process exit code.
using CommandRunner = std::function<int()>;

CommandRunner add_check_command(CLI::App& app);
CommandRunner add_run_command(CLI::App& app);
CommandRunner add_ctl_command(CLI::App& app);

}  // namespace skarn::cli
