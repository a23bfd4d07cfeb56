/*
 * Turns a parsed YAML document into a typed Config in two passes over the same tree. The first
 * pass is a declarative record read: each key is bound to a Config field and a reader, and large
 * sections are merely checked for their kind and remembered by address. The second pass moves
 * those remembered sections out of the tree into the Config. The order matters, because the
 * addresses are valid just as long as the tree stays in place and unchanged between the passes.
 */
#include "skarn-lib/config/config_reader.h"

#include <array>
#include <utility>

#include "skarn-lib/config/bind_address.h"
#include "skarn-lib/config/experimental.h"
#include "skarn-lib/config/profile.h"
#include "skarn-lib/config/str_or_num.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config {

namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::OnNull;
using yaml::Path;

// The names stand in pairs of spellings, so halving the index gives the mode: "rule" is index 3,
// and 3 / 2 = 1. This relies on the RunMode values being numbered from 0 in the order of the
// pairs.
Result<RunMode> read_mode(const Node& node, const Path& path) {
  static constexpr std::array<std::string_view, 6> kNames = {"Global", "global", "Rule",
                                                             "rule",   "Direct", "direct"};
  SKARN_TRY(size_t i, yaml::read_variant(node, path, kNames, "enum RunMode"));
  return static_cast<RunMode>(i / 2);
}

// The two arrays run in parallel, and the index of the matched name selects the level. Two levels
// have a second spelling: "warning" (index 4) gives Warn like "warn", and "silent" (index 7) gives
// Off like "off". A new name needs an entry at the same position in both arrays.
Result<LogLevel> read_log_level(const Node& node, const Path& path) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "trace", "debug", "info", "warn", "warning", "error", "off", "silent"};
  static constexpr std::array<LogLevel, 8> kLevels = {
      LogLevel::Trace, LogLevel::Debug, LogLevel::Info,  LogLevel::Warn,
      LogLevel::Warn,  LogLevel::Error, LogLevel::Off, LogLevel::Off};
  SKARN_TRY(size_t i, yaml::read_variant(node, path, kNames, "enum LogLevel"));
  return kLevels[i];
}

// A section kept as its subtree: checked for its kind here, moved out of the
// document once the whole record has read.
struct RawSection {
  std::string_view key;
  NodeKind kind;
  std::string_view expecting;
  // Where the subtree ends up; it stays empty when the section is absent.
  std::optional<Node>* out;
  // Address of the accepted value inside the document, null until the section has been seen and
  // passed its kind check. It does not own the node.
  const Node* found = nullptr;
};

}  // namespace

Result<Config> read_config(yaml::Node&& document) {
  Node root = std::move(document);
  // Peels nested tags one at a time. The inner value goes through a local because it lives inside
  // root, which the assignment overwrites.
  while (root.is_tagged()) {
    Node inner = std::move(root.tagged_value());
    root = std::move(inner);
  }

  Config c;
  std::optional<Node> dns;
  std::array<RawSection, 8> raw = {{
      {"dns", NodeKind::Mapping, "struct DNS", &dns},
      {"proxies", NodeKind::Sequence, "a sequence", &c.proxies},
      {"proxy-groups", NodeKind::Sequence, "a sequence", &c.proxy_groups},
      {"proxy-providers", NodeKind::Mapping, "a map", &c.proxy_providers},
      {"rule-providers", NodeKind::Mapping, "a map", &c.rule_providers},
      {"tun", NodeKind::Mapping, "struct TunConfig", &c.tun},
      {"listeners", NodeKind::Sequence, "a sequence", &c.listeners},
      {"inbound-providers", NodeKind::Mapping, "a map", &c.inbound_providers},
  }};
  // Builds the reader callback for one section. It holds a reference to the RawSection, so the
  // array must outlive the read below.
  auto section = [](RawSection& s) {
    return [&s](const Node& value, const Path& path) -> Result<void> {
      // The DNS section is read through a tag it carries (its reader does
      // the same for every value inside).
      const Node& checked = s.key == "dns" ? value.untagged() : value;
      // A null behind a tag leaves found unset, so the section counts as absent and the default
      // DNS settings stay.
      if (s.key == "dns" && checked.is_null()) return ok();
      if (checked.kind() != s.kind) return yaml::invalid_type(path, value, s.expecting);
      s.found = &value;
      return ok();
    };
  };
  auto port = &deserialize_port;

  yaml::RecordReader reader("struct Config");
  reader.with_default("port", c.port, port)
      .also("http_port")
      .with_default("socks-port", c.socks_port, port)
      .with_default("redir-port", c.redir_port, port)
      .with_default("tproxy-port", c.tproxy_port, port)
      .with_default("mixed-port", c.mixed_port, port)
      .with_default("authentication", c.authentication, &yaml::read_string_list, OnNull::KeepDefault)
      .optional("allow-lan", c.allow_lan)
      .with_default("bind-address", c.bind_address, &read_bind_address)
      .with_default("mode", c.mode, &read_mode)
      .with_default("log-level", c.log_level, &read_log_level)
      .field("dns", section(raw[0]), false, OnNull::Absent)
      .with_default("profile", c.profile, &read_profile)
      .field("proxies", section(raw[1]), false, OnNull::Absent)
      .field("proxy-groups", section(raw[2]), false, OnNull::Absent)
      .optional("rules", c.rules)
      .with_default("hosts", c.hosts, &yaml::read_value<yaml::OrderedMap<std::string>>,
                    OnNull::KeepDefault)
      .optional("mmdb", c.mmdb)
      .optional("mmdb-download-url", c.mmdb_download_url)
      .optional("asn-mmdb", c.asn_mmdb)
      .optional("asn-mmdb-download-url", c.asn_mmdb_download_url)
      .optional("geosite", c.geosite)
      .optional("geosite-download-url", c.geosite_download_url)
      .with_default("ipv6", c.ipv6)
      .optional("external-controller", c.external_controller)
      .optional("external-controller-ipc", c.external_controller_ipc)
      .also("external-controller-unix")
      .optional("external-ui", c.external_ui)
      .optional("external-ui-url", c.external_ui_url)
      .optional("secret", c.secret)
      .optional("cors-allow-origins", c.cors_allow_origins)
      .optional("interface", c.interface)
      .optional("routing-mark", c.routing_mark)
      .field("proxy-providers", section(raw[3]), false, OnNull::Absent)
      .field("rule-providers", section(raw[4]), false, OnNull::Absent)
      .optional("experimental", c.experimental, &read_experimental)
      .field("tun", section(raw[5]), false, OnNull::Absent)
      .field("listeners", section(raw[6]), false, OnNull::Absent)
      .field("inbound-providers", section(raw[7]), false, OnNull::Absent);
  // An error returns here, before anything has been moved out of the tree.
  SKARN_TRY_VOID(reader.read(root, Path(), yaml::NullRecord::Empty));

  // The sections point into `root`; move them out rather than copy them, a
  // profile's proxies and rules are most of its size.
  if (root.is_mapping()) {
    for (auto& entry : root.entries()) {
      for (auto& s : raw) {
        // Matches by address rather than by key, so exactly the value that was checked is moved.
        // Moving a value leaves its entry in place, which keeps the other remembered addresses
        // valid.
        if (s.found == &entry.value) *s.out = std::move(entry.value);
      }
    }
  }
  // Assigned when present only, so that a missing section keeps the default in Config.
  if (dns) c.dns = std::move(*dns);
  return c;
}

}  // namespace skarn::config
