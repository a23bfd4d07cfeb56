#include "desktop/model/tunnel/dns_runtime_policy_defaults.h"

namespace app {

kit::DNSRuntimePolicy default_dns_runtime_policy(const std::optional<kit::ProfileConfigurationSummary>& summary) {
  using Mode = kit::DNSRuntimeResolutionMode;
  using Switch = kit::DNSRuntimeBoolean;
  if (!summary) return kit::DNSRuntimePolicy::inherited();
  const auto& dns = summary->dns;
  if (!dns.isEnabled || dns.resolutionMode == kit::DNSResolutionMode::normal)
    return {Mode::fakeIP, Switch::off, Switch::followProfile};
  if (dns.resolutionMode == kit::DNSResolutionMode::fakeIP && dns.ipv6Enabled)
    return {Mode::followProfile, Switch::off, Switch::followProfile};
  return kit::DNSRuntimePolicy::inherited();
}

}  // namespace app
