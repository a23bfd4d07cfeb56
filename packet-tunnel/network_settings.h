#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/error.h"
#include "kit/policies/network_settings_plan.h"

namespace corvane::tunnel {

// The settings the provider hands the system, built from a plan: excluded
// routes inside the tunnel's own virtual ranges are left out.
struct TunnelNetworkSettings {
  struct IPv4 {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::vector<kit::IPv4Route> includedRoutes;
    std::vector<kit::IPv4Route> excludedRoutes;
    bool operator==(const IPv4&) const = default;
  };
  struct IPv6 {
    std::vector<std::string> addresses;
    std::vector<std::uint8_t> networkPrefixLengths;
    std::vector<kit::IPv6Route> includedRoutes;
    std::vector<kit::IPv6Route> excludedRoutes;
    bool operator==(const IPv6&) const = default;
  };
  struct DNS {
    std::vector<std::string> servers;
    std::vector<std::string> matchDomains;
    bool operator==(const DNS&) const = default;
  };

  std::string tunnelRemoteAddress;
  std::uint32_t mtu = 1500;
  IPv4 ipv4;
  std::optional<IPv6> ipv6;
  DNS dns;

  static TunnelNetworkSettings from(const kit::PacketTunnelNetworkSettingsPlan& plan);
  bool operator==(const TunnelNetworkSettings&) const = default;
};

// The system service that applies tunnel settings; none clears them.
class NetworkSettingsApplier {
 public:
  using Completion = std::function<void(std::optional<kit::Error>)>;
  virtual ~NetworkSettingsApplier() = default;
  virtual void apply(const std::optional<TunnelNetworkSettings>& settings, Completion completion) = 0;
};

// Keeps every request and answers with a chosen result (tests, and the
// packet-socket mode, where the peer plays the system).
class RecordingSettingsApplier final : public NetworkSettingsApplier {
 public:
  void apply(const std::optional<TunnelNetworkSettings>& settings, Completion completion) override;
  void fail_next_with(kit::Error error);
  std::vector<std::optional<TunnelNetworkSettings>> applied() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<TunnelNetworkSettings>> applied_;
  std::optional<kit::Error> next_failure_;
};

}  // namespace corvane::tunnel
