/*
 * Adapts a parsed profile so it can run inside a host app that supplies the packets. Validation
 * fills in default geodata names, refuses paths that lead outside the app's directory, gives
 * downloaded and inline providers fixed file paths, and checks that proxy certificates and keys
 * are inline. Reshaping prepares DNS, builds the tun settings, removes listeners and controllers,
 * and then adds the optional loopback listeners. Both edit the config in place, and changes made
 * before a validation error remain.
 */
#include "skarn-ffi/embedded_profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "skarn-lib/config/proxy/protocol_registry.h"

namespace skarn::ffi {

namespace {

// Compares without whitespace or case, so "( geoip , CN)" contains "(GEOIP,". The needle must
// already be upper case and free of spaces. The unsigned char matters because isspace and toupper
// are undefined for negative values.
bool mentions(const std::string& text, std::string_view needle) {
  std::string squashed;
  for (unsigned char c : text) {
    if (std::isspace(c)) continue;
    squashed.push_back(static_cast<char>(std::toupper(c)));
  }
  return squashed.find(needle) != std::string::npos;
}

template <typename Kind>
bool uses_rule(const config::InternalConfig& config, std::string_view inside) {
  for (const auto& rule : config.rules) {
    if (std::holds_alternative<Kind>(rule.body)) return true;
    // A logical rule keeps its operands as text, so a nested rule can only be found by searching
    // the expression.
    if (const auto* logical = std::get_if<config::rule::Logical>(&rule.body)) {
      if (mentions(logical->expression, inside)) return true;
    }
  }
  return false;
}

// Relative, non-empty, no root and no "..".
bool stays_inside(const std::string& path) {
  // Works on the text alone and does not touch the disk. "a/b.dat" passes, while "a/../b.dat" is
  // refused even though it would resolve to a path inside.
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : std::filesystem::path(path)) {
    if (part == ".." || part.has_root_directory() || part.has_root_name()) return false;
  }
  return true;
}

bool inline_pem(const config::yaml::Node* value) {
  // An absent or null key is fine, as there is nothing to load.
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  const std::string& text = value->text();
  size_t start = text.find_first_not_of(" \t\r\n");
  // The npos test must come first: compare throws when its start lies past the end, as it would
  // for blank text.
  return start != std::string::npos && text.compare(start, 10, "-----BEGIN") == 0;
}

Result<void> check_proxy(const config::ProxyEntry& entry) {
  const auto& raw = entry.raw;
  if (!raw.is_mapping()) return {};
  const auto* protocol = config::proxy::find_proxy_protocol(entry.type);
  // An entry that is no mapping, or whose type is not in the registry, is not judged here.
  if (!protocol) return {};
  if (protocol->ca_path_refused) {
    const auto* ca = raw.find("ca");
    if (ca && !ca->is_null())
      return SkarnError::other(fmt::format("{} ca file paths are unavailable; use ca-str", protocol->label));
  }
  for (std::string_view key : protocol->inline_pem_keys) {
    if (!inline_pem(raw.find(key)))
      return SkarnError::other(fmt::format("{} {} must be inline PEM", protocol->label, key));
  }
  return {};
}

}  // namespace

// 64-bit FNV-1a: XOR the byte, then multiply, wrapping modulo 2^64. The unsigned char keeps bytes
// above 127 from being sign-extended into the hash. Padding to 16 digits gives names of one
// length, and any provider name becomes a plain file name.
std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", hash);
}

Result<void> validate_embedded_profile(config::InternalConfig& config, bool transparent_flows) {
  auto& g = config.general;
  // The defaults are set before the path loop, so they pass through the same check as the
  // profile's own paths.
  if (!g.mmdb && uses_rule<config::rule::GeoIp>(config, "(GEOIP,")) g.mmdb = "Country.mmdb";
  if (!g.geosite && uses_rule<config::rule::GeoSite>(config, "(GEOSITE,")) g.geosite = "GeoSite.dat";
  for (const auto* path : {&g.mmdb, &g.asn_mmdb, &g.geosite}) {
    if (*path && !stays_inside(**path)) {
      return SkarnError::other("geodata paths must stay inside the app container");
    }
  }
  for (auto& [name, def] : config.proxy_providers) {
    if (auto* file = std::get_if<config::OutboundFileProvider>(&def)) {
      if (!transparent_flows || !stays_inside(file->path)) {
        return SkarnError::other("file-backed proxy providers are unavailable in embedded mode");
      }
    } else {
      // Replaces any path the profile gave. The same provider name leads to the same file on each
      // run, so changing the hash would orphan existing files.
      std::get<config::OutboundHttpProvider>(def).path = fmt::format("Providers/Proxy/{}.yaml", fnv1a_hex(name));
    }
  }
  for (auto& [name, def] : config.rule_providers) {
    if (auto* file = std::get_if<config::FileRuleProviderDef>(&def)) {
      if (!transparent_flows || !stays_inside(file->path)) {
        return SkarnError::other("file-backed rule providers are unavailable in embedded mode");
      }
    } else if (auto* http = std::get_if<config::HttpRuleProviderDef>(&def)) {
      http->path = fmt::format("Providers/Rule/{}.yaml", fnv1a_hex(name));
    } else {
      std::get<config::InlineRuleProviderDef>(def).path =
          fmt::format("Providers/InlineRule/{}.yaml", fnv1a_hex(name));
    }
  }
  for (const auto& [name, entry] : config.proxies) {
    auto checked = check_proxy(entry);
    if (!checked) return checked;
  }
  return {};
}

