/*
 * Checks the status texts, the recovery plan and the change gates as pure functions of one input
 * value, with no model, clock or provider behind them. The tests start from ready(), an input that
 * could connect, change a flag or two and read the results. Tables with one row per tunnel state
 * show how an answer varies with the state; the flag tests hold the state at disconnected, where
 * the gates under test are open, so a closed gate can be blamed on the flag just set.
 */
#include "desktop/model/tunnel/connection_gates.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Kind = TunnelState::Kind;
using G = ConnectionGates;

// Written out by hand, so a new Kind must be added here and to the row tables below; the loops
// would pass over a missing state without failing.
constexpr Kind kAllStates[] = {Kind::failed,    Kind::privacyConsentRequired, Kind::loading,   Kind::disconnected,
                               Kind::connecting, Kind::connected,              Kind::recovering, Kind::disconnecting};

// The failed state carries a text, so it has its own factory. The failed row of the status table
// expects this same text back as its detail sentence.
TunnelState state_of(Kind kind) { return kind == Kind::failed ? TunnelState::failed("It broke.") : TunnelState::of(kind); }

// An idle model that could connect: consent given, a profile, nothing running.
ConnectionGateInputs ready(Kind kind) {
  // Flags not set here keep the header's default of false, which means the transparent engine, no
  // LAN sharing and no operation running.
  ConnectionGateInputs in;
  in.state = state_of(kind);
  // Consent is given even when kind is privacyConsentRequired. State and flag are independent
  // inputs, which is why the gate table below has canConnect true in that state.
  in.hasAcceptedPrivacyDisclosure = true;
  in.hasActiveProfile = true;
  return in;
}

