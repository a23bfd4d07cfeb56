// Status texts, action titles and change gates: pure functions of what
// the model holds, re-read by the views on every change. Texts are the
// English keys of the application's texts.
#include "desktop/model/tunnel/connection_gates.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

// The three sets are not complements. Consent required is idle but neither transitional nor
// settled, and connected is settled but not idle. A new kind has to be placed in each set on
// purpose, since a kind left out of all three passes the gates that only refuse transitional
// states.
bool transitional(Kind k) {
  return k == Kind::loading || k == Kind::connecting || k == Kind::recovering || k == Kind::disconnecting;
}
bool settled(Kind k) { return k == Kind::disconnected || k == Kind::connected || k == Kind::failed; }
bool idle(Kind k) { return k == Kind::privacyConsentRequired || k == Kind::disconnected || k == Kind::failed; }

// The four texts of one situation.
struct StatusTexts {
  // May be null, as in kSwitchingTexts, where the button keeps the title of the connection state.
  // Check it before making a std::string from it, which must not be given a null pointer.
  const char* button;
  const char* title;
  const char* badge;
  const char* detail;
};

constexpr StatusTexts kApprovalTexts{"Waiting for approval", "Waiting for approval", "Needs approval",
                                     "Approve the Corvane network extension to continue."};
constexpr StatusTexts kSwitchingTexts{nullptr, "Switching network engine\u2026", "Switching",
                                      "Switching network engine\u2026"};

// A pending approval outranks the state, so even a failed connection shows "Waiting for approval"
// and not "Retry".
std::string primary_action_title(const ConnectionGateInputs& in) {
  if (in.systemExtensionApprovalRequired) return kApprovalTexts.button;
  switch (in.state.kind) {
    case Kind::privacyConsentRequired: return "Review privacy";
    case Kind::loading: return "Preparing";
    case Kind::disconnected: return "Connect";
    case Kind::connecting: return "Cancel";
    case Kind::connected:
    case Kind::recovering: return "Disconnect";
    case Kind::disconnecting: return "Disconnecting";
    case Kind::failed: return "Retry";
  }
  return "Connect";
}

// The first field stays empty in each result; connection_status_texts fills in the button title
// afterwards. Route recovery changes the texts of the connected state only, so the flag has no
// effect while connecting or recovering.
ConnectionStatusTexts state_texts(const ConnectionGateInputs& in) {
  const bool route = in.isAutomaticRouteRecovering;
  switch (in.state.kind) {
    case Kind::privacyConsentRequired:
      return {{}, "Privacy review required", "Privacy review", "Review how network data is handled before continuing"};
    case Kind::loading: return {{}, "Preparing", "Preparing", "Loading the local network extension configuration"};
    case Kind::disconnected: return {{}, "Not connected", "Not connected", "Traffic is using the normal network path"};
    case Kind::connecting:
      return {{}, "Connecting", "Connecting",
              in.isUpdatingRoutingResources ? "Preparing routing rules\u2026" : "Verifying the network extension"};
    case Kind::connected:
      return {{},
              route ? "Recovering route" : "Traffic routing active",
              route ? "Recovering" : "Connected",
              route ? "The tunnel remains active while Corvane retries the fastest available node."
                    : "The network extension reports ready"};
    case Kind::recovering:
      return {{}, "Recovering network", "Recovering",
              "The tunnel remains active while the network recovers. You can disconnect at any time."};
    case Kind::disconnecting: return {{}, "Disconnecting", "Disconnecting", "Restoring the normal network path"};
    // The recorded explanation, as it was recorded.
    case Kind::failed: return {{}, "Unavailable", "Unavailable", in.state.failureText};
  }
  return {};
}

}  // namespace

// Approval wins over an engine switch, and a switch wins over the state. The button title is set
// last because the assignments above replace the whole struct. During a switch from a connected
// state the title reads "Switching network engine…" while the button still says "Disconnect".
ConnectionStatusTexts connection_status_texts(const ConnectionGateInputs& in) {
  ConnectionStatusTexts out;
  if (in.systemExtensionApprovalRequired) {
    out = {{}, kApprovalTexts.title, kApprovalTexts.badge, kApprovalTexts.detail};
  } else if (in.isSwitchingNetworkEngine) {
    out = {{}, kSwitchingTexts.title, kSwitchingTexts.badge, kSwitchingTexts.detail};
  } else {
    out = state_texts(in);
  }
  // The button does not test the engine switch.
  out.primaryActionTitle = primary_action_title(in);
  return out;
}

