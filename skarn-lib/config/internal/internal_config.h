#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "skarn-lib/common/error.h"
#include "skarn-lib/config/bind_address.h"
#include "skarn-lib/config/config.h"
#include "skarn-lib/config/experimental.h"
#include "skarn-lib/config/internal/dns_config.h"
#include "skarn-lib/config/internal/listener.h"
#include "skarn-lib/config/internal/ordered_table.h"
#include "skarn-lib/config/internal/providers.h"
#include "skarn-lib/config/internal/proxy_group.h"
#include "skarn-lib/config/internal/tun.h"
#include "skarn-lib/config/profile.h"
#include "skarn-lib/config/rules/parsed_rule.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config {

// An outbound interface given in the profile: an address or a name.
using InterfaceSetting = std::variant<boost::asio::ip::address, std::string>;

struct GeneralSettings {
  BindAddress bind_address;
  bool ipv6 = false;
  RunMode mode = RunMode::Rule;
  LogLevel log_level = LogLevel::Info;
  std::optional<InterfaceSetting> interface;
  std::optional<uint32_t> routing_mark;
  std::vector<std::string> authentication;  // "user:password", unchanged
  // Controller.
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_ipc;
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> cors_allow_origins;
  // Databases.
  std::optional<std::string> mmdb;
  std::optional<std::string> mmdb_download_url;
  std::optional<std::string> asn_mmdb;
  std::optional<std::string> asn_mmdb_download_url;
  std::optional<std::string> geosite;
  std::optional<std::string> geosite_download_url;
};

// One entry of the proxy table. The built-in DIRECT and REJECT have no
// profile entry; a profile proxy keeps its mapping as written (merge keys
// applied) for the outbound loader, whose per-kind readers and converters
// turn it into a handler.
struct ProxyEntry {
  enum class Builtin { None, Direct, Reject };
  Builtin builtin = Builtin::None;
  std::string type;  // "direct", "reject", "ss", "vmess" ...
  yaml::Node raw;    // null for the built-ins
};

struct InboundUserPair {
  std::string name;
  std::string password;
};

// The engine's configuration, built from the raw record by
// convert_raw_config.
struct InternalConfig {
  GeneralSettings general;
  DnsConfig dns;
  // The tun settings, or the error their conversion gave: start-up fails
  // with it, the rest of the configuration stays usable.
  std::variant<TunOptions, SkarnError> tun = TunOptions{};
  Profile profile;
  std::optional<Experimental> experimental;
  std::vector<ParsedRule> rules;  // profile order
  OrderedTable<RuleProviderDef> rule_providers;
  std::vector<InboundUserPair> users;
  // "DIRECT", "REJECT", the proxies, then the groups, in profile order.
  std::vector<std::string> outbound_names;
  OrderedTable<ProxyEntry> proxies;
  OrderedTable<OutboundGroupProtocol> groups;
  OrderedTable<OutboundProxyProviderDef> proxy_providers;
  // A set: entries equal in every field are kept once.
  std::vector<InboundOpts> listeners;
  OrderedTable<InboundProviderDef> inbound_providers;
};

}  // namespace skarn::config
