#include <gtest/gtest.h>

#include "desktop/model/tunnel/model_test_fixture.h"

namespace app {
namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;

// A model on the tun engine, prepared and connected through a request of
// the user, whose provider afterwards stays connecting after each start
// until the test says otherwise.
struct Reconnecting : ModelFixture {
  TunnelManager* m = nullptr;
  Reconnecting() {
    (void)defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
    m = &make();
    run(m->prepare());
    std::move(m->setEnabled(true)).detach();
    scheduler.advance(1s);
    tunSession->connectAfter = std::nullopt;
  }
  void drop() {
    tunSession->set_status(ProviderStatus::disconnected);
    scheduler.run_pending();
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : log.records) n += r.message.find(text) != std::string::npos;
    return n;
  }
};

TEST(AutomaticReconnect, UnexpectedStopsRecoverWithinThePolicysAttempts) {
  Reconnecting f;
  ASSERT_EQ(f.m->state(), TunnelState::of(Kind::connected));

  // Each stop leads to recovering and one scheduled attempt after the
  // policy's delay; each attempt is one more start of the provider.
  const struct {
    int attempt;
    Duration delay;
    const char* scheduled;
  } steps[] = {{0, 2s, "delaySeconds=2.000000"}, {1, 5s, "delaySeconds=5.000000"}, {2, 10s, "delaySeconds=10.000000"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.attempt);
    const int starts = f.tunSession->starts;
    f.drop();
    EXPECT_EQ(f.m->state(), TunnelState::of(Kind::recovering));
    EXPECT_TRUE(f.log.contains("stage=automaticReconnect scheduled attempt=" + std::to_string(step.attempt) + " " +
                               step.scheduled));
    EXPECT_EQ(f.m->automaticReconnectAttempt(), step.attempt + 1);
    f.scheduler.advance(step.delay - 1ms);
    EXPECT_EQ(f.tunSession->starts, starts);
    f.scheduler.advance(1ms);
    EXPECT_TRUE(f.log.contains("stage=automaticReconnect attempting attempt=" + std::to_string(step.attempt)));
    EXPECT_EQ(f.tunSession->starts, starts + 1);
    EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connecting));
  }
  // The fourth stop finds the attempts used up: a failure, and a decline.
  f.drop();
  EXPECT_TRUE(f.m->state().is(Kind::failed));
  EXPECT_EQ(f.m->failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
  EXPECT_TRUE(f.log.contains("stage=automaticReconnect declined attempt=3 userIntendsToConnect=true"));
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.tunSession->starts, 4);
  EXPECT_FALSE(f.m->isAutomaticReconnectPending());
}

