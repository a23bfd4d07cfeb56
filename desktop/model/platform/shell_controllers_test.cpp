#include <gtest/gtest.h>

#include "desktop/model/platform/dock_visibility_controller.h"
#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/platform/runtime_environment_controller.h"
#include "desktop/model/platform/startup_controller.h"
#include "desktop/model/platform/tailscale_presence_monitor.h"
#include "kit/core/testing.h"

namespace app {
namespace {

TEST(DockVisibility, FollowsTheStoredChoiceAndAppliesOnlyWhatChanged) {
  kit::InMemoryDefaults defaults;
  FakeApplicationPresence presence;
  kit::testing::CapturedLog log;
  AppDockVisibilityController dock(defaults, presence);
  // Absent: shown, regular; already regular, so nothing set or logged,
  // but the application comes forward.
  EXPECT_FALSE(dock.isDockIconHidden());
  EXPECT_TRUE(presence.policies.empty());
  EXPECT_TRUE(log.records.empty());
  EXPECT_EQ(presence.activations, 1);

  dock.apply(true);
  ASSERT_EQ(presence.policies.size(), 1u);
  EXPECT_TRUE(log.contains("stage=dockVisibility apply isDockIconHidden=0 targetPolicy=0 previousPolicy=0 result=1 force=1"));

  dock.setDockIconHidden(true);
  EXPECT_EQ(presence.policy, ActivationPolicy::accessory);
  EXPECT_EQ(defaults.boolean(AppDockVisibilityController::kHideDockIconKey)->value_or(false), true);
  EXPECT_EQ(presence.activations, 2);  // hidden: not brought forward
  const auto policiesSet = presence.policies.size();
  dock.setDockIconHidden(true);  // same value: nothing
  EXPECT_EQ(presence.policies.size(), policiesSet);

  // A refused policy shows only in the log; the choice stays.
  presence.policy = ActivationPolicy::regular;
  presence.refuses = true;
  AppDockVisibilityController relaunched(defaults, presence);
  EXPECT_TRUE(relaunched.isDockIconHidden());
  EXPECT_TRUE(log.contains("isDockIconHidden=1 targetPolicy=1 previousPolicy=0 result=0 force=0"));
}

TEST(StartupController, RegistersOnlyWhenNeededAndPublishesFailures) {
  FakeLoginItemService service;
  kit::testing::CapturedLog log;
  AppStartupController startup(service);
  EXPECT_FALSE(startup.isLaunchAtLoginEnabled());

  startup.setLaunchAtLoginEnabled(true);
  EXPECT_EQ(service.registrations, 1);
  EXPECT_TRUE(startup.isLaunchAtLoginEnabled());
  EXPECT_TRUE(log.contains("stage=startup launchAtLogin updated enabled=1 status=1"));
  startup.setLaunchAtLoginEnabled(true);  // already enabled: no registration
  EXPECT_EQ(service.registrations, 1);

  // Waiting for approval counts as off and registers again.
  service.current = LoginItemStatus::requiresApproval;
  service.statusAfterRegister = LoginItemStatus::requiresApproval;
  startup.refreshStatus();
  startup.setLaunchAtLoginEnabled(true);
  EXPECT_EQ(service.registrations, 2);
  EXPECT_FALSE(startup.isLaunchAtLoginEnabled());

  service.failure = kit::Error{"writeFailed", "The autostart folder is read-only."};
  startup.setLaunchAtLoginEnabled(false);
  EXPECT_EQ(startup.errorMessage(), "The autostart folder is read-only.");
  EXPECT_EQ(startup.serviceStatus(), LoginItemStatus::requiresApproval);
  EXPECT_TRUE(log.contains("stage=startup launchAtLogin updateFailed error=The autostart folder is read-only."));
  service.failure.reset();
  startup.setLaunchAtLoginEnabled(false);
  EXPECT_FALSE(startup.errorMessage().has_value());
  EXPECT_EQ(service.unregistrations, 2);
  EXPECT_EQ(startup.serviceStatus(), LoginItemStatus::notRegistered);
}

TEST(RuntimeEnvironment, OnlyRealPathChangesAndEverySleepOrWakeBecomeEvents) {
  FakeSleepWakeSource sleepWake;
  FakeNetworkPathSource paths;
  std::vector<RuntimeEnvironmentEvent> events;
  using E = RuntimeEnvironmentEvent;
  NetworkPathFingerprint wifi{NetworkPathFingerprint::Status::satisfied, true, false, false, false, false, false,
                              "wlan0#3|192.168.1.5"};
  {
    AppRuntimeEnvironmentController controller([&](E e) { events.push_back(e); }, sleepWake, paths);
    paths.report(NetworkPathFingerprint{});  // the first only sets the baseline
    EXPECT_TRUE(events.empty());
    paths.report(wifi);
    paths.report(wifi);
    auto otherNetwork = wifi;
    otherNetwork.physicalSignature = "wlan0#3|10.0.0.7";  // same kinds and flags, another network
    paths.report(otherNetwork);
    auto down = otherNetwork;
    down.status = NetworkPathFingerprint::Status::unsatisfied;
    paths.report(down);
    paths.report(otherNetwork);
    EXPECT_EQ(controller.pathBaseline(), otherNetwork);
    sleepWake.announce(SleepWakeEvent::willSleep);
    sleepWake.announce(SleepWakeEvent::willSleep);
    sleepWake.announce(SleepWakeEvent::didWake);
  }
  EXPECT_EQ(events, (std::vector<E>{E::networkPathChanged, E::networkPathChanged, E::networkPathChanged,
                                    E::networkPathChanged, E::systemWillSleep, E::systemWillSleep, E::systemDidWake}));
  // Reports after the controller is gone reach nobody.
  sleepWake.announce(SleepWakeEvent::didWake);
  paths.report(NetworkPathFingerprint{});
  EXPECT_EQ(events.size(), 7u);
}

// The DNS page's view of Tailscale: absent until asked, then the check's
// answer, announced only when it changes.
TEST(TailscalePresenceMonitor, StartsAbsentAndPublishesWhatTheCheckFinds) {
  kit::TailscalePresence answer{true, false};
  int checks = 0;
  TailscalePresenceMonitor monitor([&] {
    ++checks;
    return answer;
  });
  int changes = 0;
  QObject::connect(&monitor, &TailscalePresenceMonitor::changed, [&] { ++changes; });
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(checks, 0);
  monitor.refresh();
  EXPECT_TRUE(monitor.isRunning());
  EXPECT_FALSE(monitor.usesExitNode());
  monitor.refresh();
  EXPECT_EQ(changes, 1);
  answer.usesExitNode = true;
  monitor.refresh();
  EXPECT_TRUE(monitor.usesExitNode());
  answer = kit::TailscalePresence::absent();
  monitor.refresh();
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(checks, 4);
}

}  // namespace
}  // namespace app
