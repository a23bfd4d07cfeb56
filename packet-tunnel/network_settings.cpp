/*
 * Converts a plan into the settings an applier receives, and implements the applier that only
 * records them. The recorder's history and its one pending failure share a mutex.
 */
#include "packet-tunnel/network_settings.h"

namespace corvane::tunnel {

TunnelNetworkSettings TunnelNetworkSettings::from(const kit::PacketTunnelNetworkSettingsPlan& plan) {
  using Plan = kit::PacketTunnelNetworkSettingsPlan;
  TunnelNetworkSettings s;
  s.tunnelRemoteAddress = plan.tunnelRemoteAddress;
  s.mtu = plan.mtu;
  s.ipv4.addresses = plan.ipv4Addresses;
  s.ipv4.subnetMasks = plan.ipv4SubnetMasks;
  s.ipv4.includedRoutes = plan.ipv4IncludedRoutes;
  for (const auto& r : plan.ipv4ExcludedRoutes)
    if (!Plan::isVirtualOverlayRoute(r.destinationAddress)) s.ipv4.excludedRoutes.push_back(r);
  // Without IPv6 addresses the whole section stays unset, and the plan's IPv6 routes and prefix
  // lengths are dropped.
  if (plan.ipv6Addresses) {
    IPv6 v6;
    v6.addresses = *plan.ipv6Addresses;
    v6.networkPrefixLengths = plan.ipv6NetworkPrefixLengths;
    v6.includedRoutes = plan.ipv6IncludedRoutes;
    for (const auto& r : plan.ipv6ExcludedRoutes)
      if (!Plan::isVirtualOverlayRoute(r.destinationAddress)) v6.excludedRoutes.push_back(r);
    s.ipv6 = std::move(v6);
  }
  s.dns.servers = plan.dnsServers;
  s.dns.matchDomains = plan.dnsMatchDomains;
  return s;
}

void RecordingSettingsApplier::apply(const std::optional<TunnelNetworkSettings>& settings, Completion completion) {
  std::optional<kit::Error> result;
  {
    std::lock_guard lock(mutex_);
    applied_.push_back(settings);
    // Taking the failure also clears it: after one fail_next_with, the first apply reports the
    // error and the second succeeds.
    result = std::exchange(next_failure_, std::nullopt);
  }
  // Runs after the lock is released, so the completion may call back into this object without
  // deadlocking.
  completion(std::move(result));
}

void RecordingSettingsApplier::fail_next_with(kit::Error error) {
  std::lock_guard lock(mutex_);
  next_failure_ = std::move(error);
}

std::vector<std::optional<TunnelNetworkSettings>> RecordingSettingsApplier::applied() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so later applies don't change the caller's list.
  return applied_;
}

}  // namespace corvane::tunnel