// A start the provider ends with a cause it names: what the user sees is
// that cause with its next step, nothing retries it in the background, and
// no wish to connect is left for a later, unrelated action to act on.
TEST(AutomaticReconnect, ACauseTheProviderNamesIsShownAndNotRetried) {
  const struct {
    const char* code;
    const char* text;
    kit::ConnectionFailureContext context;
  } rows[] = {
      {"tunPermissionDenied", "The TUN engine is not allowed to create its network device on this computer.",
       kit::ConnectionFailureContext::networkConfiguration},
      // The computer's device: not the profile's fault, and its own step.
      {"tunUnavailable", "This computer offers no TUN device (/dev/net/tun).",
       kit::ConnectionFailureContext::deviceUnavailable},
      // A device node this user may not open: no permission setup helps.
      {"tunDeviceNotAccessible", "The device /dev/net/tun is not accessible to this user. Ask an administrator",
       kit::ConnectionFailureContext::deviceUnavailable},
      {"providerUnavailable", "The network extension could not be started.",
       kit::ConnectionFailureContext::networkConfiguration},
      // Any other cause is shown in the provider's own words.
      {"networkSettingsFailed", "The routes could not be set: File exists",
       kit::ConnectionFailureContext::providerStoppedEarly},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    ModelFixture f;
    (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
    auto& m = f.make();
    f.run(m.prepare());
    f.tunSession->connectAfter = std::nullopt;
    std::move(m.setEnabled(true)).detach();
    f.scheduler.advance(1s);
    ASSERT_EQ(m.state(), TunnelState::of(Kind::connecting));
    f.tunSession->lastDisconnectError = kit::make_error(row.code, "The routes could not be set: File exists");
    f.tunSession->set_status(ProviderStatus::disconnected);
    f.scheduler.run_pending();

    ASSERT_TRUE(m.state().is(Kind::failed));
    EXPECT_EQ(m.state().failureText.rfind(row.text, 0), 0u) << m.state().failureText;
    EXPECT_EQ(m.state().failureText.find("conflicting"), std::string::npos);
    if (std::string_view(row.code) == "tunDeviceNotAccessible") {
      EXPECT_NE(m.state().failureText.find("sudo chmod 0666 /dev/net/tun"), std::string::npos);
      EXPECT_EQ(m.state().failureText.find("Set Up Permissions"), std::string::npos);
    }
    EXPECT_EQ(m.failureContext(), row.context);
    // One cause, one next step: a device cause gets no second line about
    // the profile and no "Review Profiles".
    if (row.context == kit::ConnectionFailureContext::deviceUnavailable) {
      EXPECT_EQ(m.recoveryPlan(), (kit::ConnectionRecoveryPlan{4, 2, 2}));
    }
    EXPECT_FALSE(m.isAutomaticReconnectPending());
    EXPECT_FALSE(m.userIntendsToConnect());
    EXPECT_TRUE(f.log.contains("stage=connectIntent released reason=causeNotTransient"));
    auto intent = kit::ConnectionIntentStore(f.defaults).load();
    ASSERT_TRUE(intent.ok() && *intent);
    EXPECT_FALSE((*intent)->wantsConnection);
    EXPECT_TRUE(m.canToggleConnection());

    // No attempt follows, and switching the engine afterwards only
    // switches it.
    f.scheduler.run_until_idle();
    EXPECT_EQ(f.tunSession->starts, 1);
    f.run(m.setNetworkEngineMode(kit::NetworkEngineMode::transparent));
    EXPECT_EQ(m.networkEngineMode(), kit::NetworkEngineMode::transparent);
    EXPECT_EQ(f.transparentSession->starts, 0);
    EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));
  }
}

// A provider that ends without a cause may have crashed: that one is
// retried, and the wish to connect ends with the last attempt.
TEST(AutomaticReconnect, AStopWithoutACauseIsRetriedUntilTheAttemptsEndTheWish) {
  Reconnecting f;
  f.tunSession->lastDisconnectError = kit::make_error("providerExited", "The network extension stopped unexpectedly.");
  for (Duration delay : {2s, 5s, 10s}) {
    f.drop();
    EXPECT_EQ(f.m->state(), TunnelState::of(Kind::recovering));
    EXPECT_TRUE(f.m->userIntendsToConnect());
    f.scheduler.advance(delay);
  }
  f.drop();
  EXPECT_TRUE(f.m->state().is(Kind::failed));
  EXPECT_FALSE(f.m->userIntendsToConnect());
  EXPECT_TRUE(f.log.contains("stage=connectIntent released reason=retriesExhausted"));
  f.run(f.m->setNetworkEngineMode(kit::NetworkEngineMode::transparent));
  EXPECT_EQ(f.transparentSession->starts, 0);
}

// A connect of the user's that fails before any provider runs leaves no
// intent behind either.
TEST(AutomaticReconnect, AFailedRequestOfTheUsersLeavesNoIntent) {
  ModelFixture f;
  (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
  auto& m = f.make();
  f.run(m.prepare());
  f.tunSession->refuseStart = kit::make_error("providerRefused", "The provider refused to start.");
  f.run(m.setEnabled(true));
  ASSERT_TRUE(m.state().is(Kind::failed));
  EXPECT_EQ(m.state().failureText, "The provider refused to start.");
  EXPECT_FALSE(m.userIntendsToConnect());
  EXPECT_TRUE(f.log.contains("stage=connectIntent released reason=connectFailed"));
  auto intent = kit::ConnectionIntentStore(f.defaults).load();
  ASSERT_TRUE(intent.ok() && *intent);
  EXPECT_FALSE((*intent)->wantsConnection);
  f.run(m.setNetworkEngineMode(kit::NetworkEngineMode::transparent));
  EXPECT_EQ(f.transparentSession->starts, 0);
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));
}

