/*
 * Reads the `tun` section in two passes. read_tun_config checks keys and types on the YAML node
 * and keeps the networks as text; convert_tun later parses those texts into the values of
 * TunOptions. A mistyped key therefore fails in the first pass with its path, a malformed network
 * in the second with a "parse tun ..." message.
 */
#include "skarn-lib/config/internal/tun.h"

#include <fmt/format.h>

#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config {

namespace {

using yaml::Node;
using yaml::OnNull;
using yaml::Path;
using yaml::RecordReader;

// A list that fails to read falls through to the same mismatch error as a number or a mapping, so
// the list's own error is dropped.
Result<std::variant<bool, std::vector<std::string>>> read_dns_hijack(const Node& node,
                                                                      const Path& path) {
  using Hijack = std::variant<bool, std::vector<std::string>>;
  if (node.is_bool()) return Hijack(node.as_bool());
  if (node.is_sequence()) {
    auto list = yaml::read_string_list(node, path);
    if (list.ok()) return Hijack(std::move(list).value());
  }
  return yaml::untagged_mismatch(path, node, "DnsHijack");
}

}  // namespace

Result<TunConfig> read_tun_config(const Node& node, const Path& path) {
  TunConfig tun;
  // `device`, `device-id` and `device-url` are one field. The record reader
  // knows one second spelling per field, so the three are checked here.
  if (node.is_mapping()) {
    // Scans before the typed read: `device` and `device-url` are registered as separate fields
    // below, so without this the later one would overwrite the earlier. `{device: a, device-url:
    // b}` fails at the second key, and the error names `device-id` whichever spellings were used.
    bool device_seen = false;
    for (const auto& entry : node.entries()) {
      if (!entry.key.is_string()) continue;
      const std::string& key = entry.key.text();
      if (key == "device" || key == "device-id" || key == "device-url") {
        if (device_seen) return yaml::duplicate_field(path, entry.key, "device-id");
        device_seen = true;
      }
    }
  }
  // Shared by both registrations below; it writes into `tun` by reference.
  auto device = [&tun](const Node& v, const Path& p) -> Result<void> {
    SKARN_TRY(tun.device_id, yaml::read_string(v, p));
    return ok();
  };
  SKARN_TRY_VOID(RecordReader("struct TunConfig")
                     .required("enable", tun.enable, &yaml::read_bool, OnNull::PassToReader)
                     .field("device-id", device)
                     .also("device")
                     .field("device-url", device)
                     .with_default("gateway", tun.gateway)
                     .optional("gateway-v6", tun.gateway_v6)
                     .optional("routes", tun.routes)
                     .with_default("route-all", tun.route_all)
                     .optional("mtu", tun.mtu)
                     .optional("so-mark", tun.so_mark)
                     .with_default("route-table", tun.route_table)
                     .with_default("dns-hijack", tun.dns_hijack, &read_dns_hijack)
                     .read(node, path));
  return tun;
}

// Stops at the first bad network, in the order routes, gateway, gateway_v6, and parses them even
// when `enable` is false.
Result<TunOptions> convert_tun(const TunConfig& tun) {
  TunOptions out;
  // Absent routes and an empty list both end as an empty vector.
  if (tun.routes) {
    for (const auto& text : *tun.routes) {
      auto net = parse_ip_net(text);
      if (!net.ok())
        return SkarnError::invalid_config(fmt::format("parse tun routes: {}", net.error().display()));
      out.routes.push_back(*net);
    }
  }
  auto gateway = parse_ipv4_net(tun.gateway);
  if (!gateway.ok())
    return SkarnError::invalid_config(fmt::format("parse tun gateway: {}", gateway.error().display()));
  out.gateway = *gateway;
  if (tun.gateway_v6) {
    auto v6 = parse_ipv6_net(*tun.gateway_v6);
    if (!v6.ok())
      return SkarnError::invalid_config(fmt::format("parse tun gateway_v6: {}", v6.error().display()));
    out.gateway_v6 = *v6;
  }
  out.enable = tun.enable;
  out.device_id = tun.device_id;
  out.route_all = tun.route_all;
  out.mtu = tun.mtu;
  out.so_mark = tun.so_mark;
  out.route_table = tun.route_table;
  // A list, even an empty one, becomes true; its texts are not carried over.
  out.dns_hijack = std::holds_alternative<bool>(tun.dns_hijack) ? std::get<bool>(tun.dns_hijack) : true;
  return out;
}

}  // namespace skarn::config
