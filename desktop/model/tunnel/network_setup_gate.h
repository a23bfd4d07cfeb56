#pragma once

#include <functional>

#include "kit/core/defaults.h"

namespace app {

class TunnelManager;

inline constexpr const char* kNetworkSetupCompletedKey = "Corvane.NetworkSetupCompleted";

// Whether the first-run network setup page is required. A stored switch
// under "Corvane.NetworkSetupCompleted" decides; without one (or with a
// value of another type) a user who already accepted the privacy
// disclosure counts as having finished setup, and that answer is stored.
bool evaluateNetworkSetupGate(kit::Defaults& defaults, bool hasAcceptedPrivacyDisclosure);

// The gate in the form the model's construction takes.
std::function<bool(const TunnelManager&)> networkSetupGate(kit::Defaults& defaults);

}  // namespace app