TEST(AutomaticReconnect, ARecoveredConnectionResetsTheCounter) {
  Reconnecting f;
  f.tunSession->connectAfter = 1s;
  f.drop();
  f.scheduler.advance(2s);
  EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connecting));
  f.scheduler.advance(1s);
  EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connected));
  EXPECT_TRUE(f.log.contains("stage=automaticReconnect recovered afterAttempts=1"));
  EXPECT_EQ(f.m->automaticReconnectAttempt(), 0);
  // The next stop starts counting from 0 again.
  f.drop();
  EXPECT_TRUE(f.log.contains("stage=automaticReconnect scheduled attempt=0"));
  EXPECT_EQ(f.count("stage=automaticReconnect scheduled attempt=0"), 2u);
}

TEST(AutomaticReconnect, TheUserTakesOverDuringTheDelay) {
  {
    // A disconnect cancels the pending attempt; none follows.
    Reconnecting f;
    f.drop();
    std::move(f.m->setEnabled(false)).detach();
    f.scheduler.run_pending();
    EXPECT_TRUE(f.log.contains("stage=automaticReconnect cancelled reason=userDisconnected"));
    const int starts = f.tunSession->starts;
    f.scheduler.run_until_idle();
    EXPECT_EQ(f.tunSession->starts, starts);
    EXPECT_FALSE(f.log.contains("stage=automaticReconnect attempting"));
  }
  {
    // The provider came back by itself before the attempt: nothing to do.
    Reconnecting f;
    f.drop();
    f.tunSession->set_status(ProviderStatus::connected);
    f.scheduler.run_pending();
    EXPECT_TRUE(f.log.contains("stage=automaticReconnect cancelled reason=connected"));
    f.m->scheduleAutomaticReconnect();  // a stray schedule finds the tunnel up
    f.scheduler.advance(5s);
    EXPECT_TRUE(f.log.contains("reason=alreadyActive"));
    EXPECT_EQ(f.tunSession->starts, 1);
  }
  {
    // A stop the user no longer wants reconnected is a failure at once.
    ModelFixture f;
    f.connect();
    f.transparentSession->set_status(ProviderStatus::disconnected);
    f.scheduler.run_pending();
    EXPECT_TRUE(f.model->state().is(Kind::failed));
    EXPECT_TRUE(f.log.contains("stage=automaticReconnect declined attempt=0 userIntendsToConnect=false"));
    // Cancelling with nothing scheduled logs nothing.
    f.model->cancelAutomaticReconnect("userConnected");
    EXPECT_FALSE(f.log.contains("stage=automaticReconnect cancelled"));
  }
}

// ----- restore at launch -----

