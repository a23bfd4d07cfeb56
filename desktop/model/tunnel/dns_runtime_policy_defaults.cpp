/*
 * Chooses a profile's DNS overrides: a saved policy wins, otherwise a default is derived from the
 * summary, and a failed read gives the inherited policy with its error text.
 */
#include "desktop/model/tunnel/dns_runtime_policy_defaults.h"

#include "desktop/model/tunnel/runtime_resources.h"

namespace app {

kit::DNSRuntimePolicy default_dns_runtime_policy(const std::optional<kit::ProfileConfigurationSummary>& summary) {
  using Mode = kit::DNSRuntimeResolutionMode;
  using Switch = kit::DNSRuntimeBoolean;
  if (!summary) return kit::DNSRuntimePolicy::inherited();
  const auto& dns = summary->dns;
  if (!dns.isEnabled || dns.resolutionMode == kit::DNSResolutionMode::normal)
    return {Mode::fakeIP, Switch::off, Switch::followProfile};
  // Fake-IP with IPv6 already off needs no override, so it falls through to the inherited policy
  // below.
  if (dns.resolutionMode == kit::DNSResolutionMode::fakeIP && dns.ipv6Enabled)
    return {Mode::followProfile, Switch::off, Switch::followProfile};
  return kit::DNSRuntimePolicy::inherited();
}

StoredDNSRuntimePolicy stored_dns_runtime_policy(RuntimeResourceServices& services, std::string_view storedYaml,
                                                 const std::optional<kit::ProfileConfigurationSummary>& summary) {
  auto stored = services.storedDNSRuntimePolicy(storedYaml);
  if (!stored.ok()) return {kit::DNSRuntimePolicy::inherited(), stored.error().description};
  // An empty optional is a successful read with nothing saved; only then does the default apply.
  return {stored->value_or(default_dns_runtime_policy(summary)), std::nullopt};
}

}  // namespace app
