/*
 * Renders a parsed Config as ordered JSON, with members in the order they are written here. Typed
 * fields are put directly, while sections kept as YAML subtrees go through a recursive node
 * conversion. Optional fields that are not set are left out; the others appear even when empty.
 * Known credentials are replaced by a mask on both routes: by key name inside subtrees, and
 * explicitly for users and the controller secret.
 */
#include "skarn-lib/config/config_json.h"

#include <cmath>

namespace skarn::config {

namespace {

using nlohmann::ordered_json;
using yaml::Node;
using yaml::NodeKind;

// Keys whose text values are credentials wherever they appear in a section
// still kept as a subtree (proxy passwords, VMess ids, WireGuard keys ...).
bool is_secret_key(std::string_view key) {
  // The match is exact and case-sensitive, so a new credential key must be added here in the
  // spelling the profile uses.
  static constexpr std::string_view kSecretKeys[] = {
      "password", "secret", "uuid", "private-key", "pre-shared-key", "psk", "token",
      "auth", "auth-str", "obfs-password", "passphrase"};
  for (auto k : kSecretKeys) {
    if (k == key) return true;
  }
  return false;
}

// JSON keys must be strings, so a key without text is named by its compact JSON: a sequence of 1
// and 2 becomes "[1,2]".
std::string key_text(const Node& key) {
  if (key.is_string() || !key.text().empty()) return key.text();
  return node_to_json(key).dump();
}

template <typename T>
void put(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

void put_node(ordered_json& out, const char* key, const std::optional<Node>& value) {
  if (value) out[key] = node_to_json(*value);
}

// "user:password" shows the user only.
std::string mask_user(const std::string& entry) {
  auto colon = entry.find(':');
  // With no colon there is no telling user from password, so the whole entry is masked. Otherwise
  // the first colon splits, and "bob:a:b" keeps only "bob:".
  if (colon == std::string::npos) return kMaskedSecret;
  return entry.substr(0, colon + 1) + kMaskedSecret;
}

}  // namespace

ordered_json node_to_json(const Node& node) {
  switch (node.kind()) {
    case NodeKind::Null: return nullptr;
    case NodeKind::Bool: return node.as_bool();
    case NodeKind::Int:
      // Non-negative values take the unsigned route, so one above the signed range, such as
      // 18446744073709551615, keeps its digits.
      if (node.is_negative()) return *node.as_i64();
      return *node.as_u64();
    case NodeKind::Float: {
      double v = node.as_double();
      // JSON has no NaN or infinity and the library would write null for them, so they become
      // strings in YAML's spelling.
      if (std::isnan(v)) return ".nan";
      if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
      return v;
    }
    case NodeKind::String: return node.text();
    case NodeKind::Sequence: {
      ordered_json out = ordered_json::array();
      for (const auto& item : node.items()) out.push_back(node_to_json(item));
      return out;
    }
    case NodeKind::Mapping: {
      ordered_json out = ordered_json::object();
      for (const auto& e : node.entries()) {
        // A null under a secret key stays null, which shows that no value was given. A mapping
        // there is converted as usual, and its own keys are tested in turn.
        bool masked = e.key.is_string() && is_secret_key(e.key.text()) && e.value.is_scalar() &&
                      !e.value.is_null();
        // Assignment by key means that two keys with the same text share one member, and the later
        // value wins.
        out[key_text(e.key)] = masked ? ordered_json(kMaskedSecret) : node_to_json(e.value);
      }
      return out;
    }
    case NodeKind::Tagged: {
      ordered_json out = ordered_json::object();
      // The tag is kept as the only key of a wrapping object: tag "x" on 5 gives {"!x": 5}.
      out["!" + node.tag()] = node_to_json(node.tagged_value());
      return out;
    }
  }
  return nullptr;
}

ordered_json config_to_json(const Config& c) {
  ordered_json out = ordered_json::object();
  put(out, "port", c.port);
  put(out, "socks-port", c.socks_port);
  put(out, "redir-port", c.redir_port);
  put(out, "tproxy-port", c.tproxy_port);
  put(out, "mixed-port", c.mixed_port);
  ordered_json users = ordered_json::array();
  for (const auto& user : c.authentication) users.push_back(mask_user(user));
  out["authentication"] = std::move(users);
  put(out, "allow-lan", c.allow_lan);
  out["bind-address"] = c.bind_address.to_string();
  out["mode"] = run_mode_name(c.mode);
  out["log-level"] = log_level_name(c.log_level);
  out["dns"] = node_to_json(c.dns);
  // The library makes an object, not an array, of a braced list whose elements are all pairs
  // starting with a string.
  out["profile"] = {{"store-selected", c.profile.store_selected},
                    {"store-fake-ip", c.profile.store_fake_ip},
                    {"store-smart-stats", c.profile.store_smart_stats}};
  put_node(out, "proxies", c.proxies);
  put_node(out, "proxy-groups", c.proxy_groups);
  put(out, "rules", c.rules);
  ordered_json hosts = ordered_json::object();
  for (const auto& [name, address] : c.hosts) hosts[name] = address;
  out["hosts"] = std::move(hosts);
  put(out, "mmdb", c.mmdb);
  put(out, "mmdb-download-url", c.mmdb_download_url);
  put(out, "asn-mmdb", c.asn_mmdb);
  put(out, "asn-mmdb-download-url", c.asn_mmdb_download_url);
  put(out, "geosite", c.geosite);
  put(out, "geosite-download-url", c.geosite_download_url);
  out["ipv6"] = c.ipv6;
  put(out, "external-controller", c.external_controller);
  put(out, "external-controller-ipc", c.external_controller_ipc);
  put(out, "external-ui", c.external_ui);
  put(out, "external-ui-url", c.external_ui_url);
  // The member's presence tells that a secret is set without showing it.
  if (c.secret) out["secret"] = kMaskedSecret;
  put(out, "cors-allow-origins", c.cors_allow_origins);
  put(out, "interface", c.interface);
  put(out, "routing-mark", c.routing_mark);
  put_node(out, "proxy-providers", c.proxy_providers);
  put_node(out, "rule-providers", c.rule_providers);
  if (c.experimental) {
    ordered_json e = ordered_json::object();
    put(e, "tcp-buffer-size", c.experimental->tcp_buffer_size);
    e["ignore-resolve-fail"] = c.experimental->ignore_resolve_fail;
    out["experimental"] = std::move(e);
  }
  put_node(out, "tun", c.tun);
  put_node(out, "listeners", c.listeners);
  put_node(out, "inbound-providers", c.inbound_providers);
  return out;
}

}  // namespace skarn::config