struct Restoring : ModelFixture {
  TunnelManager* m = nullptr;
  explicit Restoring(bool wasConnected = true) {
    (void)defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
    (void)kit::ConnectionIntentStore(defaults).save(kit::ConnectionIntent{wasConnected, scheduler.wall_now()});
    m = &make();
  }
  void prepare() {
    std::move(m->prepare()).detach();
    scheduler.run_pending();
  }
  long line_of(std::string_view text) const {
    for (std::size_t i = 0; i < log.records.size(); ++i) {
      if (log.records[i].message.find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
};

TEST(StartupRestore, AStoredIntentReconnectsAtLaunch) {
  Restoring f;
  f.prepare();
  EXPECT_TRUE(f.m->hasBegunStartupRestore());
  EXPECT_TRUE(f.log.contains("stage=startupRestore begin wasConnectedBeforeTermination=true maxAttempts=3 "
                             "budgetSeconds=120.000000"));
  EXPECT_FALSE(f.log.contains("stage=startupRestore cancel reason=newStartupCycle"));
  EXPECT_TRUE(f.log.contains("stage=startupRestore attempt=0 triggering restore elapsed=0.0"));
  EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connecting));
  f.scheduler.advance(1s);
  EXPECT_EQ(f.m->state(), TunnelState::of(Kind::connected));
  f.scheduler.run_until_idle();
  // The connection cancels the run; the outcome wait was asleep.
  EXPECT_TRUE(f.log.contains("stage=startupRestore cancel reason=connected"));
  EXPECT_TRUE(f.log.contains("stage=startupRestore attempt=0 outcome=cancelled state=providerReady"));
  EXPECT_FALSE(f.log.contains("stage=startupRestore finished"));
  EXPECT_EQ(f.tunSession->starts, 1);

  // Once per process: a later preparation only says so.
  f.run(f.m->beginStartupRestoreIfNeeded());
  EXPECT_TRUE(f.log.contains("stage=startup autoReconnect skipped reason=alreadyRestoredThisLaunch"));
}

TEST(StartupRestore, NothingToRestoreOrAlreadyConnected) {
  {
    Restoring f(false);
    f.prepare();
    EXPECT_TRUE(f.log.contains("stage=startup autoReconnect skipped reason=wasNotConnectedBeforeTermination"));
    EXPECT_FALSE(f.m->hasBegunStartupRestore());
  }
  {
    // The provider kept running while the application was closed.
    Restoring f;
    (void)f.tunSession->startTunnel({}, std::nullopt);
    f.scheduler.advance(1s);
    f.prepare();
    f.scheduler.run_until_idle();
    EXPECT_TRUE(f.log.contains("stage=startupRestore finished reason=connected attempts=0 elapsed=0.0 state=providerReady"));
    EXPECT_EQ(f.tunSession->starts, 1);
  }
}

TEST(StartupRestore, WaitsForTheNetworkWithOneLine) {
  Restoring f;
  f.networkSatisfied = false;
  f.prepare();
  f.scheduler.advance(10s);
  EXPECT_TRUE(f.log.contains("stage=startupRestore waiting for=network attempts=0 elapsed=0.0 isPreparing=false "
                             "profile=true approvalRequired=false permitsStart=true reconnectPending=false "
                             "state=disconnected"));
  std::size_t waits = 0;
  for (const auto& r : f.log.records) waits += r.message.find("waiting for=network") != std::string::npos;
  EXPECT_EQ(waits, 1u);
  EXPECT_EQ(f.tunSession->starts, 0);
  f.networkSatisfied = true;
  f.scheduler.advance(500ms);
  EXPECT_EQ(f.tunSession->starts, 1);
  EXPECT_TRUE(f.log.contains("stage=startupRestore attempt=0 triggering restore elapsed=10.5"));
}

TEST(StartupRestore, GivesUpAfterThePolicysAttempts) {
  Restoring f;
  f.tunSession->refuseStart = kit::make_error("providerRefused", "The provider refused to start.");
  f.prepare();
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.log.contains("stage=startupRestore attempt=0 outcome=notConnected state=providerFailed"));
  EXPECT_TRUE(f.log.contains("stage=startupRestore attempt=2 triggering restore elapsed=9.0"));
  EXPECT_TRUE(f.log.contains("stage=startupRestore finished reason=attemptsExhausted attempts=3"));
  EXPECT_FALSE(f.log.contains("stage=startupRestore attempt=3"));
}

TEST(StartupRestore, TheUserDisconnectingEndsTheRunSilently) {
  Restoring f;
  f.networkSatisfied = false;
  f.prepare();
  std::move(f.m->setEnabled(false)).detach();
  f.scheduler.run_until_idle();
  EXPECT_TRUE(f.log.contains("stage=startupRestore cancel reason=userDisconnected"));
  EXPECT_FALSE(f.log.contains("stage=startupRestore aborted"));
  EXPECT_FALSE(f.log.contains("stage=startupRestore finished"));
  auto intent = kit::ConnectionIntentStore(f.defaults).load();
  ASSERT_TRUE(intent.ok() && *intent);
  EXPECT_FALSE((*intent)->wantsConnection);
}

}  // namespace
}  // namespace app
