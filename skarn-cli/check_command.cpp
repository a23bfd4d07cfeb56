#include <iostream>
#include <string>

#include "skarn-cli/commands.h"

namespace skarn::cli {

CommandRunner add_check_command(CLI::App& app) {
  auto* sub = app.add_subcommand("check", "read a profile and print it as JSON");
  auto file = std::make_shared<std::string>();
  sub->add_option("-f,--file", *file, "profile file, or - for standard input")->required();
  return [file]() {
    std::cerr << "profile checking is not built yet\n";
    return 1;
  };
}

}  // namespace skarn::cli