// Clears the whole listener list, so listeners that should survive must be added after this call.
void strip_for_embedding(config::InternalConfig& config) {
  config.listeners.clear();
  config.inbound_providers = {};
  config.dns.listen = {};
  auto& g = config.general;
  g.external_controller.reset();
  g.external_controller_ipc.reset();
  g.external_ui.reset();
  g.external_ui_url.reset();
  g.secret.reset();
  g.cors_allow_origins.reset();
  g.log_level = config::LogLevel::Off;
  config.profile.store_selected = false;
  config.profile.store_fake_ip = false;
  config.dns.store_fake_ip = false;
  config.dns.store_smart_stats = false;
}

void fill_proxy_server_nameservers(config::DnsConfig& dns) {
  // A list the profile set itself is kept, even an empty one.
  if (dns.enable && !dns.proxy_server_nameserver && !dns.fallback.empty()) {
    dns.proxy_server_nameserver = dns.fallback;
  }
}

void reshape_for_packet_flow(config::InternalConfig& config, const EmbeddedReshape& reshape) {
  auto& dns = config.dns;
  // The tun below captures DNS queries, so a profile with DNS off still needs a resolver; it gets
  // a plain one that uses the default nameservers.
  if (!dns.enable) {
    dns.enable = true;
    dns.enhanced_mode = config::DnsMode::Normal;
    dns.respect_rules = false;
    dns.nameserver = dns.default_nameserver;
  }
  if (reshape.dns_policy) {
    const auto& p = *reshape.dns_policy;
    // A negative field keeps the profile's value. For the two switches 1 means on and any other
    // non-negative number off; the mode is cast directly, so its numbers must match DnsMode.
    if (p.resolution_mode >= 0) dns.enhanced_mode = static_cast<config::DnsMode>(p.resolution_mode);
    if (p.ipv6 >= 0) dns.ipv6 = p.ipv6 == 1;
    if (p.respect_rules >= 0) dns.respect_rules = p.respect_rules == 1;
  }
  // Runs after DNS may have been switched on above, because it skips a disabled config.
  fill_proxy_server_nameservers(dns);
  // The device's own address and its DNS server's sit in the default
  // fake-IP range: a name given one of them would connect to the tunnel.
  dns.fake_ip_reserved = {boost::asio::ip::make_address_v4(config::kPacketFlowAddress),
                          boost::asio::ip::make_address_v4(config::kPacketFlowDnsAddress)};

  config::TunOptions tun;
  // Settings not overwritten below carry over from the profile's own tun section, if it has one.
  if (auto* t = std::get_if<config::TunOptions>(&config.tun)) tun = *t;
  tun.enable = true;
  tun.device_id = "packet-flow://corvane";
  // Narrowed to 16 bits, so only values up to 65535 arrive unchanged.
  tun.mtu = static_cast<std::uint16_t>(reshape.mtu);
  tun.routes.clear();
  tun.route_all = false;
  tun.dns_hijack = true;
  config.tun = std::move(tun);

  // Must come before the local listeners are added, or it would remove them.
  strip_for_embedding(config);
  auto& g = config.general;

  if (reshape.local_proxy) {
    auto local = [](std::string name, std::uint16_t port, config::InboundOpts::Kind kind) {
      config::InboundOpts o;
      o.common.name = std::move(name);
      o.common.listen = config::BindAddress{config::BindAddress::Family::V4, {127, 0, 0, 1}};
      o.common.port = port;
      o.common.allow_lan = false;
      o.kind = std::move(kind);
      return o;
    };
    config.listeners.push_back(local("VESK-MIXED-IN", reshape.local_proxy->mixed_port, config::inbound::Mixed{true}));
    config.listeners.push_back(local("VESK-SOCKS-IN", reshape.local_proxy->socks_port, config::inbound::Socks{true}));
  }
  // Values above 2 keep the profile's own mode.
  if (reshape.internal_mode <= 2) g.mode = static_cast<config::RunMode>(reshape.internal_mode);
}

}  // namespace skarn::ffi
