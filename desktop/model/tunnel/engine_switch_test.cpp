#include <gtest/gtest.h>

#include "desktop/model/tunnel/model_test_fixture.h"

namespace app {
namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;
using kit::NetworkEngineMode;

std::optional<std::string> stored_engine(ModelFixture& f) {
  return f.defaults.text(TunnelManager::kNetworkEngineModeKey).value();
}

TEST(EngineSwitch, OfflineSwitchStoresTheModeAndPreparesAgain) {
  ModelFixture f;
  auto& m = f.make();
  f.run(m.prepare());
  ASSERT_EQ(m.state(), TunnelState::of(Kind::disconnected));
  auto before = m.manager();

  std::move(m.setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  EXPECT_EQ(m.state(), TunnelState::of(Kind::loading));
  EXPECT_TRUE(m.isSwitchingNetworkEngine());
  EXPECT_FALSE(m.networkEngineMessage());
  f.scheduler.run_until_idle();

  EXPECT_FALSE(m.isSwitchingNetworkEngine());
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::tun);
  EXPECT_EQ(stored_engine(f), "tun");
  EXPECT_EQ(m.networkEngineMessage(), "Network engine updated.");
  EXPECT_FALSE(m.networkEngineMessageIsError());
  ASSERT_NE(m.manager(), nullptr);
  EXPECT_NE(m.manager(), before);
  EXPECT_EQ(m.manager()->protocolConfiguration->providerBundleIdentifier,
            std::string(kit::AppConstants::tunnelBundleIdentifier));
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));

  // The same mode again, and a switch while connecting: nothing at all.
  std::move(m.setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  EXPECT_FALSE(m.isSwitchingNetworkEngine());
  (void)f.tunSession->startTunnel({}, std::nullopt);
  f.scheduler.run_pending();
  ASSERT_EQ(m.state(), TunnelState::of(Kind::connecting));
  std::move(m.setNetworkEngineMode(NetworkEngineMode::transparent)).detach();
  EXPECT_FALSE(m.isSwitchingNetworkEngine());
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::tun);
}

TEST(EngineSwitch, LiveSwitchBringsUpTheOtherEngine) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  ASSERT_EQ(m.state(), TunnelState::of(Kind::connected));

  std::move(m.setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  EXPECT_EQ(m.state(), TunnelState::of(Kind::connecting));
  EXPECT_EQ(m.networkEngineMessage(), "Switching network engine\u2026");
  f.scheduler.run_until_idle();

  EXPECT_EQ(m.state(), TunnelState::of(Kind::connected));
  EXPECT_EQ(m.networkEngineMessage(), "Network engine switched without manual disconnection.");
  EXPECT_FALSE(m.networkEngineMessageIsError());
  EXPECT_EQ(m.sessionNetworkEngineMode(), NetworkEngineMode::tun);
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::tun);
  EXPECT_EQ(stored_engine(f), "tun");
  EXPECT_EQ(f.transparentSession->status(), ProviderStatus::disconnected);
  EXPECT_EQ(f.tunSession->starts, 1);
  auto started = kit::ProviderLaunchSnapshotCodec::decode(f.tunSession->lastStartOptions);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->profileText, "mode: rule\n");
  // Preparation activated the transparent provider, the switch the tunnel.
  EXPECT_EQ(f.activator.activated,
            (std::vector<std::string>{std::string(kit::AppConstants::transparentProxyBundleIdentifier),
                                      std::string(kit::AppConstants::tunnelBundleIdentifier)}));
  EXPECT_FALSE(m.isSwitchingNetworkEngine());
  EXPECT_TRUE(f.log.contains("stage=persistConfiguration reloadBeforeSave success"));
}

// The provider of the engine left behind is used by no engine mode: it is
// retired (its program ends once stopped), offline or live, and the one
// taken into use is not.
TEST(EngineSwitch, TheProviderNoEngineUsesIsRetired) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "offline");
    ModelFixture f;
    if (live) {
      f.connect();
    } else {
      f.run(f.make().prepare());
    }
    auto& m = *f.model;
    EXPECT_EQ(f.transparentSession->retirements, 0);
    f.run(m.setNetworkEngineMode(NetworkEngineMode::tun));
    ASSERT_EQ(m.networkEngineMode(), NetworkEngineMode::tun);
    EXPECT_EQ(m.state(), TunnelState::of(live ? Kind::connected : Kind::disconnected));
    EXPECT_EQ(f.transparentSession->status(), ProviderStatus::disconnected);
    EXPECT_GE(f.transparentSession->retirements, 1);
    EXPECT_EQ(f.tunSession->retirements, 0);
    // And back: now the tunnel's provider is the one no engine uses.
    f.run(m.setNetworkEngineMode(NetworkEngineMode::transparent));
    ASSERT_EQ(m.networkEngineMode(), NetworkEngineMode::transparent);
    EXPECT_GE(f.tunSession->retirements, 1);
    EXPECT_EQ(f.tunSession->status(), ProviderStatus::disconnected);
  }
}

TEST(EngineSwitch, ANewEngineThatNeverConnectsRestoresThePreviousOne) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  f.tunSession->connectAfter.reset();  // the packet tunnel never comes up

  std::move(m.setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  f.scheduler.run_until_idle();

  EXPECT_EQ(m.state(), TunnelState::of(Kind::connected));
  EXPECT_EQ(m.networkEngineMessage(), "The new network engine could not connect. The previous engine was restored.");
  EXPECT_TRUE(m.networkEngineMessageIsError());
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::transparent);
  EXPECT_EQ(stored_engine(f), "transparent");
  EXPECT_EQ(m.sessionNetworkEngineMode(), NetworkEngineMode::transparent);
  EXPECT_EQ(f.tunSession->status(), ProviderStatus::disconnected);  // stopped before the rollback
  EXPECT_EQ(f.transparentSession->status(), ProviderStatus::connected);
  // Ten seconds of waiting for the new engine passed on the clock.
  EXPECT_GE(f.scheduler.now(), Duration(10s));
}

