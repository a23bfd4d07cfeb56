/*
 * Reads a profile's YAML into a summary of its proxies, groups, providers, rules and DNS settings,
 * and of the routing databases they call for. inspect() parses the text, expands merge keys, then
 * passes the top-level mapping to one reader per section; a section that is missing or of the
 * wrong shape reads as empty, not as an error. Only a text that does not parse, merge or form a
 * mapping fails. The database needs are worked out last, since they depend on the finished rule
 * list and the DNS reading.
 */
#include "kit/profiles/profile_configuration_inspector.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "kit/core/text.h"
#include "kit/profiles/rule_line.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"
#include "skarn-lib/config/proxy/protocol_registry.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"
#include "skarn-lib/config/yaml/path.h"

namespace kit {
namespace {

using skarn::config::yaml::Node;

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast keeps bytes above 127 from reaching toupper as negative values, which would be
  // undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == upper(prefix);
}

// A scalar's text as written; empty for collections and null.
std::string scalar_text(const Node* node) {
  if (!node) return {};
  const Node& n = node->untagged();
  if (!n.is_scalar() || n.is_null()) return {};
  return n.text();
}

// Gives null both for a missing key and for a value of another kind, so callers treat the two
// alike. The pointer is into root's tree and must not outlive it.
const Node* mapping_at(const Node& root, std::string_view key) {
  const Node* node = root.find(key);
  if (!node) return nullptr;
  const Node& n = node->untagged();
  return n.is_mapping() ? &n : nullptr;
}

const Node* sequence_at(const Node& root, std::string_view key) {
  const Node* node = root.find(key);
  if (!node) return nullptr;
  const Node& n = node->untagged();
  return n.is_sequence() ? &n : nullptr;
}

// Entries without text are dropped, so the result can be shorter than the list and its indexes
// need not match positions in the YAML.
std::vector<std::string> texts_at(const Node& root, std::string_view key) {
  std::vector<std::string> out;
  if (const Node* list = sequence_at(root, key)) {
    for (const Node& item : list->items()) {
      if (std::string text = scalar_text(&item); !text.empty()) out.push_back(std::move(text));
    }
  }
  return out;
}

// Only a YAML boolean counts: a number or a mapping gives the fallback, just as a missing key
// does.
bool flag_at(const Node& root, std::string_view key, bool fallback) {
  const Node* node = root.find(key);
  if (!node) return fallback;
  const Node& n = node->untagged();
  return n.is_bool() ? n.as_bool() : fallback;
}

std::vector<ProxyConfigurationSummary> read_proxies(const Node& root) {
  std::vector<ProxyConfigurationSummary> out;
  const Node* list = sequence_at(root, "proxies");
  if (!list) return out;
  namespace cfg = skarn::config::proxy;
  for (size_t i = 0; i < list->items().size(); ++i) {
    const Node& entry = list->items()[i].untagged();
    if (!entry.is_mapping()) continue;
    ProxyConfigurationSummary proxy;
    // Ids count the entries kept, while the path below uses the position in the YAML. If item 0 is
    // not a mapping, item 1 gets id 0 but is read under index 1.
    proxy.id = static_cast<std::int64_t>(out.size());
    proxy.name = scalar_text(entry.find("name"));
    proxy.type = scalar_text(entry.find("type"));
    const cfg::ProtocolDescriptor* protocol = cfg::find_proxy_protocol(proxy.type);
    if (!protocol) {
      proxy.coreStatus = ProxyCoreStatus::unsupported;
    } else {
      // The engine reads the entry, then converts it to its outbound; an
      // entry either step refuses is left out when the profile runs.
      auto read = cfg::read_proxy_entry(entry, skarn::config::yaml::Path().key("proxies").index(i));
      const bool runs = read.ok() && protocol->convert(std::move(read).value()).ok();
      proxy.coreStatus = runs ? ProxyCoreStatus::recognized : ProxyCoreStatus::pendingCoreCheck;
    }
    out.push_back(std::move(proxy));
  }
  return out;
}

std::vector<ProxyGroupConfigurationSummary> read_groups(const Node& root) {
  std::vector<ProxyGroupConfigurationSummary> out;
  const Node* list = sequence_at(root, "proxy-groups");
  if (!list) return out;
  for (const Node& item : list->items()) {
    const Node& entry = item.untagged();
    if (!entry.is_mapping()) continue;
    ProxyGroupConfigurationSummary group;
    group.id = static_cast<std::int64_t>(out.size());
    group.name = scalar_text(entry.find("name"));
    group.type = scalar_text(entry.find("type"));
    group.members = texts_at(entry, "proxies");
    group.providers = texts_at(entry, "use");
    group.memberCount = static_cast<std::int64_t>(group.members.size());
    out.push_back(std::move(group));
  }
  return out;
}

// Providers are keyed by name in a mapping, unlike proxies and groups, which are lists. One whose
// body is not a mapping is still listed, only without a type read from it. A rule provider of type
// http and behavior domain is labelled "http · domain".
std::vector<ProviderConfigurationSummary> read_providers(const Node& root, std::string_view key,
                                                         ProviderConfigurationSummary::Kind kind) {
  std::vector<ProviderConfigurationSummary> out;
  const Node* map = mapping_at(root, key);
  if (!map) return out;
  for (const auto& [name, value] : map->entries()) {
    ProviderConfigurationSummary provider;
    provider.id = static_cast<std::int64_t>(out.size());
    provider.name = scalar_text(&name);
    provider.kind = kind;
    const Node& body = value.untagged();
    if (body.is_mapping()) {
      provider.typeLabel = scalar_text(body.find("type"));
      std::string behavior = scalar_text(body.find("behavior"));
      if (kind == ProviderConfigurationSummary::Kind::rule && !behavior.empty()) {
        provider.typeLabel += " · " + behavior;
      }
    }
    out.push_back(std::move(provider));
  }
  return out;
}

// Turns one rule line into a summary entry, or adds nothing when a needed field is missing. The
// fields geoip, CN, DIRECT and no-resolve give kind GEOIP, payload CN, target DIRECT and one
// option; MATCH has no payload, so its target is the second field. Dropped lines use up no id, so
// ids stay dense and match positions in the list.
void add_rule(std::vector<RuleConfigurationSummary>& rules, std::string_view line, bool custom) {
  std::vector<std::string> fields = split_rule_line(line);
  if (fields.size() < 2 || fields[0].empty()) return;
  RuleConfigurationSummary rule;
  rule.id = static_cast<std::int64_t>(rules.size());
  rule.number = rule.id + 1;
  rule.kind = upper(fields[0]);
  rule.isCustom = custom;
  if (rule.kind == "MATCH") {
    rule.target = fields[1];
  } else {
    if (fields.size() < 3) return;
    rule.payload = fields[1];
    rule.target = fields[2];
    rule.options.assign(fields.begin() + 3, fields.end());
  }
  rules.push_back(std::move(rule));
}

// Whether a rule reads a database: its own kind, or a sub-rule of a logic rule.
bool rule_uses(const RuleConfigurationSummary& rule, std::initializer_list<std::string_view> kinds) {
  for (std::string_view kind : kinds) {
    if (rule.kind == kind) return true;
    // A logic rule keeps its sub-rules as text in the payload, so ((geoip,CN),(NETWORK,udp)) is
    // found through "(GEOIP,". The bracket and comma make the whole name match: "(SRC-GEOIP," does
    // not count as GEOIP.
    if (rule.payload && rule.payload->find('(') != std::string::npos &&
        upper(*rule.payload).find("(" + std::string(kind) + ",") != std::string::npos) {
      return true;
    }
  }
  return false;
}

DNSUpstreamTransport transport_of(std::string_view server) {
  if (starts_with_ignoring_case(server, "https://") || starts_with_ignoring_case(server, "h3://")) {
    return DNSUpstreamTransport::doh;
  }
  if (starts_with_ignoring_case(server, "tls://")) return DNSUpstreamTransport::dot;
  if (starts_with_ignoring_case(server, "tcp://")) return DNSUpstreamTransport::tcp;
  if (starts_with_ignoring_case(server, "dhcp://")) return DNSUpstreamTransport::dhcp;
  if (starts_with_ignoring_case(server, "quic://")) return DNSUpstreamTransport::doq;
  if (starts_with_ignoring_case(server, "system")) return DNSUpstreamTransport::system;
  return DNSUpstreamTransport::udp;
}

// The two flags stay out of the summary: inspect() joins them with what the rules need to choose
// the routing resources.
struct DnsReading {
  DNSConfigurationSummary summary;
  bool needsGeoSite = false;
  bool needsCountryDatabase = false;
};

DnsReading read_dns(const Node& root) {
  DnsReading out;
  DNSConfigurationSummary& s = out.summary;
  const Node* dns = mapping_at(root, "dns");
  if (!dns) return out;
  s.isPresent = true;
  s.isEnabled = flag_at(*dns, "enable", false);
  s.ipv6Enabled = flag_at(*dns, "ipv6", false);
  const std::string mode = scalar_text(dns->find("enhanced-mode"));
  // A missing mode reads as normal, and a value not listed here becomes unknown rather than an
  // error. The comparison is case-sensitive.
  s.resolutionMode = mode.empty() || mode == "normal" ? DNSResolutionMode::normal
                     : mode == "fake-ip"              ? DNSResolutionMode::fakeIP
                     : mode == "redir-host"           ? DNSResolutionMode::redirHost
                                                      : DNSResolutionMode::unknown;
  // Keeps each transport once, in the order first met, so the order of the calls below shapes the
  // list: primary, fallback, policy, proxy hostname and then bootstrap servers.
  auto note_transports = [&s](const std::vector<std::string>& servers) {
    for (const std::string& server : servers) {
      DNSUpstreamTransport t = transport_of(server);
      if (std::find(s.upstreamTransports.begin(), s.upstreamTransports.end(), t) ==
          s.upstreamTransports.end()) {
        s.upstreamTransports.push_back(t);
      }
    }
  };
  const auto primary = texts_at(*dns, "nameserver");
  const auto fallback = texts_at(*dns, "fallback");
  const auto bootstrap = texts_at(*dns, "default-nameserver");
  const auto proxy_hosts = texts_at(*dns, "proxy-server-nameserver");
  const auto filter = texts_at(*dns, "fake-ip-filter");
  s.primaryCount = static_cast<std::int64_t>(primary.size());
  s.fallbackCount = static_cast<std::int64_t>(fallback.size());
  s.bootstrapCount = static_cast<std::int64_t>(bootstrap.size());
  s.proxyHostnameCount = static_cast<std::int64_t>(proxy_hosts.size());
  s.bypassFilterCount = static_cast<std::int64_t>(filter.size());
  note_transports(primary);
  note_transports(fallback);
  if (const Node* policy = mapping_at(*dns, "nameserver-policy")) {
    for (const auto& [key, value] : policy->entries()) {
      const std::string domains = scalar_text(&key);
      // One policy key can name several domains, and each counts as a rule of its own: a key that
      // splits into three non-empty parts adds 3.
      for (const std::string& domain : split_rule_line(domains)) {
        if (domain.empty()) continue;
        ++s.policyRuleCount;
        if (starts_with_ignoring_case(domain, "geosite:")) out.needsGeoSite = true;
      }
      const Node& servers = value.untagged();
      if (servers.is_sequence()) {
        std::vector<std::string> list;
        for (const Node& item : servers.items()) list.push_back(scalar_text(&item));
        note_transports(list);
      } else {
        note_transports({scalar_text(&servers)});
      }
    }
  }
  note_transports(proxy_hosts);
  note_transports(bootstrap);
  for (const std::string& entry : filter) {
    if (starts_with_ignoring_case(entry, "geosite:")) out.needsGeoSite = true;
  }
  // Presence is enough here: the range itself is not read or checked.
  s.usesProfileAddressPool = dns->find("fake-ip-range") != nullptr;
  s.hasLocalListener = !scalar_text(dns->find("listen")).empty() ||
                       mapping_at(*dns, "listen") != nullptr;
  // The country database is needed only when fallback servers are listed; a geosite list asks for
  // its database either way.
  if (const Node* ff = mapping_at(*dns, "fallback-filter")) {
    s.hasFallbackFilter = true;
    // The country check of fallback answers is on unless turned off.
    if (!fallback.empty() && flag_at(*ff, "geoip", true)) out.needsCountryDatabase = true;
    if (!texts_at(*ff, "geosite").empty()) out.needsGeoSite = true;
  }
  s.hasEDNSSubnet = mapping_at(*dns, "edns-client-subnet") != nullptr;
  return out;
}

}  // namespace