kit::ConnectionRecoveryPlan connection_recovery_plan(const ConnectionGateInputs& in) {
  // Tested before the profile, so a missing profile alone changes nothing until a connection has
  // failed.
  if (in.systemExtensionApprovalRequired || !in.state.is(Kind::failed)) return {0, 2, 0};
  if (!in.hasActiveProfile) return {0, 1, 2};
  // By failure context; no recorded context reads as the last entry. A
  // device this computer does not let the engine use is not the profile's
  // fault: its cause already says what to do, so the card adds no line and
  // offers no profile review.
  constexpr kit::ConnectionRecoveryPlan kByContext[6] = {{0, 1, 2}, {1, 0, 1}, {2, 0, 1},
                                                         {3, 0, 1}, {4, 2, 2}, {3, 0, 1}};
  // The context's numeric value is the index, so the rows must keep the order of that enumeration,
  // and its values must stay below 5, the row for no context. That row equals row 3: both give {3,
  // 0, 1}. A new context needs a row before the last one and a new fallback index.
  return kByContext[in.failureContext ? static_cast<int>(*in.failureContext) : 5];
}

// Answers for stopping as well as starting, which is why it can be true where canConnect is false:
// while connecting, the same control cancels. Required network setup is tested first and blocks
// even that.
bool ConnectionGates::canToggleConnection(const ConnectionGateInputs& in) {
  if (in.isNetworkSetupRequired) return false;
  // The switch stays usable during an engine switch: it cancels it.
  if (in.isSwitchingNetworkEngine) return true;
  switch (in.state.kind) {
    case Kind::connecting:
    case Kind::connected:
    case Kind::recovering: return true;
    case Kind::privacyConsentRequired:
    case Kind::loading:
    case Kind::disconnecting: return false;
    case Kind::disconnected:
    case Kind::failed: return canConnect(in);
  }
  return false;
}

// Connected is not transitional, so the state test alone would let it through; providerActive is
// the input that reports a running provider. A subscription refresh or a profile transfer does not
// block connecting. The pending updates are listed one by one here, so an addition to
// hasPendingConfigurationUpdates does not reach this gate by itself.
bool ConnectionGates::canConnect(const ConnectionGateInputs& in) {
  const auto& op = in;
  const bool providerIdle = !in.providerActive;
  return in.hasAcceptedPrivacyDisclosure && in.hasActiveProfile && !in.isPreparing && !in.systemExtensionApprovalRequired &&
         providerIdle && !transitional(in.state.kind) && !op.isImportingProfile && !op.isUpdatingProfiles &&
         !in.isUpdatingRoutingResources && !op.isUpdatingBypassPolicy && !op.isUpdatingDNSRuntimePolicy &&
         !op.isUpdatingRoutingMode && !in.isSwitchingNetworkEngine && !in.hasProxySelectionRequests;
}

// Settled includes connected, so the mode can change on a live connection. Unlike
// canModifyProfiles, this gate ignores subscription refreshes and profile transfers.
bool ConnectionGates::canChangeRoutingMode(const ConnectionGateInputs& in) {
  const auto& op = in;
  return settled(in.state.kind) && in.hasAcceptedPrivacyDisclosure && !op.isUpdatingRoutingMode &&
         !in.isSwitchingNetworkEngine && !op.isImportingProfile && !op.isUpdatingProfiles &&
         !hasPendingConfigurationUpdates(in);
}

bool ConnectionGates::canModifyProfiles(const ConnectionGateInputs& in) {
  const auto& op = in;
  return settled(in.state.kind) && in.hasAcceptedPrivacyDisclosure && !in.isSwitchingNetworkEngine &&
         !op.isRefreshingSubscription && !op.isImportingProfile && !op.isUpdatingProfiles &&
         !op.isUpdatingBypassPolicy && !op.isTransferringProfiles && !op.isUpdatingRoutingMode &&
         !hasPendingConfigurationUpdates(in);
}

