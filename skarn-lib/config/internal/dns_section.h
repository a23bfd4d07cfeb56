#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

enum class DnsMode : uint8_t { Normal = 0, FakeIp = 1, RedirHost = 2 };

// "normal", "fake-ip", "redir-host".
std::string_view dns_mode_name(DnsMode mode);

struct FallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  std::vector<std::string> ipcidr;
  std::vector<std::string> domain;
};

struct EdnsClientSubnet {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};

struct DotListenDef {
  std::string addr;
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_key;
};

struct DohListenDef {
  std::string addr;
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_key;
  std::optional<std::string> hostname;
};

struct DnsMultipleListenDef {
  std::optional<std::string> udp;
  std::optional<std::string> tcp;
  std::optional<DohListenDef> doh;
  std::optional<DotListenDef> dot;
  std::optional<DohListenDef> doh3;
};

// A single text (the UDP listener) or the listeners by protocol.
using DnsListen = std::variant<std::string, DnsMultipleListenDef>;

// The `dns` section as the profile gives it; values are checked when it is
// converted.
struct DnsSection {
  bool enable = false;
  bool ipv6 = false;
  bool use_hosts = true;
  std::vector<std::string> nameserver;
  std::vector<std::string> fallback;
  FallbackFilter fallback_filter;
  std::optional<DnsListen> listen;
  DnsMode enhanced_mode = DnsMode::Normal;
  std::string fake_ip_range = "198.18.0.1/16";
  std::vector<std::string> fake_ip_filter;
  std::vector<std::string> default_nameserver = {"114.114.114.114", "8.8.8.8"};
  std::vector<std::string> proxy_server_nameserver;
  yaml::OrderedMap<std::string> nameserver_policy;
  std::optional<EdnsClientSubnet> edns_client_subnet;
  bool respect_rules = false;
};

DnsSection default_dns_config();
FallbackFilter default_fallback_filter();

// Reads the `dns` mapping; null gives the defaults ("struct DNS" in type errors).
Result<DnsSection> read_dns_section(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config
