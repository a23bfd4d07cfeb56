#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/config.h"
#include "skarn-lib/config/dns/interface_lookup.h"
#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::config {

// What load_config reads; consumed by the call.
struct ConfigSource {
  struct Raw {
    Config config;  // an already read raw record
  };
  // An already converted configuration. Held by pointer so that this
  // header's loaders need nothing of the conversion's libraries; a source
  // that is the only holder hands the configuration over without a copy.
  struct Internal {
    std::shared_ptr<InternalConfig> config;
  };
  struct File {
    std::string path;  // read whole as UTF-8 text, then as Text
  };
  struct Text {
    std::string text;  // the profile text
  };
  std::variant<Raw, Internal, File, Text> source;

  static ConfigSource raw(Config config) { return {Raw{std::move(config)}}; }
  // Defined beside load_config, with the internal configuration.
  static ConfigSource internal(InternalConfig config);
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

// The engine's configuration of a source, the one entry the engine uses:
// Internal as given (unchecked), Raw converted (convert_raw_config), File
// read then as Text, Text through parse_config_content then converted. Every
// error of a step is returned unchanged. Blocking; no shared state. Built
// with the conversion (library skarn_config_internal).
Result<InternalConfig> load_config(ConfigSource source,
                                   const InterfaceLookup& interfaces = system_interface_lookup());

// The raw record of a source, for callers that want it before the
// conversion (`skarn check --outbounds`): Raw as given, File read then as
// Text, Text through parse_config_content. An Internal source has none and
// gives an InvalidConfig error.
Result<Config> load_raw_config(ConfigSource source);

}  // namespace skarn::config