// Does not test the privacy disclosure, and the consent state counts as idle, so this can be true
// before the notice is accepted. Callers that need acceptance test it themselves, as
// canEditDNSRuntimePolicy and changeBlockedReason do.
bool ConnectionGates::canChangeSettings(const ConnectionGateInputs& in) {
  const auto& op = in;
  return idle(in.state.kind) && !op.isRefreshingSubscription && !op.isImportingProfile && !op.isUpdatingProfiles &&
         !op.isUpdatingBypassPolicy && !op.isTransferringProfiles && !op.isUpdatingRoutingMode &&
         !in.isSwitchingNetworkEngine && !hasPendingConfigurationUpdates(in);
}

// Repeats the conditions of canChangeSettings and adds the connected state, so a new blocking
// operation has to be added to both.
bool ConnectionGates::canChangeSettingsWhileConnected(const ConnectionGateInputs& in) {
  const auto& op = in;
  return (idle(in.state.kind) || in.state.is(Kind::connected)) && !op.isRefreshingSubscription &&
         !op.isImportingProfile && !op.isUpdatingProfiles && !op.isUpdatingBypassPolicy &&
         !op.isTransferringProfiles && !op.isUpdatingRoutingMode && !in.isSwitchingNetworkEngine &&
         !hasPendingConfigurationUpdates(in);
}

// Looks only at the state and at other profile work: neither an engine switch nor a pending
// configuration update refuses it, and connected passes.
bool ConnectionGates::canStartProfileOperation(const ConnectionGateInputs& in) {
  const auto& op = in;
  return !transitional(in.state.kind) && !op.isRefreshingSubscription && !op.isImportingProfile &&
         !op.isUpdatingProfiles && !op.isTransferringProfiles;
}

bool ConnectionGates::canEditDNSRuntimePolicy(const ConnectionGateInputs& in) {
  return in.hasAcceptedPrivacyDisclosure && canChangeSettings(in) && !in.isUpdatingDNSRuntimePolicy &&
         in.hasActiveProfile;
}

bool ConnectionGates::hasPendingConfigurationUpdates(const ConnectionGateInputs& in) {
  return in.isUpdatingRoutingResources || in.isUpdatingDNSRuntimePolicy || in.isUpdatingBypassPolicy ||
         !!in.hasProxySelectionRequests;
}

// The loopback setting counts only with the TUN engine, whereas allowLAN is enough with either
// engine.
bool ConnectionGates::isLocalProxyAvailable(const ConnectionGateInputs& in) {
  return (in.usesTunEngine && in.loopbackProxyEnabled) ||
         in.allowLAN;
}

// The order picks the reason when several apply: an import running while connected reports the
// connection, not the saving. The last text stands for whatever operation is left, so a new
// condition in canChangeSettings shows up as "Saving other changes…" unless it gets its own line.
std::optional<std::string> ConnectionGates::changeBlockedReason(const ConnectionGateInputs& in) {
  if (in.hasAcceptedPrivacyDisclosure && canChangeSettings(in)) return std::nullopt;
  if (!in.hasAcceptedPrivacyDisclosure) return "Accept the privacy notice to make changes.";
  if (transitional(in.state.kind)) return "The connection is changing state\u2026";
  if (in.state.is(Kind::connected)) {
    return "Can't change while connected. Disconnect to adjust; changes apply on the next connection.";
  }
  return "Saving other changes\u2026";
}

// Has no text for the connected state because canChangeRoutingMode accepts it. Each condition
// added to that gate needs a fitting reason here, or it falls through to the last line.
std::optional<std::string> ConnectionGates::routeChangeBlockedReason(const ConnectionGateInputs& in) {
  if (canChangeRoutingMode(in)) return std::nullopt;
  if (!in.hasAcceptedPrivacyDisclosure) return "Accept the privacy notice to make changes.";
  if (!settled(in.state.kind)) return "The connection is changing state\u2026";
  return "Saving other changes\u2026";
}

}  // namespace app
