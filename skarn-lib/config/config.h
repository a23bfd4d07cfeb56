#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/config/bind_address.h"
#include "skarn-lib/config/experimental.h"
#include "skarn-lib/config/profile.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config {

// The routing mode, numbered as in the raw record.
enum class RunMode : uint8_t { Global = 0, Rule = 1, Direct = 2 };

// The engine log threshold; `off` and `silent` are the same level.
enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "global", "rule", "direct".
std::string_view run_mode_name(RunMode mode);
// "trace", "debug", "info", "warn", "error", "off".
std::string_view log_level_name(LogLevel level);

// The raw top-level record of a profile, plain data in key order. A key
// absent from the profile leaves its field at the default written here.
//
// Sections whose own readers are not written yet are kept as the profile's
// subtrees (yaml::Node, after merge keys), already checked for their kind:
// a mapping for `dns` (empty when absent or null), `tun`, the providers; a
// sequence for `proxies`, `proxy-groups`, `listeners`.
struct Config {
  std::optional<uint16_t> port;  // also spelled "http_port"
  std::optional<uint16_t> socks_port;
  std::optional<uint16_t> redir_port;   // kept only; no listener
  std::optional<uint16_t> tproxy_port;  // kept only; no listener
  std::optional<uint16_t> mixed_port;
  std::vector<std::string> authentication;  // "user:password"
  std::optional<bool> allow_lan;
  BindAddress bind_address = BindAddress::v4_any();
  RunMode mode = RunMode::Rule;
  LogLevel log_level = LogLevel::Info;
  yaml::Node dns = yaml::Node::mapping();
  Profile profile;
  std::optional<yaml::Node> proxies;
  std::optional<yaml::Node> proxy_groups;
  std::optional<std::vector<std::string>> rules;  // one rule line each
  yaml::OrderedMap<std::string> hosts;
  std::optional<std::string> mmdb;
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
  bool ipv6 = false;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_ipc;  // also "external-controller-unix"
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> cors_allow_origins;
  std::optional<std::string> interface;
  std::optional<uint32_t> routing_mark;
  std::optional<yaml::Node> proxy_providers;
  std::optional<yaml::Node> rule_providers;
  std::optional<Experimental> experimental;
  std::optional<yaml::Node> tun;
  std::optional<yaml::Node> listeners;
  std::optional<yaml::Node> inbound_providers;
};

}  // namespace skarn::config
