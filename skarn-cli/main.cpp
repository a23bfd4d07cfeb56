/*
 * Builds the command line, lets the parser pick one subcommand, and returns that subcommand's
 * runner result as the exit status.
 */
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "skarn-cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"skarn: rule-based proxy engine"};
  app.set_version_flag("--version", std::string("skarn ") + SKARN_VERSION);
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, skarn::cli::CommandRunner>> commands;
  auto check = skarn::cli::add_check_command(app);
  // The empty filter lists all subcommands in the order added, so back() is the one just
  // registered; adding another in between would pair this runner with the wrong subcommand.
  commands.emplace_back(app.get_subcommands({}).back(), check);
  auto run_engine = skarn::cli::add_run_command(app);
  commands.emplace_back(app.get_subcommands({}).back(), run_engine);
  auto ctl = skarn::cli::add_ctl_command(app);
  commands.emplace_back(app.get_subcommands({}).back(), ctl);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive here as exceptions, and exit() prints their text and
    // returns 0.
    return app.exit(e);
  }
  for (auto& [sub, run] : commands) {
    if (sub->parsed()) return run();
  }
  return 1;
}
