#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/values/app_constants.h"

namespace kit {

// The result of the route check after connecting, by raw value.
enum class ConnectionQuality : std::uint8_t { notChecked = 0, checking = 1, verified = 2, incomplete = 3 };

// What failed in the last connection attempt, by raw value.
enum class ConnectionFailureContext : std::uint8_t {
  profile = 0,                 // no usable profile
  networkConfiguration = 1,    // the saved provider configuration must be prepared again
  providerStoppedEarly = 2,    // the provider stopped before it reported ready
  connectionUnconfirmed = 3,   // a healthy connection was not confirmed
  deviceUnavailable = 4,       // this computer's TUN device cannot be used; the cause names the step
};

// The recovery card's content: an issue code and two action codes
// (0 none shown, 1 review profiles, 2 none).
struct ConnectionRecoveryPlan {
  std::uint8_t issue = 0;
  std::uint8_t primaryAction = 0;
  std::uint8_t secondaryAction = 0;

  static constexpr std::uint8_t kNoAction = 0;
  static constexpr std::uint8_t kReviewProfiles = 1;
  static constexpr std::uint8_t kNone = 2;

  constexpr bool operator==(const ConnectionRecoveryPlan&) const = default;
};

// The steps of a connection attempt, by raw value, for logs.
enum class ConnectionStage : std::uint8_t {
  preparing = 0,
  loadingConfiguration = 1,
  startingProvider = 2,
  waitingForReady = 3,
  verifyingRoute = 4,
  connected = 5,
};

// Which provider carries the traffic.
enum class NetworkEngineMode : std::uint8_t { transparent = 0, tun = 1 };

// The engine a provider bundle identifier belongs to; the transparent
// identifier is compared first.
constexpr std::optional<NetworkEngineMode> network_engine_mode(std::optional<std::string_view> bundleIdentifier) {
  if (!bundleIdentifier) return std::nullopt;
  if (*bundleIdentifier == AppConstants::transparentProxyBundleIdentifier) return NetworkEngineMode::transparent;
  if (*bundleIdentifier == AppConstants::tunnelBundleIdentifier) return NetworkEngineMode::tun;
  return std::nullopt;
}

}  // namespace kit
