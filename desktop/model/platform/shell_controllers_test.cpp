#include <gtest/gtest.h>

#include "desktop/model/platform/dock_visibility_controller.h"
#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/platform/keyring_notice.h"
#include "desktop/model/platform/runtime_environment_controller.h"
#include "desktop/model/platform/startup_controller.h"
#include "desktop/model/platform/tailscale_presence_monitor.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "kit/core/secret_backend.h"
#include "kit/core/testing.h"

namespace app {
namespace {

// A keyring whose first store raises the desktop's prompt: a launch that
// only reads touches nothing; the first key kept shows the notice while
// the keyring is asked; a cancelled prompt leaves the key-file notice in
// Settings until it is read, and never again after.
TEST(KeyringNotice, SaysWhyThePromptComesAndOnceWhereKeysRestInsteadOfTheKeyring) {
  testing::qt_app();
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "prompt cancelled" : "keyring keeps the key");
    kit::testing::TempRoot t;
    kit::InMemoryDefaults defaults;
    KeyringNotice notice(defaults);
    notice.listenToKeyStores();
    std::vector<std::string> seen;
    QObject::connect(&notice, &KeyringNotice::changed, [&] {
      seen.push_back(std::string(notice.isAskingKeyring() ? "asking" : "answered") +
                     (notice.showsKeysInFileNotice() ? "+file" : ""));
    });
    int touched = 0;
    auto keys = kit::DataProtectionProfileKeyStore::open(
        t.root, kit::DataProtectionProfileKeyStore::SecretConnector([&]() -> std::unique_ptr<kit::SecretBackend> {
          ++touched;
          auto fake = std::make_unique<kit::FakeSecretBackend>();
          fake->refuse_store = cancelled;
          return fake;
        }));
    ASSERT_EQ(*keys.existing_key("cloud-sync"), std::nullopt);  // a read of a key that is nowhere
    EXPECT_EQ(touched, 1);
    touched = 0;
    auto reading = kit::DataProtectionProfileKeyStore::open(
        t.root, kit::DataProtectionProfileKeyStore::SecretConnector([&]() -> std::unique_ptr<kit::SecretBackend> {
          ++touched;
          return nullptr;
        }));
    EXPECT_EQ(touched, 0);
    EXPECT_FALSE(notice.isAskingKeyring());

    ASSERT_TRUE(keys.key("profile-library").ok());
    ASSERT_TRUE(testing::wait_until([&] { return seen.size() >= (cancelled ? 3u : 2u); }));
    const std::vector<std::string> expected =
        cancelled ? std::vector<std::string>{"asking", "answered", "answered+file"}
                  : std::vector<std::string>{"asking", "answered"};
    EXPECT_EQ(seen, expected);
    if (!cancelled) continue;
    notice.acknowledgeKeysInFile();
    EXPECT_FALSE(notice.showsKeysInFileNotice());
    // The next launch reads its key from the file and says nothing.
    KeyringNotice next(defaults);
    next.listenToKeyStores();
    ASSERT_TRUE(reading.key("profile-library").ok());
    QCoreApplication::processEvents();
    EXPECT_FALSE(next.showsKeysInFileNotice());
    EXPECT_EQ(touched, 0);
    // Settings › Privacy says the keyring was declined; a new key of that
    // launch does not raise the prompt until the user asks for the keyring.
    next.watchKeyStores(t.root);
    EXPECT_TRUE(next.isKeyringDeclined());
    // (A store is what raises the prompt; a lookup does not.)
    auto declined = std::make_unique<kit::FakeSecretBackend>();
    auto* declinedKeys = declined.get();
    auto later = kit::DataProtectionProfileKeyStore::open(t.root, std::move(declined));
    ASSERT_TRUE(later.key("fake-ip-cache.v1").ok());
    EXPECT_TRUE(declinedKeys->keys.empty());
    next.askKeyringAgain();
    EXPECT_FALSE(next.isKeyringDeclined());
    auto keyring = std::make_unique<kit::FakeSecretBackend>();
    auto* keptKeys = keyring.get();
    auto asked = kit::DataProtectionProfileKeyStore::open(t.root, std::move(keyring));
    ASSERT_TRUE(asked.key("cloud-sync").ok());
    EXPECT_EQ(keptKeys->keys.size(), 1u);
  }
}

// A key kept for a connect or import started from the tray: the window
// or the panel on screen shows the explanation itself; with none of them
// shown, the same explanation comes as one desktop notification per ask.
TEST(KeyringNotice, ExplainsThePromptInANotificationWhenNoWindowOfOursIsShown) {
  testing::qt_app();
  kit::InMemoryDefaults defaults;
  FakeUserNotifier notifier;
  KeyringNotice notice(defaults);
  bool windowShown = true;
  notice.explainElsewhere({[&] { return windowShown; }, &notifier,
                           [](std::string_view key) { return "zh:" + std::string(key); }});
  const auto stores = notice.receiver();
  const auto ask = [&](bool asking) {
    (asking ? stores.willAskKeyring : stores.keyringAnswered)();
    ASSERT_TRUE(testing::wait_until([&] { return notice.isAskingKeyring() == asking; }));
  };

  ask(true);  // the window's banner says it
  ask(false);
  EXPECT_TRUE(notifier.posted.empty());

  windowShown = false;
  ask(true);
  ASSERT_EQ(notifier.posted.size(), 1u);
  EXPECT_EQ(notifier.posted[0].identifier, KeyringNotice::kPromptNotificationIdentifier);
  EXPECT_EQ(notifier.posted[0].title, "zh:" + std::string(KeyringNotice::kPromptTitle));
  EXPECT_EQ(notifier.posted[0].body, "zh:" + std::string(KeyringNotice::kPromptDetail));
  EXPECT_TRUE(notice.isAskingKeyring());  // and a window opened meanwhile shows its banner
  ask(false);
  EXPECT_EQ(notifier.posted.size(), 1u);
  ask(true);
  EXPECT_EQ(notifier.posted.size(), 2u);
}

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
