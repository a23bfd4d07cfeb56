/*
 * Drives TunnelManager through sessions whose status the test sets, stored preferences, and a
 * scheduler moved by hand. The usual path is to store values or configurations, make the model,
 * run prepare() or connect(), push a status into a session, run the scheduler and then read state,
 * gates and log lines. That order matters, because the model reacts to a status when the scheduler
 * runs, not at the moment it is set. Log lines show which branch was taken where the final state
 * alone could not tell. The last test swaps the preferences store for a wrapper that alters what
 * is read back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/model/tunnel/model_test_fixture.h"
#include "kit/codecs/provider_configuration.h"

namespace app {
namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;
using kit::NetworkEngineMode;

TEST(TunnelManagerConstruction, FirstLaunchDefaultsAndStoredEngineTexts) {
  // With false the model comes up waiting for privacy consent. The fixtures below that pass no
  // argument come up in loading instead.
  ModelFixture f(false);
  auto& m = f.make();
  EXPECT_TRUE(m.isAutomaticRoutingResourceUpdateEnabled());
  EXPECT_TRUE(m.closesConnectionsOnProxySwitch());
  EXPECT_FALSE(m.testsLatencyWhenProxiesOpen());
  EXPECT_FALSE(m.isTrafficStatisticsEnabled());
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::transparent);
  EXPECT_EQ(m.state(), TunnelState::of(Kind::privacyConsentRequired));
  // The log names states by their diagnostic event, not by state_name(): loading is written as
  // "preparing" and privacyConsentRequired as "privacyRequired".
  EXPECT_TRUE(f.log.contains("stage=stateTransition from=preparing to=privacyRequired"));
  EXPECT_EQ(m.manager(), nullptr);  // construction loads no provider manager
  EXPECT_EQ(m.localProxySettings(), kit::LocalProxySettings::defaults());

  // Only the exact text "tun" selects the packet tunnel; a text that is
  // not a switch leaves a switch preference at its default.
  struct Case {
    kit::DefaultsValue stored;
    NetworkEngineMode expected;
  };
  // The rows cover a match, a match in the wrong letter case, a stored integer instead of text,
  // and the name of the default engine. The last three all end as transparent, so a wrongly typed
  // value is no error.
  for (const auto& c : {Case{std::string("tun"), NetworkEngineMode::tun},
                        Case{std::string("TUN"), NetworkEngineMode::transparent},
                        Case{std::int64_t{1}, NetworkEngineMode::transparent},
                        Case{std::string("transparent"), NetworkEngineMode::transparent}}) {
    // The preferences go in before make(), and no prepare() follows, so the expectations show what
    // a newly built model already holds.
    ModelFixture g;
    (void)g.defaults.set(TunnelManager::kNetworkEngineModeKey, c.stored);
    (void)g.defaults.set("closesConnectionsOnProxySwitch", std::string("false"));
    (void)g.defaults.set("trafficStatisticsEnabled", true);
    auto& n = g.make();
    EXPECT_EQ(n.networkEngineMode(), c.expected);
    // The stored text "false" is not a boolean, so this stays at its default of true. The real
    // boolean true stored for traffic statistics does replace its default of false.
    EXPECT_TRUE(n.closesConnectionsOnProxySwitch());
    EXPECT_TRUE(n.isTrafficStatisticsEnabled());
    EXPECT_EQ(n.state(), TunnelState::of(Kind::loading));
  }
}

// Every operation of another feature that opens or closes a gate is
// published, so a control bound to canToggleConnection reads it again; a
// flag set to what it already is publishes nothing.
TEST(TunnelManagerGates, EveryOperationFlagChangeIsPublished) {
  ModelFixture f;
  auto& m = f.make();
  f.run(m.prepare());
  int published = 0;
  // Connecting after prepare() keeps anything published during preparation out of the count.
  QObject::connect(&m, &TunnelManager::connectionGatesChanged, [&] { ++published; });
  // Pointers to members let one loop body cover the seven flags. A flag added to OperationFlags
  // has to be added to this list by hand to be covered.
  for (auto flag : {&OperationFlags::isRefreshingSubscription, &OperationFlags::isImportingProfile,
                    &OperationFlags::isUpdatingProfiles, &OperationFlags::isUpdatingBypassPolicy,
                    &OperationFlags::isUpdatingDNSRuntimePolicy, &OperationFlags::isUpdatingRoutingMode,
                    &OperationFlags::isTransferringProfiles}) {
    const int before = published;
    m.setOperation(flag, true);
    // For one flag the count goes up by one on true, stays on the repeated true, and goes up by
    // one on false. It therefore grows by two per flag, reaching 14 after the loop.
    EXPECT_EQ(published, before + 1);
    EXPECT_TRUE(m.operations().*flag);
    m.setOperation(flag, true);
    EXPECT_EQ(published, before + 1);
    m.setOperation(flag, false);
    EXPECT_EQ(published, before + 2);
  }
  m.setOperation(&OperationFlags::isUpdatingProfiles, true);
  // One raised flag is enough to close the gate, and lowering it opens the gate again without
  // another prepare().
  EXPECT_FALSE(m.canToggleConnection());
  m.setOperation(&OperationFlags::isUpdatingProfiles, false);
  EXPECT_TRUE(m.canToggleConnection());
}

TEST(TunnelManagerManagers, TwoSavedConfigurationsOfOneKindAreDuplicates) {
  ModelFixture f;
  f.save_configuration(ProviderManagerClass::transparentProxy,
                       std::string(kit::AppConstants::transparentProxyBundleIdentifier));
  f.save_configuration(ProviderManagerClass::transparentProxy,
                       std::string(kit::AppConstants::transparentProxyBundleIdentifier));
  auto& m = f.make();
  // The optional separates a coroutine that did not finish (empty) from one that finished with an
  // error. The assertion below checks both before error() is read.
  std::optional<kit::Result<std::shared_ptr<ProviderManager>>> got;
  // The lambda is a coroutine and reaches its captures through the closure object, so it is kept
  // in a named variable that outlives the run instead of being called as a temporary.
  auto load = [&]() -> Task<void> { got = co_await m.loadOrCreateManager(); };
  f.run(load());
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().code, "duplicateConfigurations");
  // Both saved entries match, and the query itself still counts as a success. The failure is
  // logged as a separate step once more than one match is seen.
  EXPECT_TRUE(f.log.contains("stage=queryManagers success total=2 matching=2"));
  EXPECT_TRUE(f.log.contains("stage=queryManagers failed reason=duplicates"));

  // Preparation records the failure under context 1.
  f.run(m.prepare());
  EXPECT_TRUE(m.state().is(Kind::failed));
  EXPECT_EQ(m.failureContext(), kit::ConnectionFailureContext::networkConfiguration);
}

TEST(TunnelManagerManagers, ForeignConfigurationsCountButAreNotOurs) {
  ModelFixture f;
  // Three ways not to match: another bundle identifier, no identifier at all, and the right
  // identifier saved with a trailing false. All three are counted in total=3 and none in
  // matching=0, so they do not trigger the duplicate error either.
  f.save_configuration(ProviderManagerClass::transparentProxy, std::string("org.example.other"));
  f.save_configuration(ProviderManagerClass::transparentProxy, std::nullopt);
  f.save_configuration(ProviderManagerClass::transparentProxy,
                       std::string(kit::AppConstants::transparentProxyBundleIdentifier), false);
  auto& m = f.make();
  f.run(m.prepare());
  // With nothing matching, preparation creates a configuration of its own. The three saved ones do
  // not stop it from reaching disconnected.
  ASSERT_NE(m.manager(), nullptr);
  EXPECT_TRUE(f.log.contains("stage=queryManagers success total=3 matching=0"));
  EXPECT_TRUE(f.log.contains("stage=createManager reload success"));
  const auto& p = *m.manager()->protocolConfiguration;
  EXPECT_EQ(p.serverAddress, "Local transparent proxy");
  EXPECT_TRUE(m.manager()->isEnabled);
  // The transparent engine's configuration carries the fixed local proxy.
  auto proxy = kit::TunnelProviderConfigurationCodec::localProxySettings(*p.providerConfiguration);
  EXPECT_EQ(*proxy, (kit::LocalProxySettings{1, false, 7890, 7891, false}));
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));

  // requireManager answers the attached one from then on.
  std::shared_ptr<ProviderManager> again;
  auto require = [&]() -> Task<void> { again = *(co_await m.requireManager()); };
  f.run(require());
  // Comparing shared pointers compares object identity, so this proves that the very same manager
  // is handed out and not an equal copy.
  EXPECT_EQ(again, m.manager());
  EXPECT_TRUE(f.log.contains("stage=requireManager source=cache"));
}

TEST(TunnelManagerStatus, StatusToStateTable) {
  struct Row {
    int status;
    Kind state;
    int stage;
  };
  // From a prepared, disconnected model (no connection expected): each
  // status on its own.
  for (const auto& row : {Row{0, Kind::disconnected, 0}, Row{1, Kind::disconnected, 0}, Row{2, Kind::connecting, 1},
                          Row{3, Kind::connected, 2}, Row{4, Kind::recovering, 1}, Row{5, Kind::disconnecting, 0},
                          Row{6, Kind::failed, 0}, Row{42, Kind::failed, 0}}) {
    SCOPED_TRACE(row.status);
    // A new fixture per row is needed because a status is judged against the one before it. Status
    // 1 after a prepared, disconnected model is plain disconnected, while the next test gets
    // failed for the same status after connected.
    ModelFixture f;
    auto& m = f.make();
    f.run(m.prepare());
    ASSERT_EQ(m.state(), TunnelState::of(Kind::disconnected));
    f.transparentSession->set_status(static_cast<ProviderStatus>(row.status));
    f.scheduler.run_pending();
    EXPECT_EQ(m.state().kind, row.state);
    // Connected gives stage 2 here. The readiness test further down sets a readiness group and
    // sees stage 3 until the check is marked as verified.
    EXPECT_EQ(m.connectionStage(), row.stage);
    if (row.state == Kind::failed) {
      EXPECT_EQ(m.state().failureText, "Unknown network extension status");
      EXPECT_EQ(m.failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
    }
    if (row.state == Kind::recovering) EXPECT_TRUE(m.recoveryAttemptID());
    // Nobody asked this model to stop, so it adopts the stop it observes: it gets an attempt ID
    // like a requested stop, but does not count it as its own.
    if (row.state == Kind::disconnecting) {
      EXPECT_TRUE(m.disconnectionAttemptID());
      EXPECT_FALSE(m.disconnectionWasSelfInitiated());
      EXPECT_TRUE(f.log.contains("stage=updateState adoptingDisconnectingStatus"));
    }
    if (row.state == Kind::connected) {
      // The session keeps the engine and routing mode it connected with, apart from the
      // preferences. The routing mode is cleared again when the session ends, as the next test
      // checks.
      EXPECT_EQ(m.sessionNetworkEngineMode(), NetworkEngineMode::transparent);
      EXPECT_EQ(m.sessionRoutingMode(), kit::RoutingMode::rule);
      EXPECT_TRUE(m.connectedSince());
      EXPECT_TRUE(m.isTelemetryPolling());
    }
  }
}

TEST(TunnelManagerStatus, StopsAskedForAndNotAskedFor) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  ASSERT_EQ(m.state(), TunnelState::of(Kind::connected));

  // Straight from connected to disconnected without a request.
  f.transparentSession->set_status(ProviderStatus::disconnected);
  f.scheduler.run_pending();
  // The previous status is what turns this into a failure: 3 is connected and 1 is disconnected,
  // with no stop attempt open in between.
  EXPECT_TRUE(f.log.contains("stage=updateState unexpectedTerminal status=1 previous=3"));
  EXPECT_TRUE(m.state().is(Kind::failed));
  EXPECT_EQ(m.failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
  EXPECT_FALSE(m.connectedSince());

  // A stop the model asked for, passing through connected on the way.
  (void)f.transparentSession->startTunnel({}, std::nullopt);
  // Starting a session takes simulated time, so the scheduler runs until idle here. For a status
  // set directly, running the pending work is enough.
  f.scheduler.run_until_idle();
  ASSERT_EQ(m.state(), TunnelState::of(Kind::connected));
  // Arming the watchdog marks a stop as under way. The test then plays the session's statuses
  // itself.
  m.armDisconnectionWatchdog(true);
  f.transparentSession->set_status(ProviderStatus::connected);
  f.scheduler.run_pending();
  // A connected status that arrives during the stop must not bring the model back to connected.
  // Otherwise the disconnected status that follows would look like an unexpected end and be shown
  // as a failure.
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnecting));
  f.transparentSession->set_status(ProviderStatus::disconnected);
  f.scheduler.run_pending();
  // The same step from connected to disconnected failed above. With the stop attempt open it ends
  // as disconnected, and the attempt and the session's routing mode are cleared.
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));
  EXPECT_FALSE(m.disconnectionAttemptID());
  EXPECT_FALSE(m.sessionRoutingMode());
}

TEST(TunnelManagerStatus, ReadinessRunsOncePerProviderConnection) {
  ModelFixture f;
  // The group is set before connect(), because the check begins when the connected status arrives.
  f.make().readinessGroups = {"Proxy"};
  f.connect();
  auto& m = *f.model;
  ASSERT_EQ(m.state(), TunnelState::of(Kind::connected));
  auto first = m.providerConnectionID();
  ASSERT_TRUE(first);
  EXPECT_EQ(m.readinessChecksBegun(), 1);
  EXPECT_EQ(m.connectionStage(), 3);
  // Verification is reported for a particular connection ID. It takes the stage from 3 back to 2,
  // which is read below after the repeated status.
  m.markReadinessVerified(*first);

  // The same connected status again: same connection, no second check.
  f.transparentSession->set_status(ProviderStatus::connected);
  f.scheduler.run_pending();
  EXPECT_EQ(m.providerConnectionID(), first);
  EXPECT_EQ(m.readinessChecksBegun(), 1);
  EXPECT_EQ(m.connectionStage(), 2);

  // Reasserting drops the identity; back to connected is a new
  // connection with its own check.
  f.transparentSession->set_status(ProviderStatus::reasserting);
  f.scheduler.run_pending();
  EXPECT_EQ(m.state(), TunnelState::of(Kind::recovering));
  EXPECT_FALSE(m.providerConnectionID());
  f.transparentSession->set_status(ProviderStatus::connected);
  f.scheduler.run_pending();
  ASSERT_TRUE(m.providerConnectionID());
  // The new ID is what allows the second check: the count goes from 1 to 2 although the status
  // value is the same connected as before.
  EXPECT_NE(m.providerConnectionID(), first);
  EXPECT_EQ(m.readinessChecksBegun(), 2);
  EXPECT_FALSE(m.recoveryAttemptID());
}

TEST(TunnelManagerLookup, ARemovedConfigurationFileReadsAsDisconnected) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  ASSERT_EQ(m.state(), TunnelState::of(Kind::connected));
  // The store keeps one file per manager, named after its identifier, so removing this file
  // removes just the configuration the model is attached to.
  auto file = f.preferences->directory() / (m.manager()->identifier() + ".json");
  ASSERT_TRUE(std::filesystem::remove(file));
  // The directory watcher reports the removal through the event loop.
  testing::wait_until([&] {
    f.scheduler.run_until_idle();
    return m.state().is(Kind::disconnected);
  });
  // The model was connected, yet this ends as disconnected and not as failed. A missing
  // configuration is treated differently from a session that drops, and the manager is let go.
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));
  EXPECT_EQ(m.manager(), nullptr);
  EXPECT_TRUE(f.log.contains("stage=configurationChange reload result=missing"));
}

TEST(TunnelManagerLookup, ChangesWhileTheModelSavesAreIgnored) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  // The model's own save during persistence announces a change that the
  // reload ignores.
  std::optional<kit::Result<void>> persisted;
  auto persist = [&]() -> Task<void> {
    // The manager is fetched anew on each run and moved into the call, so the same lambda can be
    // run a second time below.
    auto manager = m.manager();
    persisted = co_await m.persistProviderConfiguration(kit::RoutingMode::global, m.providerLocalProxySettings(),
                                                        std::move(manager));
  };
  f.run(persist());
  ASSERT_TRUE(persisted && persisted->ok());
  EXPECT_TRUE(f.log.contains("stage=persistConfiguration verification success"));
  EXPECT_TRUE(f.log.contains("stage=configurationChange ignored reason=busyOrReview"));

  // Unchanged values: one reload and no save.
  f.log.records.clear();
  // The log was cleared first, because the absence of "save begin" can be checked only on a log
  // without the lines of the first run.
  f.run(persist());
  EXPECT_TRUE(f.log.contains("stage=persistConfiguration skipped reason=unchanged"));
  EXPECT_FALSE(f.log.contains("stage=persistConfiguration save begin"));
}

TEST(TunnelManagerProviderConfiguration, LocalProxySettersFollowTheEngineAndTheGate) {
  ModelFixture f;
  (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
  auto& m = f.make();
  f.run(m.prepare());
  // The order of the setters decides the messages: enabling the proxy first gives the loopback
  // text, and turning on LAN access then replaces it.
  m.setLocalProxyEnabled(true);
  EXPECT_EQ(m.localProxySettingsMessage(), "The loopback proxy will start with the next TUN connection.");
  m.setLocalProxyAllowsLAN(true);
  EXPECT_EQ(m.localProxySettingsMessage(), "LAN shared proxy is active.");
  // With LAN access on, the provider's loopback proxy stays off.
  EXPECT_FALSE(m.providerLocalProxySettings().loopbackProxyEnabled);
  EXPECT_EQ(m.providerLocalProxySettings().mixedPort, 7890);
  m.setLocalProxyMixedPort(7891);  // equal ports: refused, nothing changes
  EXPECT_EQ(m.localProxySettings().mixedPort, 7890);
  EXPECT_NE(m.localProxySettingsMessage(), "LAN shared proxy is active.");

  (void)f.tunSession->startTunnel({}, std::nullopt);
  // Half a second leaves the session part of the way to connected, which is enough to close the
  // gate. The refused change leaves allowLAN at true and explains itself in the message.
  f.scheduler.advance(500ms);  // connecting
  m.setLocalProxyAllowsLAN(false);
  EXPECT_EQ(m.localProxySettingsMessage(), "Disconnect before changing the local proxy.");
  EXPECT_TRUE(m.localProxySettings().allowLAN);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;
using kit::NetworkEngineMode;

TEST(TunnelManagerEngines, PreparingOneEngineStopsTheOtherOnly) {
  ModelFixture f;
  // The packet tunnel is saved and running before the model exists, so prepare() finds the
  // opposing engine already connected.
  f.save_configuration(ProviderManagerClass::tunnelProvider, std::string(kit::AppConstants::tunnelBundleIdentifier));
  (void)f.tunSession->startTunnel({}, std::nullopt);
  f.scheduler.run_until_idle();
  ASSERT_EQ(f.tunSession->status(), ProviderStatus::connected);

  auto& m = f.make();  // transparent
  f.run(m.prepare());
  EXPECT_TRUE(f.log.contains("stage=deactivateOpposing stopVPNTunnel opposing="));
  // The stop counters show direction as well as effect: one stop for the tunnel and none for the
  // engine being prepared.
  EXPECT_EQ(f.tunSession->stops, 1);
  EXPECT_EQ(f.tunSession->status(), ProviderStatus::disconnected);
  EXPECT_EQ(f.transparentSession->stops, 0);

  // An opposing engine already down is left alone, without a line.
  f.log.records.clear();
  // The argument names the engine to keep, so the packet tunnel is the opposing one here. It is
  // already disconnected, and its counter stays at 1.
  f.run(m.deactivateOpposingTunnel(NetworkEngineMode::transparent));
  EXPECT_FALSE(f.log.contains("stage=deactivateOpposing"));
  EXPECT_EQ(f.tunSession->stops, 1);
}

TEST(TunnelManagerLookup, ASecondChangeDuringAReloadIsIgnored) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  f.log.records.clear();
  // Both changes are fired before the scheduler runs, so the second arrives while the reload begun
  // by the first is still open. It is dropped, not queued, and the session stays connected
  // throughout.
  f.preferences->configurationChanged.fire();
  f.preferences->configurationChanged.fire();
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.log.contains("stage=configurationChange reload begin"));
  EXPECT_TRUE(f.log.contains("stage=configurationChange ignored reason=busyOrReview"));
  EXPECT_TRUE(f.log.contains("stage=configurationChange reload success"));
  EXPECT_EQ(m.state(), TunnelState::of(Kind::connected));
}

TEST(TunnelManagerProviderConfiguration, WaitingForAStatus) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  // Empty means still waiting, false means timed out, and true means the status was seen. A plain
  // bool could not tell the first two apart.
  std::optional<bool> already, never;
  auto wait = [&](std::optional<bool>& out) -> Task<void> {
    out = co_await m.waitForProviderStatus(ProviderStatus::connected, 10s);
  };
  auto before = f.scheduler.now();
  wait(already).detach();
  // The result is there without running the scheduler, so a status that already holds is answered
  // before the coroutine first suspends.
  EXPECT_EQ(already, true);  // no sleep at all
  EXPECT_EQ(f.scheduler.now(), before);

  // Without a manager there is no status to match, so the wait can end only by its timeout. At 9.9
  // s it is still open, and at 10.1 s the 10 s limit has passed and it yields false.
  m.detachManager();
  wait(never).detach();
  f.scheduler.advance(9900ms);
  EXPECT_FALSE(never);
  f.scheduler.advance(200ms);
  EXPECT_EQ(never, false);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Preferences whose reload after a save shows another routing mode, as a
// system that silently kept an older configuration would.
class ForgetfulPreferences final : public ProviderPreferences {
 public:
  ForgetfulPreferences(std::shared_ptr<ProviderPreferences> inner, std::shared_ptr<ProviderConnection> session)
      : inner_(std::move(inner)), session_(std::move(session)) {}
  Task<kit::Result<std::vector<std::shared_ptr<ProviderManager>>>> loadAll(ProviderManagerClass cls) override {
    co_return co_await inner_->loadAll(cls);
  }
  // Managers of this store save and load through it.
  std::shared_ptr<ProviderManager> makeManager(ProviderManagerClass cls) override {
    // The inner store's manager is made just for its identifier. The one returned is bound to this
    // object, so its reload passes through the altered load(). shared_from_this() requires this
    // store to be owned by a shared_ptr, as the test arranges with make_shared.
    return std::make_shared<ProviderManager>(cls, inner_->makeManager(cls)->identifier(), shared_from_this(), session_);
  }
  Task<kit::Result<void>> save(ProviderManager& m) override {
    saved_ = true;
    co_return co_await inner_->save(m);
  }
  Task<kit::Result<void>> load(ProviderManager& m) override {
    auto loaded = co_await inner_->load(m);
    // Loads before the first save pass through unchanged. Afterwards a successful load reports
    // direct routing, so a caller that saved global finds a mismatch. A failed load, or one
    // without a protocol, is returned as it came.
    if (loaded.ok() && saved_ && m.protocolConfiguration) {
      m.protocolConfiguration->providerConfiguration = kit::TunnelProviderConfigurationCodec::setting(
          kit::RoutingMode::direct, kit::LocalProxySettings{}, false, std::nullopt);
    }
    co_return loaded;
  }
  Task<kit::Result<void>> remove(ProviderManager& m) override { co_return co_await inner_->remove(m); }

 private:
  std::shared_ptr<ProviderPreferences> inner_;
  std::shared_ptr<ProviderConnection> session_;
  bool saved_ = false;
};

TEST(TunnelManagerProviderConfiguration, WhatTheSystemHoldsAfterTheSaveIsVerified) {
  testing::ModelFixture f;
  auto forgetful = std::make_shared<ForgetfulPreferences>(f.preferences, f.transparentSession);
  // The fixture gives up its own reference; the wrapper's inner_ keeps the store alive.
  f.preferences = nullptr;
  TunnelManager::Inputs inputs{f.scheduler, f.defaults, forgetful, f.activator, nullptr, nullptr};
  // The model is built by hand so that it uses the wrapper. It is declared after the fixture, so
  // it is destroyed before the scheduler and defaults it was given.
  TunnelManager m(std::move(inputs));
  std::shared_ptr<ProviderManager> manager;
  std::optional<kit::Result<void>> persisted, invalid;
  auto go = [&]() -> Task<void> {
    manager = *(co_await m.loadOrCreateManager());
    auto target = manager;
    persisted = co_await m.persistProviderConfiguration(kit::RoutingMode::global, m.providerLocalProxySettings(),
                                                        std::move(target));
    manager->protocolConfiguration->isTunnelProviderProtocol = false;
    // The cleared flag is saved too, so that a reload during the next call brings it back instead
    // of undoing it. The wrapper's load() changes only the provider configuration, not this flag.
    co_await manager->saveToPreferences();
    auto again = manager;
    invalid = co_await m.persistProviderConfiguration(kit::RoutingMode::global, m.providerLocalProxySettings(),
                                                      std::move(again));
  };
  std::move(go()).detach();
  f.scheduler.run_until_idle();
  ASSERT_TRUE(persisted && invalid);
  EXPECT_EQ(persisted->error().code, "configurationDidNotPersist");
  EXPECT_TRUE(f.log.contains("stage=persistConfiguration failed reason=verification"));
  EXPECT_EQ(invalid->error().code, "invalidProtocolConfiguration");
  EXPECT_TRUE(f.log.contains("stage=persistConfiguration failed reason=invalidProtocol"));
  // Both calls ended in an error, and neither may leave the persisting flag raised.
  EXPECT_FALSE(m.isPersistingConfiguration());
}

}  // namespace
}  // namespace app