// Connected in Transparent, a live switch to TUN whose provider starts and
// then stops with `cause`; false if the provider was never started.
bool switch_to_tun_fails_with(ModelFixture& f, kit::Error cause) {
  f.connect();
  f.tunSession->connectAfter.reset();
  std::move(f.model->setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  for (int i = 0; i < 1000 && f.tunSession->starts == 0; ++i) f.scheduler.advance(10ms);
  if (f.tunSession->starts != 1) return false;
  f.tunSession->lastDisconnectError = std::move(cause);
  f.tunSession->set_status(ProviderStatus::disconnected);
  f.scheduler.run_until_idle();
  return true;
}

// The new engine's provider names why it stopped: the previous engine
// comes back, and the message says what stopped the new one, its next
// step and where Corvane went, as a direct connect shows the cause.
TEST(EngineSwitch, ACauseTheNewEnginesProviderNamesIsShownWithTheWayBack) {
  ModelFixture f;
  ASSERT_TRUE(switch_to_tun_fails_with(f, kit::make_error("tunPermissionDenied",
                                                          "The TUN device cannot be created: Operation not permitted")));
  auto& m = *f.model;

  EXPECT_EQ(m.state(), TunnelState::of(Kind::connected));
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::transparent);
  EXPECT_EQ(f.transparentSession->status(), ProviderStatus::connected);
  ASSERT_TRUE(m.networkEngineMessage());
  EXPECT_EQ(m.networkEngineMessage()->rfind("TUN could not start: The TUN engine is not allowed to create its "
                                            "network device on this computer.",
                                            0),
            0u)
      << *m.networkEngineMessage();
  EXPECT_NE(m.networkEngineMessage()->find("Set Up Permissions Again"), std::string::npos);
  EXPECT_TRUE(m.networkEngineMessage()->ends_with(" Corvane went back to Transparent."));
  EXPECT_TRUE(m.networkEngineMessageIsError());
  ASSERT_TRUE(m.engineSwitchFailure());
  EXPECT_EQ(m.engineSwitchFailure()->target, NetworkEngineMode::tun);
  EXPECT_EQ(m.engineSwitchFailure()->restored, NetworkEngineMode::transparent);

  // The next switch replaces it.
  f.tunSession->connectAfter = 0s;
  f.tunSession->lastDisconnectError.reset();
  f.run(m.setNetworkEngineMode(NetworkEngineMode::tun));
  EXPECT_EQ(m.networkEngineMode(), NetworkEngineMode::tun);
  EXPECT_FALSE(m.engineSwitchFailure());
  EXPECT_FALSE(m.networkEngineMessageIsError());
}

// The user's own disconnect ends what the switch had to say.
TEST(EngineSwitch, ADisconnectEndsTheSwitchsExplanation) {
  ModelFixture f;
  ASSERT_TRUE(switch_to_tun_fails_with(f, kit::make_error("tunUnavailable", "/dev/net/tun cannot be opened: No such device")));
  auto& m = *f.model;
  ASSERT_TRUE(m.engineSwitchFailure());
  EXPECT_EQ(m.engineSwitchFailure()->cause.rfind("This computer offers no TUN device", 0), 0u);

  f.run(m.setEnabled(false));
  EXPECT_FALSE(m.engineSwitchFailure());
}

TEST(EngineSwitch, BothEnginesFailing) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  f.tunSession->connectAfter.reset();
  f.transparentSession->connectAfter.reset();

  std::move(m.setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  f.scheduler.run_until_idle();

  EXPECT_TRUE(m.state().is(Kind::failed));
  EXPECT_EQ(m.networkEngineMessage(), "The new network engine and automatic rollback both failed.");
  EXPECT_TRUE(m.networkEngineMessageIsError());
  EXPECT_EQ(m.failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
  EXPECT_FALSE(m.isSwitchingNetworkEngine());
  EXPECT_NE(f.transparentSession->status(), ProviderStatus::connecting);
}

TEST(EngineSwitch, ACancelledSwitchStopsAtItsNextStepAndKeepsTheMessage) {
  ModelFixture f;
  f.connect();
  auto& m = *f.model;
  f.activator.asksApproval = true;
  f.activator.hold.emplace();

  std::move(m.setNetworkEngineMode(NetworkEngineMode::tun)).detach();
  f.scheduler.run_until_idle();
  // The prepare step waits for the activation, which waits for approval.
  ASSERT_TRUE(m.isSwitchingNetworkEngine());
  EXPECT_TRUE(m.systemExtensionApprovalRequired());
  EXPECT_EQ(m.failureContext(), kit::ConnectionFailureContext::networkConfiguration);

  m.engineReconnect().cancel();  // a disconnect request
  f.activator.hold->complete(kit::ok());
  f.scheduler.run_until_idle();

  EXPECT_FALSE(m.isSwitchingNetworkEngine());
  EXPECT_EQ(m.networkEngineMessage(), "Switching network engine\u2026");
  EXPECT_EQ(f.tunSession->starts, 0);
  EXPECT_NE(m.state(), TunnelState::of(Kind::connecting));
}

}  // namespace
}  // namespace app
