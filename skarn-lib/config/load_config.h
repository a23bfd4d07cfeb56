#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/config.h"

namespace skarn::config {

// What load_config reads.
struct ConfigSource {
  struct Raw {
    Config config;  // an already read raw record
  };
  struct File {
    std::string path;  // read whole as UTF-8 text, then as Text
  };
  struct Text {
    std::string text;  // the profile text
  };
  std::variant<Raw, File, Text> source;

  static ConfigSource raw(Config config) { return {Raw{std::move(config)}}; }
  static ConfigSource file(std::string path) { return {File{std::move(path)}}; }
  static ConfigSource text(std::string text) { return {Text{std::move(text)}}; }
};

// Reads a profile text into the raw record, in three steps:
//   1. the YAML document tree; a failure gives InvalidConfig
//      "couldn't not parse config content: <reason>";
//   2. merge keys; a failure gives "failed to process anchors in config content: <reason>";
//   3. the typed read of Config; a failure gives
//      "could not parse config content: <reader's message>".
// The profile text itself is never part of an error (it holds passwords).
Result<Config> parse_config_content(std::string_view text);

// Reads the whole file as UTF-8 text. A missing file, no permission, a path
// with a NUL byte or bytes that are not UTF-8 give an Io error.
Result<std::string> read_profile_file(const std::string& path);

// The configuration of a source: Raw as given, File read then as Text, Text
// through parse_config_content. Blocking; no shared state.
//
// It gives the raw record for now; the conversion into the engine's internal
// configuration joins here as its last step.
Result<Config> load_config(ConfigSource source);

}  // namespace skarn::config
