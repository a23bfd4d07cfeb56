#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/values/routing_resource.h"

// What the application shows of a profile without running it: its groups,
// proxies, providers and rules, the routing resources it needs and an
// outline of its DNS section. Plain values, compared field by field.
namespace kit {

// Whether the engine can run a proxy entry as written.
enum class ProxyCoreStatus : std::uint8_t {
  recognized = 0,        // the engine reads the entry
  pendingCoreCheck = 1,  // a kind the engine has, but the entry as written is refused by its reader
  unsupported = 2,       // a kind the engine does not have
};

struct ProxyConfigurationSummary {
  std::int64_t id = 0;  // position in the profile's proxy list
  std::string name;
  std::string type;  // as the profile writes it
  ProxyCoreStatus coreStatus = ProxyCoreStatus::recognized;

  bool operator==(const ProxyConfigurationSummary&) const = default;
};

struct ProxyGroupConfigurationSummary {
  std::int64_t id = 0;  // position in the profile's group list
  std::string name;
  std::string type;  // as written: "select", "url-test", ...
  std::int64_t memberCount = 0;
  std::vector<std::string> members;  // the configured member names, in order
  std::vector<std::string> providers;  // the proxy providers the group uses

  bool operator==(const ProxyGroupConfigurationSummary&) const = default;
};

struct ProviderConfigurationSummary {
  enum class Kind : std::uint8_t { proxy, rule };
  std::int64_t id = 0;  // position among the providers of its kind
  std::string name;
  std::string typeLabel;  // "http", "file", "inline"; rule providers add the behaviour: "http · domain"
  Kind kind = Kind::proxy;

  bool operator==(const ProviderConfigurationSummary&) const = default;
};

struct RuleConfigurationSummary {
  std::int64_t id = 0;      // position in matching order, from 0
  std::int64_t number = 0;  // position in matching order, from 1
  std::string kind;         // "DOMAIN-SUFFIX", "MATCH", ...
  std::optional<std::string> payload;  // absent for MATCH
  std::string target;
  bool isCustom = false;  // one of the user's custom rules, placed before the profile's
  std::vector<std::string> options;  // the fields after the target ("no-resolve", ...)

  bool operator==(const RuleConfigurationSummary&) const = default;
};

enum class DNSResolutionMode : std::uint8_t { normal = 0, fakeIP = 1, redirHost = 2, unknown = 3 };

enum class DNSUpstreamTransport : std::uint8_t { udp = 0, tcp = 1, dot = 2, doh = 3, dhcp = 4, doq = 5, system = 6 };

// The profile's DNS section in flags, counts, a mode and transport kinds: it
// holds no address, host name or domain, so it may be shown and logged.
struct DNSConfigurationSummary {
  bool isPresent = false;
  bool isEnabled = false;
  bool ipv6Enabled = false;
  DNSResolutionMode resolutionMode = DNSResolutionMode::normal;
  std::int64_t primaryCount = 0;        // "nameserver"
  std::int64_t fallbackCount = 0;       // "fallback"
  std::int64_t bootstrapCount = 0;      // "default-nameserver" as written
  std::int64_t proxyHostnameCount = 0;  // "proxy-server-nameserver"
  std::int64_t policyRuleCount = 0;     // domains of "nameserver-policy"
  std::int64_t bypassFilterCount = 0;   // "fake-ip-filter"
  std::vector<DNSUpstreamTransport> upstreamTransports;  // first use order, each once
  bool usesProfileAddressPool = false;  // "fake-ip-range" written
  bool hasLocalListener = false;
  bool hasFallbackFilter = false;
  bool hasEDNSSubnet = false;

  bool operator==(const DNSConfigurationSummary&) const = default;
};

struct ProfileConfigurationSummary {
  std::vector<ProxyGroupConfigurationSummary> proxyGroups;
  std::vector<ProxyConfigurationSummary> proxies;
  std::vector<ProviderConfigurationSummary> proxyProviders;
  std::vector<ProviderConfigurationSummary> ruleProviders;
  std::vector<RuleConfigurationSummary> rules;
  std::int64_t proxyCount = 0;
  std::int64_t proxyGroupCount = 0;
  std::int64_t proxyProviderCount = 0;
  std::int64_t ruleCount = 0;
  std::int64_t ruleProviderCount = 0;
  // In the order of kAllRoutingResourceKinds, each at most once.
  std::vector<RoutingResourceKind> requiredRoutingResources;
  DNSConfigurationSummary dns;
  bool profileIPv6Enabled = false;  // the top-level "ipv6"

  bool operator==(const ProfileConfigurationSummary&) const = default;
};

}  // namespace kit
