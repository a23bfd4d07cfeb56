#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/config/dns/dns_listen_addr.h"
#include "skarn-lib/config/dns/interface_lookup.h"
#include "skarn-lib/config/dns/nameserver.h"
#include "skarn-lib/config/internal/dns_section.h"
#include "skarn-lib/config/internal/ip_net.h"
#include "skarn-lib/config/profile.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config {

struct DnsTlsListen {
  SocketAddr addr;
  std::optional<std::string> certificate;
  std::optional<std::string> key;
  std::optional<std::string> hostname;  // always absent for DNS over TLS
};

struct DnsListenSet {
  std::optional<SocketAddr> udp;
  std::optional<SocketAddr> tcp;
  std::optional<DnsTlsListen> dot;
  std::optional<DnsTlsListen> doh;
  std::optional<DnsTlsListen> doh3;
};

struct DnsFallbackFilter {
  // The GeoIP filter (answers outside `geoip_code` go to the fallback
  // servers) applies only when this is true; `geoip_code` alone does nothing.
  bool geoip = true;
  std::string geoip_code = "CN";  // upper-cased
  // Absent when any entry failed to parse: then no range filtering at all.
  std::optional<std::vector<IpNet>> ipcidr;
  std::vector<std::string> domain;
};

struct DnsEcs {
  std::optional<IpNet> ipv4;
  std::optional<IpNet> ipv6;
};

// What a static host entry resolves to: an address or another name.
using HostTarget = std::variant<boost::asio::ip::address, std::string>;

// The resolver's configuration.
struct DnsConfig {
  bool enable = false;
  bool ipv6 = false;
  std::vector<NameServer> nameserver;
  std::vector<NameServer> fallback;
  DnsFallbackFilter fallback_filter;
  DnsListenSet listen;
  DnsMode enhanced_mode = DnsMode::Normal;
  std::vector<NameServer> default_nameserver;
  std::optional<std::vector<NameServer>> proxy_server_nameserver;
  std::vector<std::pair<std::string, NameServer>> nameserver_policy;  // profile order
  IpNet fake_ip_range;
  std::vector<std::string> fake_ip_filter;
  std::optional<DnsEcs> edns_client_subnet;
  StringTrie<HostTarget> hosts;
  // The entries stored in `hosts`, in insertion order, for display.
  std::vector<std::pair<std::string, HostTarget>> host_entries;
  std::optional<uint32_t> routing_mark;
  bool store_fake_ip = false;
  bool store_smart_stats = true;
  bool respect_rules = false;
  // Not from the profile: the key the host's start call gave for the
  // encrypted fake-IP cache file.
  std::optional<std::array<std::uint8_t, 32>> fake_ip_cache_key;
  // Not from the profile: addresses of the host's tunnel (its DNS server)
  // that the fake-IP pool never hands out.
  std::vector<boost::asio::ip::address_v4> fake_ip_reserved;
};

// The top-level values the DNS conversion reads besides the section.
struct DnsInputs {
  bool ipv6 = false;
  std::optional<uint32_t> routing_mark;
  Profile profile;
  const yaml::OrderedMap<std::string>* hosts = nullptr;
};

Result<DnsConfig> convert_dns(const DnsSection& dns, const DnsInputs& inputs,
                              const InterfaceLookup& interfaces);

}  // namespace skarn::config
