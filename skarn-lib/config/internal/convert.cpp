#include "skarn-lib/config/internal/convert.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <unordered_set>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/parallel_indexed.h"
#include "skarn-lib/config/internal/runtime_path.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"
#include "skarn-lib/config/proxy/protocol_registry.h"
#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"
#include "skarn-lib/common/overloaded.h"

namespace skarn::config {

namespace {

constexpr std::string_view kLogTarget = "skarn::config";

// The sections the top-level reader kept as subtrees, read into records.
struct Sections {
  DnsSection dns;
  std::vector<std::pair<std::string, ProxyEntry>> proxies;
  std::vector<OutboundGroupProtocol> groups;
  yaml::OrderedMap<OutboundProxyProviderDef> proxy_providers;
  yaml::OrderedMap<RuleProviderDef> rule_providers;
  std::optional<TunConfig> tun;
  std::vector<InboundOpts> listeners;
  yaml::OrderedMap<InboundProviderDef> inbound_providers;
};

SkarnError as_read_error(const SkarnError& error) {
  return SkarnError::invalid_config(fmt::format("could not parse config content: {}", error.text()));
}

Result<void> proxy_entry_reads(const yaml::Node& node, const yaml::Path& path) {
  auto entry = proxy::read_proxy_entry(node, path);
  if (!entry.ok()) return std::move(entry).error();
  return {};
}

// Runs `read(i)` for every index of a list of `count` entries, in chunks on
// a few threads when the list is long, and returns the error of the first
// entry in list order that failed: the error a reading in order would meet.
// Every `read` must be independent of the others and log nothing, so that
// neither the result nor the log depends on the threads.
template <typename Read>
Result<void> read_each(size_t count, size_t min_chunk, const Read& read) {
  size_t workers = utils::parallel_workers();
  size_t chunks = utils::chunk_count(count, workers, min_chunk);
  std::vector<std::optional<SkarnError>> errors(chunks);
  std::atomic<size_t> first_failed_chunk{chunks};
  utils::run_indexed(chunks, workers, [&](size_t c) {
    // A chunk after one that failed has nothing to tell.
    if (c > first_failed_chunk.load(std::memory_order_relaxed)) return;
    auto [begin, end] = utils::chunk_range(count, chunks, c);
    for (size_t i = begin; i < end; ++i) {
      auto status = read(i);
      if (status.ok()) continue;
      errors[c] = std::move(status).error();
      size_t seen = first_failed_chunk.load();
      while (c < seen && !first_failed_chunk.compare_exchange_weak(seen, c)) {
      }
      return;
    }
  });
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  return {};
}

// Rules cost most of a large profile's conversion (each regex rule compiles
// its pattern) and each line stands alone.
Result<std::vector<ParsedRule>> parse_rules(const std::vector<std::string>& lines) {
  std::vector<ParsedRule> rules(lines.size());
  SKARN_TRY_VOID(read_each(lines.size(), 2048, [&](size_t i) -> Result<void> {
    auto rule = parse_rule_line(lines[i]);
    if (!rule.ok()) {
      // The parser's own errors are configuration errors already: one prefix.
      if (rule.error().kind() == SkarnError::Kind::InvalidConfig) return std::move(rule).error();
      return SkarnError::invalid_config(rule.error().display());
    }
    rules[i] = std::move(rule).value();
    return {};
  }));
  return rules;
}

// What the configuration keeps of a proxy entry: its kind, its name and the
// subtree, moved into the entry as it is.
Result<std::pair<std::string, ProxyEntry>> read_proxy_entry(yaml::Node&& node, const yaml::Path& path) {
  if (!node.is_mapping())
    return yaml::invalid_type(path, node, "internally tagged enum OutboundProxyProtocol");
  SKARN_TRY(size_t kind, yaml::read_tag_field(node, path, "type", proxy::proxy_protocol_types()));
  std::string name;
  SKARN_TRY_VOID(yaml::RecordReader("struct OutboundProxyProtocol").required("name", name).read(node, path));
  // The whole entry is read by its kind's reader here, so that a faulty field
  // fails the profile like any other reading error; the converters later
  // work from the kept subtree.
  SKARN_TRY_VOID(proxy_entry_reads(node, path));
  ProxyEntry entry;
  entry.type = std::string(proxy::proxy_protocol_types()[kind]);
  entry.raw = std::move(node);
  return std::pair<std::string, ProxyEntry>(std::move(name), std::move(entry));
}

Result<std::vector<std::pair<std::string, ProxyEntry>>> read_proxies(std::optional<yaml::Node>& node,
                                                                     const yaml::Path& path) {
  std::vector<std::pair<std::string, ProxyEntry>> out;
  if (!node || node->is_null()) return out;
  if (!node->is_sequence()) return yaml::invalid_type(path, *node, "a sequence");
  // Each entry is read in full by its kind's reader, a tenth of a large
  // profile's conversion: on a few threads.
  auto& items = node->items();
  out.resize(items.size());
  SKARN_TRY_VOID(read_each(items.size(), 512, [&](size_t i) -> Result<void> {
    SKARN_TRY(out[i], read_proxy_entry(std::move(items[i]), path.index(i)));
    return {};
  }));
  return out;
}

template <typename T>
Result<yaml::OrderedMap<T>> read_optional_map(const std::optional<yaml::Node>& node,
                                              const yaml::Path& path, const yaml::ValueReader<T>& read) {
  if (!node || node->is_null()) return yaml::OrderedMap<T>();
  return yaml::read_map<T>(*node, path, read);
}

template <typename T>
Result<std::vector<T>> read_optional_list(const std::optional<yaml::Node>& node,
                                          const yaml::Path& path, const yaml::ValueReader<T>& read) {
  if (!node || node->is_null()) return std::vector<T>();
  return yaml::read_list<T>(*node, path, read);
}

Result<Sections> read_sections(Config& config) {
  yaml::Path root;
  Sections s;
  SKARN_TRY(s.dns, read_dns_section(config.dns, root.key("dns")));
  SKARN_TRY(s.proxies, read_proxies(config.proxies, root.key("proxies")));
  SKARN_TRY(s.groups, read_optional_list<OutboundGroupProtocol>(config.proxy_groups,
                                                                root.key("proxy-groups"), &read_proxy_group));
  SKARN_TRY(s.proxy_providers, read_optional_map<OutboundProxyProviderDef>(
                                   config.proxy_providers, root.key("proxy-providers"), &read_proxy_provider));
  SKARN_TRY(s.rule_providers, read_optional_map<RuleProviderDef>(config.rule_providers,
                                                                 root.key("rule-providers"), &read_rule_provider));
  if (config.tun && !config.tun->is_null()) {
    SKARN_TRY(s.tun, read_tun_config(*config.tun, root.key("tun")));
  }
  SKARN_TRY(s.listeners, read_optional_list<InboundOpts>(config.listeners, root.key("listeners"),
                                                         &read_inbound_opts));
  SKARN_TRY(s.inbound_providers, read_optional_map<InboundProviderDef>(
                                     config.inbound_providers, root.key("inbound-providers"),
                                     &read_inbound_provider));
  return s;
}

bool is_loopback(const BindAddress& addr) {
  if (addr.is_v4()) return addr.bytes[0] == 127;
  static const std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return addr.bytes == kV6Loopback;
}

Result<std::string> checked_provider_path(std::string_view section, std::string_view name,
                                          std::string_view path) {
  return checked_runtime_path(fmt::format("{}.{}.path", section, name), path);
}

// Every field of a listener entry, for finding equal entries in one pass
// (a profile may carry many). Never logged: it holds the passwords.
std::string listener_key(const InboundOpts& l) {
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", l.kind.index(), l.common.name,
                                l.common.listen.to_string(), l.common.allow_lan, l.common.port,
                                l.common.fw_mark ? std::to_string(*l.common.fw_mark) : "-");
  auto add = [&key](std::string_view part) {
    key += '\x1f';
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  auto add_opt = [&](const std::optional<std::string>& v) { v ? add(*v) : add("\x1e"); };
  auto add_users = [&](const std::vector<InboundUser>& users) {
    add(std::to_string(users.size()));
    for (const auto& u : users) {
      add(u.name);
      add(u.password);
    }
  };
  std::visit(Overloaded{
                 [](const inbound::Http&) {},
                 [&](const inbound::Socks& k) { add(k.udp ? "1" : "0"); },
                 [&](const inbound::Mixed& k) { add(k.udp ? "1" : "0"); },
                 [&](const inbound::Tunnel& k) {
                   add(std::to_string(k.network.size()));
                   for (const auto& n : k.network) add(n);
                   add(k.target);
                 },
                 [&](const inbound::Shadowsocks& k) {
                   add(k.cipher);
                   add(k.password);
                   add(k.udp ? "1" : "0");
                   add_users(k.users);
                 },
                 [&](const inbound::AnyTls& k) {
                   add(k.password);
                   add_opt(k.certificate);
                   add_opt(k.private_key);
                   add_users(k.users);
                   add_opt(k.fallback);
                 },
                 [&](const inbound::Hysteria2& k) {
                   add(k.password);
                   add_opt(k.certificate);
                   add_opt(k.private_key);
                   add_users(k.users);
                 },
             },
             l.kind);
  return key;
}

// The listener set: entries equal in every field are kept once.
class ListenerSet {
 public:
  explicit ListenerSet(std::vector<InboundOpts>& out) : out_(out) {}
  // True when added; false when an equal entry is already there.
  bool add(InboundOpts entry) {
    if (!keys_.insert(listener_key(entry)).second) return false;
    out_.push_back(std::move(entry));
    return true;
  }

