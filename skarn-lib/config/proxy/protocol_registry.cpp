/*
 * Holds the fixed table that ties each proxy type name to its reader, its converter and its
 * embedded-profile rules. An entry is found by type name before it is read, and by its variant
 * index once it is read, so the table's order has to match the variant's. Two small templates
 * bring converters with different option types to the one function signature the table stores.
 */
#include "skarn-lib/config/proxy/protocol_registry.h"

#include <array>
#include <variant>

#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/proxy/entry_readers.h"

namespace skarn::config::proxy {
namespace {

// A converter of one entry record, as the table holds it.
template <typename Entry, auto Convert>
Result<OutboundOptions> converted(OutboundProxyProtocol entry) {
  // std::get throws if the entry holds another alternative, so the reader and converter on one
  // table line must agree on the entry type.
  auto options = Convert(std::get<Entry>(std::move(entry)));
  if (!options.ok()) return std::move(options).error();
  return OutboundOptions(std::move(options).value());
}

// DIRECT and REJECT entries carry their name only.
template <typename Entry, typename Options>
Result<OutboundOptions> named(OutboundProxyProtocol entry) {
  return OutboundOptions(Options{std::move(std::get<Entry>(entry).name)});
}

// The descriptors keep spans over these arrays and no copy, so the arrays need static storage.
constexpr std::string_view kTlsPem[] = {"tls-cert", "tls-key"};
constexpr std::string_view kSshPem[] = {"private-key"};

using namespace entry_readers;

// One line per protocol, in variant order.
const std::array<ProtocolDescriptor, 14> kProtocols = {{
    {"direct", "Direct", &read_direct, &named<OutboundDirect, DirectOutboundOptions>},
    {"reject", "Reject", &read_reject, &named<OutboundReject, RejectOutboundOptions>},
    {"ss", "Shadowsocks", &read_ss, &converted<OutboundShadowsocks, &shadowsocks_options_from_config>},
    {"socks5", "Socks5", &read_socks5, &converted<OutboundSocks5, &socks5_options_from_config>},
    {"http", "Http", &read_http, &converted<OutboundHttp, &http_options_from_config>},
    {"anytls", "AnyTLS", &read_anytls, &converted<OutboundAnytls, &anytls_options_from_config>, kTlsPem},
    {"trojan", "Trojan", &read_trojan, &converted<OutboundTrojan, &trojan_options_from_config>, kTlsPem},
    {"vmess", "VMess", &read_vmess, &converted<OutboundVmess, &vmess_options_from_config>, kTlsPem},
    {"vless", "VLESS", &read_vless, &converted<OutboundVless, &vless_options_from_config>, kTlsPem},
    {"wireguard", "WireGuard", &read_wireguard, &converted<OutboundWireguard, &wireguard_options_from_config>},
    {"tuic", "TUIC", &read_tuic, &converted<OutboundTuic, &tuic_options_from_config>, kTlsPem},
    {"hysteria2", "Hysteria2", &read_hysteria2, &converted<OutboundHysteria2, &hysteria2_options_from_config>,
     kTlsPem, /*ca_path_refused=*/true},
    {"ssh", "SSH", &read_ssh, &converted<OutboundSsh, &ssh_options_from_config>, kSshPem},
    {"shadowquic", "ShadowQuic", &read_shadowquic, &converted<OutboundShadowQuic, &shadowquic_options_from_config>},
}};
// protocol_of indexes the table by variant index, so a missing line would shift or overrun the
// lookup. This compares sizes and cannot notice two lines that are swapped.
static_assert(kProtocols.size() == std::variant_size_v<OutboundProxyProtocol>,
              "one table line per OutboundProxyProtocol alternative");
static_assert(std::variant_size_v<OutboundOptions> == std::variant_size_v<OutboundProxyProtocol>,
              "one options alternative per protocol");

// Defined after kProtocols because the lambda reads it during initialization.
const std::array<std::string_view, kProtocols.size()> kTypes = [] {
  std::array<std::string_view, kProtocols.size()> types{};
  for (size_t i = 0; i < kProtocols.size(); ++i) types[i] = kProtocols[i].type;
  return types;
}();

}  // namespace

std::span<const ProtocolDescriptor> proxy_protocols() { return kProtocols; }

std::span<const std::string_view> proxy_protocol_types() { return kTypes; }

// The match is exact and case-sensitive: "trojan" is found, "Trojan" is not. The pointer refers to
// the static table, so callers neither free it nor lose it.
const ProtocolDescriptor* find_proxy_protocol(std::string_view type) {
  for (const auto& p : kProtocols) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

// The entry's variant index is the row number, so index 0 must be the "direct" line.
const ProtocolDescriptor& protocol_of(const OutboundProxyProtocol& entry) { return kProtocols[entry.index()]; }

}  // namespace skarn::config::proxy
