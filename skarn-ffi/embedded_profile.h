#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/internal_config.h"

// How a profile is checked and reshaped for a host that embeds the engine
// (the packet-tunnel host, the flow host).
namespace skarn::ffi {

// The DNS overrides of a start call; -1 keeps the profile's value.
struct DnsPolicy {
  std::int32_t resolution_mode = -1;  // 0 normal, 1 fake-IP, 2 redir-host
  std::int32_t ipv6 = -1;
  std::int32_t respect_rules = -1;
};

struct LocalProxy {
  std::uint16_t mixed_port = 0;
  std::uint16_t socks_port = 0;
};

// Checks what an embedded engine cannot serve and gives remote providers
// their container paths. The reason of the first failure is the error's text:
// "geodata paths must stay inside the app container", "file-backed proxy
// providers are unavailable in embedded mode", "... rule providers ...",
// "<Kind> tls-cert must be inline PEM" ...
Result<void> validate_embedded_profile(config::InternalConfig& config, bool transparent_flows);

// The 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash of `text`.
std::string fnv1a_hex(std::string_view text);

// What no embedded engine keeps of a profile: its listeners, inbound
// providers, DNS server listeners and controller; its log level (silent)
// and its stored selections, fake-IP mappings and statistics.
void strip_for_embedding(config::InternalConfig& config);
// An enabled DNS section without proxy-server nameservers resolves proxy
// servers through its fallback list.
void fill_proxy_server_nameservers(config::DnsConfig& dns);

struct EmbeddedReshape {
  std::uint32_t mtu = 1500;
  std::uint8_t internal_mode = 3;  // 3: keep the profile's mode
  std::optional<DnsPolicy> dns_policy;
  std::optional<LocalProxy> local_proxy;
};

// The packet-flow shape: DNS on (normal mode over the default nameservers
// when the profile had it off), the policy applied, the packet-flow tun
// device with DNS hijack, no profile listeners, DNS server listeners,
// inbound providers or controller, silent logging, no stored selections or
// fake-IP mappings, and the local proxy listeners when asked for.
void reshape_for_packet_flow(config::InternalConfig& config, const EmbeddedReshape& reshape);

}  // namespace skarn::ffi
