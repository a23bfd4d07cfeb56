#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "skarn-cli/commands.h"
#include "skarn-lib/config/config_json.h"
#include "skarn-lib/config/internal/convert.h"
#include "skarn-lib/config/internal/internal_config_json.h"
#include "skarn-lib/config/load_config.h"

namespace skarn::cli {

namespace {

int check_profile(const std::string& file) {
  config::ConfigSource source;
  if (file == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    source = config::ConfigSource::text(std::move(text));
  } else {
    source = config::ConfigSource::file(file);
  }
  auto loaded = config::load_config(std::move(source));
  if (!loaded.ok()) {
    std::cerr << loaded.error().display() << "\n";
    return 1;
  }
  auto converted = config::convert_raw_config(std::move(loaded).value());
  if (!converted.ok()) {
    std::cerr << converted.error().display() << "\n";
    return 1;
  }
  try {
    std::cout << config::internal_config_json(*converted).dump(2, ' ', false,
                                                               nlohmann::json::error_handler_t::replace)
              << "\n";
  } catch (const std::exception& e) {  // allocation failures
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

CommandRunner add_check_command(CLI::App& app) {
  auto* sub = app.add_subcommand("check", "read a profile and print it as JSON");
  auto file = std::make_shared<std::string>();
  sub->add_option("-f,--file", *file, "profile file, or - for standard input")->required();
  return [file]() { return check_profile(*file); };
}

}  // namespace skarn::cli
