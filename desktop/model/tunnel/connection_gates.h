#pragma once

#include <optional>
#include <string>

#include "desktop/model/tunnel/tunnel_state.h"
#include "kit/values/connection_state.h"

namespace app {

// Long-running operations of the profile, rule and settings features, each
// set for its whole run; the gates read them.
struct OperationFlags {
  bool isRefreshingSubscription = false;
  bool isImportingProfile = false;
  bool isUpdatingProfiles = false;
  bool isUpdatingBypassPolicy = false;
  bool isUpdatingDNSRuntimePolicy = false;
  bool isUpdatingRoutingMode = false;
  bool isTransferringProfiles = false;
};

// What the status texts and change gates read of the model, copied out at
// the moment they are read. Every text and gate is a pure function of it.
struct ConnectionGateInputs : OperationFlags {
  TunnelState state;
  bool systemExtensionApprovalRequired = false;
  bool isSwitchingNetworkEngine = false;
  bool isNetworkSetupRequired = false;
  bool hasAcceptedPrivacyDisclosure = false;
  bool hasActiveProfile = false;
  bool isAutomaticRouteRecovering = false;
  bool isUpdatingRoutingResources = false;
  bool isPreparing = false;
  // A manager exists and its provider is connecting or beyond.
  bool providerActive = false;
  bool hasProxySelectionRequests = false;
  std::optional<kit::ConnectionFailureContext> failureContext;
  bool usesTunEngine = false;
  bool loopbackProxyEnabled = false;
  bool allowLAN = false;
};

// The four texts of the connection's status; the button title, the
// headline, the badge and the sentence.
struct ConnectionStatusTexts {
  std::string primaryActionTitle;
  std::string statusTitle;
  std::string statusBadgeTitle;
  std::string statusDetailText;
  bool operator==(const ConnectionStatusTexts&) const = default;
};

ConnectionStatusTexts connection_status_texts(const ConnectionGateInputs& in);
kit::ConnectionRecoveryPlan connection_recovery_plan(const ConnectionGateInputs& in);

struct ConnectionGates {
  static bool canToggleConnection(const ConnectionGateInputs& in);
  static bool canConnect(const ConnectionGateInputs& in);
  // Also the gate of the network engine and the local proxy settings.
  static bool canChangeRoutingMode(const ConnectionGateInputs& in);
  static bool canModifyProfiles(const ConnectionGateInputs& in);
  static bool canChangeSettings(const ConnectionGateInputs& in);
  static bool canChangeSettingsWhileConnected(const ConnectionGateInputs& in);
  static bool canStartProfileOperation(const ConnectionGateInputs& in);
  static bool canEditDNSRuntimePolicy(const ConnectionGateInputs& in);
  static bool hasPendingConfigurationUpdates(const ConnectionGateInputs& in);
  static bool isLocalProxyAvailable(const ConnectionGateInputs& in);
  static std::optional<std::string> changeBlockedReason(const ConnectionGateInputs& in);
  // Why the routing-mode and engine controls are locked now, by their own
  // gate (they work while connected): none when they are usable.
  static std::optional<std::string> routeChangeBlockedReason(const ConnectionGateInputs& in);
};

}  // namespace app