 private:
  std::vector<InboundOpts>& out_;
  std::unordered_set<std::string> keys_;
};

InboundOpts port_listener(std::string name, InboundOpts::Kind kind, uint16_t port, const Config& config,
                          const BindAddress& bind) {
  InboundOpts opts;
  opts.common.name = std::move(name);
  opts.common.listen = bind;
  opts.common.allow_lan = config.allow_lan.value_or(false);
  opts.common.port = port;
  opts.common.fw_mark = config.routing_mark;
  opts.kind = std::move(kind);
  return opts;
}

const std::vector<InboundUser>* anytls_users(const InboundOpts& opts) {
  if (auto* anytls = std::get_if<inbound::AnyTls>(&opts.kind)) return &anytls->users;
  return nullptr;
}

}  // namespace

Result<InternalConfig> convert_raw_config(Config config, const InterfaceLookup& interfaces) {
  auto read = read_sections(config);
  if (!read.ok()) return as_read_error(read.error());
  Sections sections = std::move(read).value();
  InternalConfig out;

  // 1. A LAN listener bound to loopback accepts nothing from the LAN.
  if (config.allow_lan.value_or(false) && is_loopback(config.bind_address)) {
    log::warn(kLogTarget,
              "allow-lan is set to true, but bind-address is set to localhost. This will not allow any "
              "connections from the local network.");
  }

  // 2. Defaults between keys.
  if (sections.tun && !sections.tun->so_mark) sections.tun->so_mark = config.routing_mark;
  BindAddress bind = config.bind_address;
  if (bind == BindAddress::v4_any() && config.ipv6) bind = BindAddress::v6_any();

  // 3. General settings.
  auto& g = out.general;
  g.bind_address = bind;
  g.ipv6 = config.ipv6;
  g.mode = config.mode;
  g.log_level = config.log_level;
  if (config.interface) {
    if (auto ip = parse_ip_addr(*config.interface))
      g.interface = InterfaceSetting(*ip);
    else
      g.interface = InterfaceSetting(*config.interface);
  }
  g.routing_mark = config.routing_mark;
  g.authentication = config.authentication;
  g.external_controller = config.external_controller;
  g.external_controller_ipc = config.external_controller_ipc;
  g.external_ui = config.external_ui;
  g.external_ui_url = config.external_ui_url;
  g.secret = config.secret;
  g.cors_allow_origins = config.cors_allow_origins;
  g.mmdb = config.mmdb;
  g.mmdb_download_url = config.mmdb_download_url;
  g.asn_mmdb = config.asn_mmdb;
  g.asn_mmdb_download_url = config.asn_mmdb_download_url;
  g.geosite = config.geosite;
  g.geosite_download_url = config.geosite_download_url;
  out.profile = config.profile;
  out.experimental = config.experimental;

  // 4. DNS.
  DnsInputs dns_inputs{config.ipv6, config.routing_mark, config.profile, &config.hosts};
  SKARN_TRY(out.dns, convert_dns(sections.dns, dns_inputs, interfaces));

  // 5. Tun: a fault is kept for start-up to report.
  if (sections.tun) {
    auto tun = convert_tun(*sections.tun);
    if (tun.ok())
      out.tun = std::move(tun).value();
    else
      out.tun = std::move(tun).error();
  }

  // 6. Rules.
  if (config.rules) {
    SKARN_TRY(out.rules, parse_rules(*config.rules));
  }

  // 7. Rule providers, named by their keys, with default paths.
  for (auto& [name, def] : sections.rule_providers) {
    const auto& key = name;  // clang 14 cannot capture a structured binding
    std::visit([&key](auto& d) { d.name = key; }, def);
    apply_default_rule_provider_path(def);
    std::string* path = std::visit(
        [](auto& d) -> std::string* {
          if constexpr (std::is_same_v<std::decay_t<decltype(d.path)>, std::string>)
            return &d.path;
          else
            return &*d.path;
        },
        def);
    SKARN_TRY(*path, checked_provider_path("rule-providers", name, *path));
    out.rule_providers.insert(name, std::move(def));
  }

  // 8. Users: cut at the first colon.
  for (const auto& text : config.authentication) {
    auto colon = text.find(':');
    if (colon == std::string::npos)
      out.users.push_back({text, ""});
    else
      out.users.push_back({text.substr(0, colon), text.substr(colon + 1)});
  }

  // 9. Outbounds.
  out.proxies.reserve(sections.proxies.size() + 2);
  out.outbound_names.reserve(sections.proxies.size() + sections.groups.size() + 2);
  out.proxies.insert("DIRECT", ProxyEntry{ProxyEntry::Builtin::Direct, "direct", {}});
  out.proxies.insert("REJECT", ProxyEntry{ProxyEntry::Builtin::Reject, "reject", {}});
  out.outbound_names = {"DIRECT", "REJECT"};
  for (auto& [name, entry] : sections.proxies) {
    if (out.proxies.contains(name))
      return SkarnError::invalid_config(fmt::format("duplicated proxy name: {}", name));
    out.outbound_names.push_back(name);
    out.proxies.insert(name, std::move(entry));
  }
  for (auto& group : sections.groups) {
    std::string name = group.name();
    if (out.groups.contains(name))
      return SkarnError::invalid_config(fmt::format("duplicated proxy group name: {}", name));
    out.outbound_names.push_back(name);
    out.groups.insert(std::move(name), std::move(group));
  }

  // 10. Proxy providers.
  for (auto& [name, def] : sections.proxy_providers) {
    const auto& key = name;  // clang 14 cannot capture a structured binding
    std::visit([&key](auto& d) { d.name = key; }, def);
    std::string& path = std::visit([](auto& d) -> std::string& { return d.path; }, def);
    SKARN_TRY(path, checked_provider_path("proxy-providers", name, path));
    out.proxy_providers.insert(name, std::move(def));
  }

  // 11. Listeners of the profile.
  ListenerSet listeners(out.listeners);
  for (auto& entry : sections.listeners) {
    std::string debug = entry.debug();
    if (!listeners.add(std::move(entry))) log::warn(kLogTarget, "Duplicate inbound listener found: {}", debug);
  }

  // 12. Listeners of the port keys.
  if (config.port && !listeners.add(port_listener("HTTP-IN", inbound::Http{}, *config.port, config, bind)))
    log::warn(kLogTarget, "Duplicate HTTP inbound listener found: {}", *config.port);
  if (config.socks_port &&
      !listeners.add(port_listener("SOCKS-IN", inbound::Socks{true}, *config.socks_port, config, bind)))
    log::warn(kLogTarget, "Duplicate SOCKS inbound listener found: {}", *config.socks_port);
  if (config.mixed_port &&
      !listeners.add(port_listener("MIXED-IN", inbound::Mixed{true}, *config.mixed_port, config, bind)))
    log::warn(kLogTarget, "Duplicate MIXED inbound listener found: {}", *config.mixed_port);

  // 13. Inbound providers, named by their keys.
  for (auto& [name, def] : sections.inbound_providers) {
    inbound_provider_name(def) = name;
    std::string& path = inbound_provider_path(def);
    SKARN_TRY(path, checked_provider_path("inbound-providers", name, path));
    out.inbound_providers.insert(name, std::move(def));
  }

  // 14. References.
  for (const auto& rule : out.rules) {
    if (!out.proxies.contains(rule.target) && !out.groups.contains(rule.target))
      return SkarnError::invalid_config(
          fmt::format("proxy `{}` referenced in a rule was not found", rule.target));
    if (auto* set = std::get_if<rule::RuleSet>(&rule.body)) {
      if (!out.rule_providers.contains(set->provider))
        return SkarnError::invalid_config(
            fmt::format("rule provider `{}` referenced in a rule was not found", set->provider));
    }
  }
  for (const auto& [name, group] : out.groups) {
    // A member naming nothing would stop the engine when it builds the
    // groups; `skarn check` and a profile import see it here.
    if (const auto& members = group.common().proxies) {
      for (const auto& member : *members) {
        if (!out.proxies.contains(member) && !out.groups.contains(member))
          return SkarnError::invalid_config(
              fmt::format("proxy `{}` referenced by group `{}` was not found", member, name));
      }
    }
    const auto& use = group.common().use;
    if (!use) continue;
    for (const auto& provider : *use) {
      if (!out.proxy_providers.contains(provider))
        return SkarnError::invalid_config(fmt::format(
            "proxy provider `{}` referenced by group `{}` was not found", provider, name));
    }
  }
  for (const auto& listener : out.listeners) {
    const auto* users = anytls_users(listener);
    if (!users) continue;
    std::unordered_set<std::string> passwords;
    for (const auto& user : *users) {
      if (!passwords.insert(user.password).second)
        return SkarnError::invalid_config(
            fmt::format("anytls inbound '{}': duplicate user password", listener.common.name));
    }
  }
  return out;
}

}  // namespace skarn::config