// Merge keys are applied first, so a url inherited through an anchor is found too. The first group
// with the name decides. An empty result can mean an unreadable profile, no such group or a group
// without a url; callers cannot tell these apart.
std::string ProfileConfigurationInspector::groupTestURL(std::string_view yaml, std::string_view group) {
  namespace y = skarn::config::yaml;
  auto parsed = y::parse_document(yaml);
  if (!parsed.ok()) return {};
  Node root = std::move(parsed).value();
  if (!y::apply_merge_keys(root).ok()) return {};
  const Node& top = root.untagged();
  if (!top.is_mapping()) return {};
  const Node* list = sequence_at(top, "proxy-groups");
  if (!list) return {};
  for (const Node& item : list->items()) {
    const Node& entry = item.untagged();
    if (entry.is_mapping() && scalar_text(entry.find("name")) == group) return scalar_text(entry.find("url"));
  }
  return {};
}

Result<ProfileConfigurationSummary> ProfileConfigurationInspector::inspect(
    std::string_view yaml, const std::vector<CustomRule>& customRules) {
  namespace y = skarn::config::yaml;
  auto parsed = y::parse_document(yaml);
  if (!parsed.ok()) {
    return make_error("invalidProfile", "The profile is not valid YAML: " + parsed.error().display());
  }
  Node root = std::move(parsed).value();
  if (auto merged = y::apply_merge_keys(root); !merged.ok()) {
    return make_error("invalidProfile", "The profile's anchors cannot be merged: " + merged.error().display());
  }
  // top refers into root's tree, so root must stay in place until the summary is built.
  const Node& top = root.untagged();
  if (!top.is_mapping()) {
    return make_error("invalidProfile", "The profile's top level is not a mapping of settings.");
  }

  ProfileConfigurationSummary summary;
  summary.proxies = read_proxies(top);
  summary.proxyGroups = read_groups(top);
  summary.proxyProviders = read_providers(top, "proxy-providers", ProviderConfigurationSummary::Kind::proxy);
  summary.ruleProviders = read_providers(top, "rule-providers", ProviderConfigurationSummary::Kind::rule);
  // The text the engine runs already leads with the custom rules (the
  // optimiser put them there): they are flagged where they stand, not
  // added again, so each rule the engine runs is listed and counted once.
  // A text without them gets them in front, as the engine would run it.
  const std::vector<std::string> custom = engine_custom_rule_lines(customRules);
  const std::vector<std::string> written = texts_at(top, "rules");
  // The size test must come first, since std::equal reads as many written entries as there are
  // custom lines. With 2 custom lines leading 5 written ones, the 5 are listed and the first 2
  // flagged; without the match the list is 2 + 5 = 7, if every line is usable. Having no custom
  // lines counts as a match, and nothing is flagged.
  const bool leadsWithCustom =
      written.size() >= custom.size() &&
      std::equal(custom.begin(), custom.end(), written.begin(),
                 [](const std::string& line, const std::string& entry) { return line == trim_whitespace(entry); });
  if (!leadsWithCustom) {
    for (const std::string& line : custom) add_rule(summary.rules, line, true);
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    add_rule(summary.rules, written[i], leadsWithCustom && i < custom.size());
  }

  // The counts are of entries kept, so a rule line that add_rule() dropped is in neither the list
  // nor the count.
  summary.proxyCount = static_cast<std::int64_t>(summary.proxies.size());
  summary.proxyGroupCount = static_cast<std::int64_t>(summary.proxyGroups.size());
  summary.proxyProviderCount = static_cast<std::int64_t>(summary.proxyProviders.size());
  summary.ruleCount = static_cast<std::int64_t>(summary.rules.size());
  summary.ruleProviderCount = static_cast<std::int64_t>(summary.ruleProviders.size());

  DnsReading dns = read_dns(top);
  summary.dns = std::move(dns.summary);
  summary.profileIPv6Enabled = flag_at(top, "ipv6", false);

  const bool needs_country =
      dns.needsCountryDatabase ||
      std::any_of(summary.rules.begin(), summary.rules.end(),
                  [](const auto& r) { return rule_uses(r, {"GEOIP", "SRC-GEOIP"}); });
  const bool needs_geosite =
      dns.needsGeoSite || std::any_of(summary.rules.begin(), summary.rules.end(),
                                      [](const auto& r) { return rule_uses(r, {"GEOSITE"}); });
  // Walking the fixed list gives the result a stable order and adds a resource no more often when
  // many rules need it.
  for (RoutingResourceKind kind : kAllRoutingResourceKinds) {
    if ((kind == RoutingResourceKind::countryMMDB && needs_country) ||
        (kind == RoutingResourceKind::geoSite && needs_geosite)) {
      summary.requiredRoutingResources.push_back(kind);
    }
  }
  return summary;
}

// A profile that fails inspection gives an empty list, the same as one that needs no database; a
// caller that must tell them apart has to use inspect().
std::vector<RoutingResourceKind> ProfileConfigurationInspector::requiredRoutingResources(
    std::string_view yaml, const std::vector<CustomRule>& customRules) {
  auto summary = inspect(yaml, customRules);
  return summary.ok() ? std::move(summary->requiredRoutingResources) : std::vector<RoutingResourceKind>{};
}

}  // namespace kit