TEST(ConnectionStatusTexts, EveryStateThenApprovalAndEngineSwitchOnTop) {
  struct Row {
    Kind kind;
    ConnectionStatusTexts texts;
  };
  // Texts stand in the order of the struct's fields: button, headline, badge, sentence. Swapping
  // two strings still compiles and shows up only as a failed comparison.
  const Row rows[] = {
      {Kind::privacyConsentRequired,
       {"Review privacy", "Privacy review required", "Privacy review",
        "Review how network data is handled before continuing"}},
      {Kind::loading, {"Preparing", "Preparing", "Preparing", "Loading the local network extension configuration"}},
      {Kind::disconnected, {"Connect", "Not connected", "Not connected", "Traffic is using the normal network path"}},
      {Kind::connecting, {"Cancel", "Connecting", "Connecting", "Verifying the network extension"}},
      {Kind::connected,
       {"Disconnect", "Traffic routing active", "Connected", "The network extension reports ready"}},
      {Kind::recovering,
       {"Disconnect", "Recovering network", "Recovering",
        "The tunnel remains active while the network recovers. You can disconnect at any time."}},
      {Kind::disconnecting, {"Disconnecting", "Disconnecting", "Disconnecting", "Restoring the normal network path"}},
      {Kind::failed, {"Retry", "Unavailable", "Unavailable", "It broke."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    auto in = ready(row.kind);
    EXPECT_EQ(connection_status_texts(in), row.texts);

    // An engine switch changes the three status texts, not the button.
    in.isSwitchingNetworkEngine = true;
    // The button text is taken from the row, so a connected tunnel still offers "Disconnect" while
    // the engine is being switched.
    EXPECT_EQ(connection_status_texts(in),
              (ConnectionStatusTexts{row.texts.primaryActionTitle, "Switching network engine\u2026", "Switching",
                                     "Switching network engine\u2026"}));
    // Approval wins over both, the button included.
    in.systemExtensionApprovalRequired = true;
    // isSwitchingNetworkEngine is still set from the step above, so this checks the precedence
    // between the two flags and not the approval flag alone.
    EXPECT_EQ(connection_status_texts(in),
              (ConnectionStatusTexts{"Waiting for approval", "Waiting for approval", "Needs approval",
                                     "Approve the Corvane network extension to continue."}));
    // Holds for the failed row too, although failed without a context would otherwise give {3, 0,
    // 1}: a pending approval overrides the plan of the state.
    EXPECT_EQ(connection_recovery_plan(in), (kit::ConnectionRecoveryPlan{0, 2, 0}));
  }

  auto connecting = ready(Kind::connecting);
  connecting.isUpdatingRoutingResources = true;
  EXPECT_EQ(connection_status_texts(connecting).statusDetailText, "Preparing routing rules\u2026");
  auto route = ready(Kind::connected);
  route.isAutomaticRouteRecovering = true;
  // The state is still plain connected here; the flag alone changes headline, badge and sentence,
  // and the button stays on "Disconnect".
  EXPECT_EQ(connection_status_texts(route),
            (ConnectionStatusTexts{"Disconnect", "Recovering route", "Recovering",
                                   "The tunnel remains active while Corvane retries the fastest available node."}));
}

TEST(ConnectionRecoveryPlan, ByStateProfileAndContext) {
  for (Kind kind : kAllStates) {
    // failed is left out because its plan also depends on the context and the profile, which the
    // table below covers.
    if (kind != Kind::failed) EXPECT_EQ(connection_recovery_plan(ready(kind)), (kit::ConnectionRecoveryPlan{0, 2, 0}));
  }
  using C = kit::ConnectionFailureContext;
  struct Row {
    std::optional<C> context;
    kit::ConnectionRecoveryPlan plan;
  };
  // A failure without a context gets the same plan as connectionUnconfirmed, {3, 0, 1}.
  for (const auto& row : {Row{C::profile, {0, 1, 2}}, Row{C::networkConfiguration, {1, 0, 1}},
                          Row{C::providerStoppedEarly, {2, 0, 1}}, Row{C::connectionUnconfirmed, {3, 0, 1}},
                          // The device's cause names its own step: no line, no profile review.
                          Row{C::deviceUnavailable, {4, 2, 2}}, Row{std::nullopt, {3, 0, 1}}}) {
    auto in = ready(Kind::failed);
    in.failureContext = row.context;
    EXPECT_EQ(connection_recovery_plan(in), row.plan);
    in.hasActiveProfile = false;  // no profile: review profiles, whatever the context
    EXPECT_EQ(connection_recovery_plan(in), (kit::ConnectionRecoveryPlan{0, 1, 2}));
  }
}

TEST(ConnectionGates, ToggleAndConnectInEveryState) {
  struct Row {
    Kind kind;
    bool toggle;
    bool connect;
    bool routing;  // also the engine gate
    bool settings;
    bool whileConnected;
    bool profileOperation;
  };
  // The connected row separates the gates: canChangeSettings is closed there, while the routing
  // and while-connected gates stay open. privacyConsentRequired is the reverse case, with routing
  // closed and settings open.
  const Row rows[] = {
      {Kind::failed, true, true, true, true, true, true},
      {Kind::privacyConsentRequired, false, true, false, true, true, true},
      {Kind::loading, false, false, false, false, false, false},
      {Kind::disconnected, true, true, true, true, true, true},
      {Kind::connecting, true, false, false, false, false, false},
      {Kind::connected, true, true, true, false, true, true},
      {Kind::recovering, true, false, false, false, false, false},
      {Kind::disconnecting, false, false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    auto in = ready(row.kind);
    EXPECT_EQ(G::canToggleConnection(in), row.toggle);
    EXPECT_EQ(G::canConnect(in), row.connect);
    EXPECT_EQ(G::canChangeRoutingMode(in), row.routing);
    EXPECT_EQ(G::canModifyProfiles(in), row.routing);
    EXPECT_EQ(G::canChangeSettings(in), row.settings);
    EXPECT_EQ(G::canChangeSettingsWhileConnected(in), row.whileConnected);
    EXPECT_EQ(G::canStartProfileOperation(in), row.profileOperation);
    // Shares the settings column only because ready() has a profile; without one this gate closes
    // and canChangeSettings stays open, as the next test shows.
    EXPECT_EQ(G::canEditDNSRuntimePolicy(in), row.settings);

    // Network setup closes the switch in every state.
    auto setup = in;
    setup.isNetworkSetupRequired = true;
    EXPECT_FALSE(G::canToggleConnection(setup));
    // An engine switch keeps it open in every state (but for setup) and
    // closes connecting and every settings gate.
    auto switching = in;
    switching.isSwitchingNetworkEngine = true;
    // This overrides the table: loading and disconnecting have toggle false, yet with an engine
    // switch running the answer is true.
    EXPECT_TRUE(G::canToggleConnection(switching));
    EXPECT_FALSE(G::canConnect(switching));
    EXPECT_FALSE(G::canChangeRoutingMode(switching));
    EXPECT_FALSE(G::canChangeSettings(switching));
    switching.isNetworkSetupRequired = true;
    EXPECT_FALSE(G::canToggleConnection(switching));
  }
}

TEST(ConnectionGates, FlagsThatCloseThem) {
  auto base = ready(Kind::disconnected);
  // One unanswered selection: a pending update closes the settings gates.
  auto selection = base;
  selection.hasProxySelectionRequests = true;
  EXPECT_TRUE(G::hasPendingConfigurationUpdates(selection));
  EXPECT_FALSE(G::canConnect(selection));
  EXPECT_FALSE(G::canChangeRoutingMode(selection));
  EXPECT_FALSE(G::canModifyProfiles(selection));
  EXPECT_FALSE(G::canChangeSettings(selection));
  // Profile operations do not wait for the pending selection, unlike the four gates above.
  EXPECT_TRUE(G::canStartProfileOperation(selection));

  struct Flag {
    const char* name;
    // The operation flags live in the base struct OperationFlags. A pointer to a base member
    // converts to a pointer to a member of the derived struct, so one column type serves both.
    bool ConnectionGateInputs::*field;
    bool closesConnect;
  };
  // A null field marks the consent row, which has to clear a flag instead of setting one. The last
  // two rows are operations that may run while the user connects.
  const Flag flags[] = {{"noConsent", nullptr, true},
                        {"preparing", &ConnectionGateInputs::isPreparing, true},
                        {"approval", &ConnectionGateInputs::systemExtensionApprovalRequired, true},
                        {"providerActive", &ConnectionGateInputs::providerActive, true},
                        {"importing", &ConnectionGateInputs::isImportingProfile, true},
                        {"resources", &ConnectionGateInputs::isUpdatingRoutingResources, true},
                        {"dns", &ConnectionGateInputs::isUpdatingDNSRuntimePolicy, true},
                        {"routingMode", &ConnectionGateInputs::isUpdatingRoutingMode, true},
                        {"subscription", &ConnectionGateInputs::isRefreshingSubscription, false},
                        {"transfer", &ConnectionGateInputs::isTransferringProfiles, false}};
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag.name);
    auto in = base;
    if (flag.field) {
      // Member access binds tighter than .*, so this reads as in.*(flag.field).
      in.*flag.field = true;
    } else {
      in.hasAcceptedPrivacyDisclosure = false;
    }
    EXPECT_EQ(G::canConnect(in), !flag.closesConnect);
  }
  auto noProfile = base;
  noProfile.hasActiveProfile = false;
  EXPECT_FALSE(G::canConnect(noProfile));
  EXPECT_FALSE(G::canEditDNSRuntimePolicy(noProfile));
  EXPECT_TRUE(G::canChangeSettings(noProfile));
}

TEST(ConnectionGates, BlockedReasonAndLocalProxy) {
  auto consent = ready(Kind::privacyConsentRequired);
  consent.hasAcceptedPrivacyDisclosure = false;
  // The gate is open and yet a reason is given below: the reason is not the plain negation of
  // canChangeSettings, so callers can't derive one from the other.
  EXPECT_TRUE(G::canChangeSettings(consent));
  EXPECT_EQ(G::changeBlockedReason(consent), "Accept the privacy notice to make changes.");
  EXPECT_EQ(G::changeBlockedReason(ready(Kind::connecting)), "The connection is changing state\u2026");
  EXPECT_EQ(G::changeBlockedReason(ready(Kind::connected)),
            "Can't change while connected. Disconnect to adjust; changes apply on the next connection.");
  auto saving = ready(Kind::disconnected);
  saving.isUpdatingBypassPolicy = true;
  EXPECT_EQ(G::changeBlockedReason(saving), "Saving other changes\u2026");
  // No reason at all: a failed connection leaves the settings as free as a disconnected one.
  EXPECT_EQ(G::changeBlockedReason(ready(Kind::failed)), std::nullopt);
  // The route controls follow their own gate: usable while connected.
  EXPECT_EQ(G::routeChangeBlockedReason(ready(Kind::connected)), std::nullopt);
  EXPECT_EQ(G::routeChangeBlockedReason(consent), "Accept the privacy notice to make changes.");
  EXPECT_EQ(G::routeChangeBlockedReason(ready(Kind::connecting)), "The connection is changing state\u2026");
  EXPECT_EQ(G::routeChangeBlockedReason(saving), "Saving other changes\u2026");

  auto proxy = ready(Kind::disconnected);
  proxy.loopbackProxyEnabled = true;
  EXPECT_FALSE(G::isLocalProxyAvailable(proxy));  // transparent, no LAN sharing
  proxy.usesTunEngine = true;
  EXPECT_TRUE(G::isLocalProxyAvailable(proxy));
  // Starts afresh so that the loopback and tun flags are off again, which shows that LAN sharing
  // is enough by itself.
  proxy = ready(Kind::disconnected);
  proxy.allowLAN = true;
  EXPECT_TRUE(G::isLocalProxyAvailable(proxy));
}

}  // namespace
}  // namespace app
