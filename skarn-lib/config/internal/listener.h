#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/bind_address.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"

namespace skarn::config {

// The keys every listener entry has.
struct CommonInboundOpts {
  std::string name;
  BindAddress listen;
  bool allow_lan = false;
  uint16_t port = 0;
  std::optional<uint32_t> fw_mark;

  bool operator==(const CommonInboundOpts&) const = default;
};

using proxy::inbound::InboundUser;

namespace inbound {
struct Http {
  bool operator==(const Http&) const = default;
};
struct Socks {
  bool udp = true;
  bool operator==(const Socks&) const = default;
};
struct Mixed {
  bool udp = true;
  bool operator==(const Mixed&) const = default;
};
// Forwards every connection to one fixed "host:port".
struct Tunnel {
  std::vector<std::string> network;
  std::string target;
  bool operator==(const Tunnel&) const = default;
};
struct Shadowsocks {
  std::string cipher;
  std::string password;
  bool udp = true;
  std::vector<InboundUser> users;
  bool operator==(const Shadowsocks&) const = default;
};
// `certificate` and `private-key` are PEM text or a path to a PEM file.
struct AnyTls {
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  std::optional<std::string> fallback;
  bool operator==(const AnyTls&) const = default;
};
struct Hysteria2 {
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  bool operator==(const Hysteria2&) const = default;
};
}  // namespace inbound

// One listener entry; the variant order numbers the kinds.
struct InboundOpts {
  using Kind = std::variant<inbound::Http, inbound::Socks, inbound::Mixed, inbound::Tunnel,
                            inbound::Shadowsocks, inbound::AnyTls, inbound::Hysteria2>;
  CommonInboundOpts common;
  Kind kind;

  const CommonInboundOpts& common_opts() const { return common; }
  // "http", "socks", "mixed", "tunnel", "shadowsocks", "anytls", "hysteria2".
  std::string_view type_name() const;
  // For log lines; passwords are masked.
  std::string debug() const;

  bool operator==(const InboundOpts&) const = default;
};

// An inbound provider: its content is a further list of listeners.
struct InboundHttpProvider {
  std::string name;  // the entry's key in `inbound-providers`
  std::string url;
  uint64_t interval = 0;
  std::string path;
  bool operator==(const InboundHttpProvider&) const = default;
};
struct InboundFileProvider {
  std::string name;
  std::string path;
  std::optional<uint64_t> interval;  // none: no periodic update
  bool operator==(const InboundFileProvider&) const = default;
};
using InboundProviderDef = std::variant<InboundHttpProvider, InboundFileProvider>;

std::string& inbound_provider_name(InboundProviderDef& def);
std::string& inbound_provider_path(InboundProviderDef& def);

Result<InboundOpts> read_inbound_opts(const yaml::Node& node, const yaml::Path& path);
Result<std::vector<InboundOpts>> read_inbound_list(const yaml::Node& node, const yaml::Path& path);
Result<InboundProviderDef> read_inbound_provider(const yaml::Node& node, const yaml::Path& path);

// A provider's content: a mapping whose `listeners` holds the entries
// (absent: none); other keys are ignored.
Result<std::vector<InboundOpts>> read_provider_scheme(const yaml::Node& node,
                                                      const yaml::Path& path);

}  // namespace skarn::config
