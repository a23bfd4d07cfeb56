#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "desktop/model/support/automation_notifications.h"
#include "desktop/model/support/diagnostic_log_viewer.h"
#include "desktop/model/support/notification_senders.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "desktop/model/support/uninstall_controller.h"
#include "desktop/model/support/uninstall_performer.h"
#include "kit/core/app_group.h"
#include "kit/core/profile_key_store.h"
#include "kit/core/secret_backend.h"
#include "kit/core/testing.h"

namespace app {
namespace {

// ----- the log viewer -----

std::string support_log_text(std::string_view process, int count, int firstSecond, std::uint8_t severity = 2) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += kit::DiagnosticLogLine::format(kit::date_from_unix_ms(1'800'000'000'000 + (firstSecond + i) * 1000LL), process,
                                          severity, "tunnelRuntime", "Line " + std::to_string(i)) +
           "\n";
  return out;
}

Task<std::vector<kit::DiagnosticLogLine>> support_ready(std::vector<kit::DiagnosticLogLine> lines) { co_return lines; }

// The viewer's fetch answers at once, so the task runs to its end here.
void support_run(Task<void> task) { std::move(task).detach(); }

TEST(DiagnosticLogViewer, MergesAppAndProviderLinesAndCopiesTheNewest2000) {
  // Interleaved times: the merge orders by time, application lines tagged "app".
  const auto merged = merge_recent_log(support_log_text("app", 2, 0) + "not a log line\n",
                                       support_log_text("tunnel", 2, -1, 0), "tunnel");
  ASSERT_EQ(merged.size(), 4u);
  std::vector<std::string> order;
  for (const auto& line : merged) order.push_back(line.process);
  // By time; at equal times the application's line first.
  EXPECT_EQ(order, (std::vector<std::string>{"tunnel", "app", "tunnel", "app"}));
  EXPECT_EQ(merge_recent_log(support_log_text("app", 3, 0), std::nullopt, "tunnel").size(), 3u);

  std::vector<kit::DiagnosticLogLine> loaded = merge_recent_log(
      support_log_text("app", 1500, 0), support_log_text("transparent-proxy", 501, 2000), "transparent-proxy");
  std::vector<kit::DiagnosticLogLevel> levels;
  QString clipboard;
  DiagnosticLogViewerModel viewer({[&] { return support_ready(loaded); },
                                   [&](kit::DiagnosticLogLevel l) { levels.push_back(l); },
                                   [] { return std::optional<kit::DiagnosticLogLevel>(); },
                                   [&](const QString& text) { clipboard = text; }});
  EXPECT_FALSE(viewer.canCopy());
  support_run(viewer.loadLevelAndRefresh());
  EXPECT_EQ(viewer.level(), kit::DiagnosticLogLevel::off);  // the store could not be read
  ASSERT_EQ(viewer.lines().size(), 2001u);
  EXPECT_EQ(viewer.countText(), "Showing the newest 2,000 of 2,001 entries");
  viewer.copyVisibleLines();
  const QStringList rows = clipboard.split('\n');
  ASSERT_EQ(rows.size(), 2000);
  EXPECT_EQ(rows.front().toStdString(), "app: " + loaded[1].rawText);  // the oldest is left out
  EXPECT_TRUE(rows.back().startsWith("transparent-proxy: "));

  viewer.setProcess(DiagnosticLogViewerModel::ProcessFilter::networkExtension);
  EXPECT_EQ(viewer.countText(), "501 entries");
  viewer.setProcess(DiagnosticLogViewerModel::ProcessFilter::app);
  viewer.setSearchText("  line 1499 ");  // trimmed, any case
  ASSERT_EQ(viewer.filteredLines().size(), 1u);
  viewer.setSearchText("TUNNELRUNTIME");  // the category is searched too
  EXPECT_EQ(viewer.filteredLines().size(), 1500u);
  viewer.setSearchText("transparent");  // the process tag is not
  EXPECT_TRUE(viewer.filteredLines().empty());
  EXPECT_FALSE(viewer.canCopy());
  viewer.setSearchText("   ");
  viewer.setShowsErrorsOnly(true);
  EXPECT_TRUE(viewer.filteredLines().empty());

  viewer.chooseLevel(2);
  EXPECT_EQ(levels, std::vector<kit::DiagnosticLogLevel>{kit::DiagnosticLogLevel::verbose});
  EXPECT_EQ(viewer.lines().size(), 2001u);  // a level change does not reload
  EXPECT_EQ(viewer.emptyStateDescription(), "Nothing has been recorded yet. Use Corvane for a while, then refresh.");
  viewer.chooseLevel(0);
  EXPECT_EQ(viewer.emptyStateDescription(), "Recording is off. Choose Standard, use Corvane for a while, then refresh.");

  // The rows the sheet draws follow the filters; opening again starts
  // from the default filters and a fresh load.
  viewer.setShowsErrorsOnly(false);
  viewer.setSearchText("line 1499");
  const QVariantList drawn = viewer.rows();
  ASSERT_EQ(drawn.size(), 1);
  const QVariantMap first = drawn.front().toMap();
  EXPECT_EQ(first.value("source").toString(), "App");
  EXPECT_EQ(first.value("text").toString(), "[tunnelRuntime] Line 1499");
  EXPECT_FALSE(first.value("isError").toBool());
  EXPECT_EQ(first.value("time").toString().size(), 12);
  loaded.resize(3);
  viewer.open();
  EXPECT_TRUE(viewer.searchText().isEmpty());
  EXPECT_EQ(viewer.process(), DiagnosticLogViewerModel::ProcessFilter::all);
  EXPECT_EQ(viewer.rows().size(), 3);

  kit::DiagnosticLogLine row;
  row.timestamp = "2026-01-02T03:04:05.678Z";
  row.process = "tunnel";
  EXPECT_EQ(DiagnosticLogViewerModel::timeText(row), "03:04:05.678");
  row.timestamp = "2026-01-02T03:04:05.6Z";
  EXPECT_EQ(DiagnosticLogViewerModel::timeText(row), "2026-01-02T03:04:05.6Z");
  EXPECT_EQ(DiagnosticLogViewerModel::sourceLabel(row), "TUN");
  row.process = "transparent-proxy";
  EXPECT_EQ(DiagnosticLogViewerModel::sourceLabel(row), "Proxy");
}

// ----- notifications -----

struct AutomationFixture {
  VirtualScheduler scheduler;
  kit::InMemoryDefaults defaults;
  FakeUserNotifier notifier;
  bool active = false;
  std::optional<AutomationNotifications> automation;
  AutomationFixture() { make(); }
  void make() {
    automation.emplace(AutomationNotifications::Inputs{scheduler, defaults, notifier, [this] { return active; },
                                                       TunnelState::Kind::disconnected});
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& n : notifier.posted) out.push_back(n.title);
    return out;
  }
};

TEST(AutomationNotifications, UsageAlertsAtMostOnceADayPerProfileAndKind) {
  AutomationFixture f;
  kit::SubscriptionUsage usedUp;
  usedUp.totalBytes = 100;
  usedUp.downloadBytes = 100;
  const std::optional<std::string> profile = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Off by default: nothing.
  f.automation->postSubscriptionAlert(profile, usedUp);
  EXPECT_TRUE(f.notifier.posted.empty());
  // Turning it on evaluates the usage at once.
  f.automation->setSubscriptionNotificationsEnabled(true, profile, usedUp);
  ASSERT_EQ(f.notifier.posted.size(), 1u);
  EXPECT_EQ(f.notifier.posted[0].identifier, "Corvane.SubscriptionAttention");
  EXPECT_EQ(f.notifier.posted[0].title, "Subscription traffic is used up");
  EXPECT_EQ(f.notifier.posted[0].body, "Open Corvane to see your subscription details.");
  // The same kind within a day: nothing, also after a restart.
  f.scheduler.advance(std::chrono::hours(23));
  f.make();
  EXPECT_TRUE(f.automation->subscriptionNotificationsEnabled());
  f.automation->postSubscriptionAlert(profile, usedUp);
  EXPECT_EQ(f.notifier.posted.size(), 1u);
  // Another profile has its own entry; no profile, no alert.
  f.automation->postSubscriptionAlert(std::string("other"), usedUp);
  f.automation->postSubscriptionAlert(std::nullopt, usedUp);
  EXPECT_EQ(f.notifier.posted.size(), 2u);
  // A day after the first: again.
  f.scheduler.advance(std::chrono::hours(1));
  f.automation->postSubscriptionAlert(profile, usedUp);
  EXPECT_EQ(f.notifier.posted.size(), 3u);
  // A record of another shape reads as empty.
  (void)f.defaults.set(AutomationNotifications::kAlertRecordKey, std::string("garbage"));
  f.automation->postSubscriptionAlert(profile, usedUp);
  EXPECT_EQ(f.notifier.posted.size(), 4u);
  // Normal usage: nothing.
  kit::SubscriptionUsage fine;
  fine.totalBytes = 100;
  fine.downloadBytes = 1;
  f.automation->postSubscriptionAlert(std::string("third"), fine);
  EXPECT_EQ(f.notifier.posted.size(), 4u);
}

TEST(AutomationNotifications, ConnectionAndNodeSwitchNotifications) {
  using K = TunnelState::Kind;
  AutomationFixture f;
  f.automation->postConnectionNotification(K::failed);  // off
  f.automation->setConnectionNotificationsEnabled(true);
  f.automation->setProxySwitchNotificationsEnabled(true);
  EXPECT_EQ(std::get<bool>(*f.defaults.object(AutomationNotifications::kConnectionKey)), true);
  f.automation->postConnectionNotification(K::connecting);
  f.automation->postConnectionNotification(K::disconnected);  // never came up
  f.automation->postConnectionNotification(K::connected);
  f.automation->postConnectionNotification(K::disconnected);
  f.active = true;
  f.automation->postConnectionNotification(K::failed);  // in front: nothing
  f.active = false;
  f.automation->postConnectionNotification(K::failed);
  f.automation->postProxySwitchNotification({kit::ProxySwitchEvent::Kind::returnedToPreferred, "g", "a", "b", {}});
  f.automation->postProxySwitchNotification({kit::ProxySwitchEvent::Kind::switchedAway, "g", "b", "a", {}});
  EXPECT_EQ(f.titles(), (std::vector<std::string>{"Corvane disconnected", "Corvane needs attention",
                                                  "Back on your preferred node", "Switched to a working node"}));
  EXPECT_EQ(f.notifier.posted[0].identifier, "Corvane.ConnectionAttention");
  EXPECT_EQ(f.notifier.posted[3].identifier, "Corvane.ProxySwitch");
}

// The application's wiring: the model's own state change reaches the
// notifier once (a provider that stops by itself, naming a conflict,
// fails the connection; the model publishes the failed state twice).
TEST(NotificationSenders, TheModelsStateChangePostsThroughTheNotifier) {
  testing::ModelFixture f;
  auto& model = f.make();
  FakeUserNotifier notifier;
  AutomationNotifications automation(
      AutomationNotifications::Inputs{f.scheduler, f.defaults, notifier, [] { return false; }, model.state().kind});
  automation.setConnectionNotificationsEnabled(true);
  NotificationSenders senders(model, automation);
  f.connect();
  ASSERT_EQ(model.state().kind, TunnelState::Kind::connected);
  EXPECT_TRUE(notifier.posted.empty());
  auto& session = f.session(model.networkEngineMode());
  session.lastDisconnectError = kit::make_error("networkExtensionConflict", "x");
  session.set_status(ProviderStatus::disconnected);
  f.scheduler.run_pending();
  ASSERT_EQ(model.state().kind, TunnelState::Kind::failed);
  ASSERT_EQ(notifier.posted.size(), 1u);
  EXPECT_EQ(notifier.posted[0].identifier, AutomationNotifications::kConnectionIdentifier);
  EXPECT_EQ(notifier.posted[0].title, "Corvane needs attention");
}

// ----- uninstall -----

// A keyring the test keeps looking at while a store owns its handle.
struct SharedSecrets final : kit::SecretBackend {
  explicit SharedSecrets(std::shared_ptr<kit::FakeSecretBackend> backend) : backend(std::move(backend)) {}
  std::string_view name() const override { return "shared"; }
  kit::Result<std::optional<kit::Bytes>> lookup(std::string_view id) override { return backend->lookup(id); }
  kit::Result<void> store(std::string_view id, kit::ByteView key) override { return backend->store(id, key); }
  kit::Result<void> remove(std::string_view id) override { return backend->remove(id); }
  kit::Result<void> remove_all() override { return backend->remove_all(); }
  std::shared_ptr<kit::FakeSecretBackend> backend;
};

void support_write(const std::filesystem::path& path, const std::string& text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(AppUninstallPerformer, RunsEveryStepInsideItsOwnDirectoriesOnly) {
  namespace fs = std::filesystem;
  kit::testing::TempDir home;
  kit::testing::CapturedLog log;
  const fs::path data = home.path() / "corvane" / "group";
  ASSERT_TRUE(kit::AppGroupRoot::open(data).ok());
  support_write(data / "Profiles" / "a.yaml");
  support_write(data / "defaults.json");
  // A link out of the data directory: the link goes, its target stays.
  support_write(home.path() / "outside" / "keep.txt");
  fs::create_directory_symlink(home.path() / "outside", data / "link");
  const fs::path providers = home.path() / "config" / "providers";
  support_write(providers / "tunnel.json");
  support_write(providers / "notes.txt");
  const fs::path cache = home.path() / "cache" / "corvane";
  support_write(cache / "tiles" / "t.bin");

  int disconnects = 0, unregisters = 0;
  bool stoppedBeforeEmptying = false;
  AppUninstallPerformer::Services services;
  services.disconnect = [&] { ++disconnects; };
  // The log stops before the directory it writes into is emptied.
  services.stopRecording = [&] { stoppedBeforeEmptying = fs::exists(data / "Profiles"); };
  services.unregisterLoginItem = [&]() -> kit::Result<void> {
    ++unregisters;
    return kit::ok();
  };
  services.keyServices = {{"com.corvane.desktop.profile-keys", [] { return kit::Result<void>(); }},
                          {"first", [] { return kit::Result<void>(kit::make_error("x", "locked")); }},
                          {"second", [] { return kit::Result<void>(kit::make_error("x", "locked")); }}};
  AppUninstallPerformer performer(services, {data, providers, {cache, home.path() / "missing"}});
  const auto plan = kit::AppUninstaller::plan(true, {"com.corvane.desktop.tunnel"});
  const auto report = kit::AppUninstaller::run(plan, performer);

  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(unregisters, 1);
  EXPECT_TRUE(stoppedBeforeEmptying);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].step.kind, kit::UninstallStep::Kind::userData);
  EXPECT_EQ(report.failures[0].reason, "first, second");
  EXPECT_FALSE(report.networkRemovalFailed);
  // The data directory is empty but for its marker; nothing outside went.
  EXPECT_TRUE(fs::exists(data / kit::AppGroupRoot::kMarkerName));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(home.path() / "outside" / "keep.txt"));
  EXPECT_FALSE(fs::exists(providers / "tunnel.json"));
  EXPECT_TRUE(fs::exists(providers / "notes.txt"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(log.contains("stage=uninstall step=deleteUserData outcome=failed(reason: first, second)"));
  EXPECT_TRUE(log.contains("stage=uninstall moveToTrash leftToPackageManager"));
}

// Everything the sheet says goes stays gone: the providers' folder, the
// toolkit's cache, the desktop's handler entry; the running application
// stops writing its settings, and what it writes while it ends is swept
// once it has exited.
TEST(AppUninstallPerformer, NothingItRemovedSurvivesOrComesBack) {
  namespace fs = std::filesystem;
  kit::testing::TempDir home;
  const fs::path data = home.path() / "data" / "corvane" / "group";
  ASSERT_TRUE(kit::AppGroupRoot::open(data).ok());
  auto root = kit::AppGroupRoot::open(data);
  auto defaults = kit::JsonFileDefaults::open(*root, "com.corvane.desktop");
  ASSERT_TRUE(defaults.ok());
  ASSERT_TRUE((*defaults)->set("Corvane.PrivacyConsent", true).ok());
  const fs::path providers = home.path() / "config" / "corvane" / "providers";
  support_write(providers / "tunnel.json");
  const fs::path cache = home.path() / "cache" / "corvane", toolkitCache = home.path() / "cache" / "Corvane";
  support_write(toolkitCache / "qmlcache" / "a.qmlc");
  const fs::path mimeApps = home.path() / "config" / "mimeapps.list";
  support_write(mimeApps,
                "[Default Applications]\nx-scheme-handler/corvane=corvane.desktop\n"
                "x-scheme-handler/https=firefox.desktop\n[Added Associations]\n"
                "application/x-corvane-archive=corvane.desktop;org.gnome.FileRoller.desktop;\n");
  const fs::path entry = home.path() / "data" / "applications" / "corvane.desktop";
  support_write(entry);

  AppUninstallPerformer::Services services;
  services.forgetUserData = [&] { (*defaults)->stopWriting(); };
  UninstallLocations locations{data, providers, {cache, toolkitCache}, {entry}, mimeApps};
  AppUninstallPerformer performer(services, locations);
  const auto report = kit::AppUninstaller::run(kit::AppUninstaller::plan(true, {}), performer);
  EXPECT_TRUE(report.failures.empty());

  EXPECT_FALSE(fs::exists(providers));
  EXPECT_FALSE(fs::exists(providers.parent_path()));
  EXPECT_FALSE(fs::exists(toolkitCache));
  EXPECT_FALSE(fs::exists(entry));
  std::ifstream list(mimeApps);
  const std::string kept((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "[Default Applications]\nx-scheme-handler/https=firefox.desktop\n[Added Associations]\n"
                  "application/x-corvane-archive=org.gnome.FileRoller.desktop;\n");
  // The application still runs: its settings change, nothing is written.
  ASSERT_TRUE((*defaults)->set("Corvane.ConnectionIntent", true).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  // What it writes while it ends (its toolkit's cache, a store's file) is
  // swept after it exited.
  support_write(toolkitCache / "qmlcache" / "b.qmlc");
  support_write(data / "Statistics" / "traffic.json");
  fs::create_directories(providers);
  // Until the application exits the folder keeps its marker, so nothing
  // it still writes can land in an unguarded folder.
  EXPECT_TRUE(fs::exists(data / kit::AppGroupRoot::kMarkerName));
  support_write(home.path() / "data" / "corvane" / "notes.txt");  // the user's own, beside the group
  performer.sweepAfterExit(true);
  EXPECT_FALSE(fs::exists(toolkitCache));
  EXPECT_FALSE(fs::exists(data / "Statistics"));
  EXPECT_FALSE(fs::exists(providers));
  // Once it has exited, the emptied folder goes with its marker; the
  // "corvane" folder stays for the file that is not the application's.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(home.path() / "data" / "corvane" / "notes.txt"));
  fs::remove(home.path() / "data" / "corvane" / "notes.txt");
  ASSERT_TRUE(kit::AppGroupRoot::open(data).ok());
  performer.sweepAfterExit(true);
  EXPECT_FALSE(fs::exists(home.path() / "data" / "corvane"));
  // A list that named Corvane alone (it wrote it itself) goes whole.
  support_write(mimeApps, "[Default Applications]\nx-scheme-handler/corvane=corvane.desktop\n");
  performer.sweepAfterExit(false);
  EXPECT_FALSE(fs::exists(mimeApps));
}

TEST(AppUninstallPerformer, LeavesUnmarkedOrForeignDataDirectories) {
  namespace fs = std::filesystem;
  kit::testing::TempDir home;
  // No marker: a directory the application did not make is not emptied.
  const fs::path plain = home.path() / "corvane" / "group";
  support_write(plain / "precious.txt");
  AppUninstallPerformer unmarked({}, {plain, std::nullopt, {}});
  EXPECT_EQ(unmarked.perform({kit::UninstallStep::Kind::userData, {}}).kind, kit::UninstallStepOutcome::Kind::completed);
  EXPECT_TRUE(fs::exists(plain / "precious.txt"));
  // The marker in a directory not under the application's name: refused.
  const fs::path elsewhere = home.path() / "documents" / "group";
  ASSERT_TRUE(kit::AppGroupRoot::open(elsewhere).ok());
  support_write(elsewhere / "report.odt");
  AppUninstallPerformer misplaced({}, {elsewhere, std::nullopt, {}});
  EXPECT_EQ(misplaced.perform({kit::UninstallStep::Kind::userData, {}}).kind, kit::UninstallStepOutcome::Kind::failed);
  EXPECT_TRUE(fs::exists(elsewhere / "report.odt"));
}

// The secrets of the key stores go with the user data: in the session's
// Secret Service and in the key files of the fallback, for every service
// the application keeps keys under.
TEST(AppUninstallPerformer, DeletesTheKeyStoresSecretsInTheKeyringAndTheKeyFiles) {
  namespace fs = std::filesystem;
  kit::testing::TempDir home;
  const fs::path data = home.path() / "corvane" / "group";
  auto root = kit::AppGroupRoot::open(data);
  ASSERT_TRUE(root.ok());
  const std::string service(kit::DataProtectionProfileKeyStore::kDefaultService);
  // One key in the keyring, one written to the files while it refused.
  auto keyring = std::make_shared<kit::FakeSecretBackend>();
  {
    auto stored = kit::DataProtectionProfileKeyStore::open(*root, std::make_unique<SharedSecrets>(keyring), service);
    ASSERT_TRUE(stored.key("profile-library").ok());
    kit::FileSecretBackend files(*root, service);
    ASSERT_TRUE(files.store("sync-key", kit::Bytes(32, 7)).ok());
  }
  ASSERT_EQ(keyring->keys.size(), 1u);
  std::vector<std::string> asked;
  AppUninstallPerformer::Services services;
  services.keyServices = AppUninstallPerformer::keyStoreServices(*root, [&](std::string name) -> std::unique_ptr<kit::SecretBackend> {
    asked.push_back(name);
    return std::make_unique<SharedSecrets>(keyring);
  });
  ASSERT_EQ(services.keyServices.size(), kit::AppUninstaller::localKeychainServices().size());
  // The data directory stays out of it here: only the key services act.
  AppUninstallPerformer performer(services, {std::nullopt, std::nullopt, {}, {}});
  EXPECT_EQ(performer.perform({kit::UninstallStep::Kind::userData, {}}).kind,
            kit::UninstallStepOutcome::Kind::completed);
  EXPECT_EQ(asked, kit::AppUninstaller::localKeychainServices());
  EXPECT_TRUE(keyring->keys.empty());
  EXPECT_FALSE(kit::FileSecretBackend(*root, service).lookup("sync-key").value());

  // A keyring that refuses: the service is named in the step's failure.
  keyring->fail = true;
  keyring->keys["left"] = kit::Bytes(32, 1);
  auto outcome = performer.perform({kit::UninstallStep::Kind::userData, {}});
  EXPECT_EQ(outcome.kind, kit::UninstallStepOutcome::Kind::failed);
  EXPECT_EQ(outcome.reason, service);
}

// The last step removes what the application installed for the user and
// leaves the package to the package manager; what was never there is no
// failure.
TEST(AppUninstallPerformer, TheLastStepRemovesTheUsersOwnInstalledFiles) {
  namespace fs = std::filesystem;
  kit::testing::TempDir home;
  const fs::path entry = home.path() / "share" / "applications" / "corvane.desktop";
  const fs::path unit = home.path() / "config" / "systemd" / "user" / "corvane-packet-tunnel.service";
  support_write(entry);
  support_write(unit);
  AppUninstallPerformer performer({}, {std::nullopt, std::nullopt, {}, {entry, unit, home.path() / "absent.xml"}});
  EXPECT_EQ(performer.perform({kit::UninstallStep::Kind::moveToTrash, {}}).kind,
            kit::UninstallStepOutcome::Kind::completed);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(unit.parent_path()));
}

// The uninstall sheet: a fresh sheet has the user data option on; Cancel
// closes it before a run; a run without a network failure ends with the
// success text and Done (the application quits); a provider that stayed
// keeps the application, lists the failure under its title and offers
// Close, which only closes the sheet.
TEST(UninstallController, RunsThePlanAndReportsWhatFailedUnderTheStepsTitles) {
  struct RecordingPerformer final : kit::UninstallStepPerforming {
    std::vector<kit::UninstallStep> steps;
    std::optional<kit::UninstallStep::Kind> failing;
    bool restart = false;
    std::atomic<bool> onMainThread{false};
    kit::UninstallStepOutcome perform(const kit::UninstallStep& step) override {
      // The steps run away from the thread that draws the sheet.
      if (QThread::currentThread() == QCoreApplication::instance()->thread()) onMainThread = true;
      steps.push_back(step);
      if (failing && step.kind == *failing &&
          (step.kind != kit::UninstallStep::Kind::deactivation || step.extensionIdentifier.ends_with(".transparent-proxy")))
        return kit::UninstallStepOutcome::failed("Operation not permitted");
      if (restart && step.kind == kit::UninstallStep::Kind::deactivation) return kit::UninstallStepOutcome::needsRestart();
      return kit::UninstallStepOutcome::completed();
    }
  } performer;
  app::UninstallController uninstall(performer, {"com.corvane.desktop.tunnel", "com.corvane.desktop.transparent-proxy"});
  int finished = 0;
  QObject::connect(&uninstall, &app::UninstallController::finished, [&] { ++finished; });
  app::testing::qt_app();
  auto run = [&] {
    uninstall.startUninstall();
    EXPECT_TRUE(uninstall.isRunning());
    EXPECT_TRUE(app::testing::wait_until([&] { return !uninstall.isRunning(); }));
  };

  uninstall.startUninstall();  // no sheet open
  EXPECT_TRUE(performer.steps.empty());
  uninstall.requestUninstall();
  EXPECT_TRUE(uninstall.isConfirming());
  EXPECT_TRUE(uninstall.deletesUserData());
  uninstall.cancelUninstall();
  EXPECT_FALSE(uninstall.isConfirming());

  // A provider that could not be removed: the application stays.
  performer.failing = kit::UninstallStep::Kind::deactivation;
  uninstall.requestUninstall();
  uninstall.setDeletesUserData(false);
  run();
  ASSERT_TRUE(uninstall.hasReport());
  EXPECT_TRUE(uninstall.networkRemovalFailed());
  EXPECT_EQ(std::count_if(performer.steps.begin(), performer.steps.end(),
                          [](const auto& s) { return s.kind == kit::UninstallStep::Kind::userData; }),
            0);
  EXPECT_EQ(uninstall.summaryText(), QString());
  EXPECT_EQ(uninstall.failureRows(), QStringList{QStringLiteral("• Transparent proxy extension: Operation not permitted")});
  EXPECT_EQ(uninstall.finishTitle(), QStringLiteral("Close"));
  EXPECT_FALSE(performer.onMainThread);
  EXPECT_FALSE(uninstall.hasUninstalled());
  uninstall.cancelUninstall();  // the report stays until Close
  EXPECT_TRUE(uninstall.isConfirming());
  uninstall.finishUninstall();
  EXPECT_FALSE(uninstall.isConfirming());
  EXPECT_EQ(finished, 0);

  // A fresh sheet; a restart needed and the login item refused: still Done.
  performer.steps.clear();
  performer.failing = kit::UninstallStep::Kind::loginItem;
  performer.restart = true;
  uninstall.requestUninstall();
  EXPECT_FALSE(uninstall.hasReport());
  EXPECT_TRUE(uninstall.deletesUserData());
  run();
  EXPECT_EQ(performer.steps.front().kind, kit::UninstallStep::Kind::disconnect);
  EXPECT_EQ(std::count_if(performer.steps.begin(), performer.steps.end(),
                          [](const auto& s) { return s.kind == kit::UninstallStep::Kind::userData; }),
            1);
  EXPECT_FALSE(uninstall.networkRemovalFailed());
  EXPECT_EQ(uninstall.summaryText(),
            QStringLiteral("Corvane has been uninstalled. Click Done to close and remove the app. "
                           "Restart your Mac to finish removing its network extensions."));
  EXPECT_EQ(uninstall.failureRows(), QStringList{QStringLiteral("• Login item: Operation not permitted")});
  EXPECT_EQ(uninstall.finishTitle(), QStringLiteral("Done"));
  uninstall.finishUninstall();
  EXPECT_EQ(finished, 1);

  EXPECT_EQ(app::uninstall_step_title({kit::UninstallStep::Kind::deactivation, "com.corvane.desktop.tunnel"}),
            "TUN extension");
  EXPECT_EQ(app::uninstall_step_title({kit::UninstallStep::Kind::networkConfigurations, {}}), "Network configurations");
  EXPECT_EQ(app::uninstall_step_title({kit::UninstallStep::Kind::userData, {}}), "Profiles and settings");
}

// A step that waits (a keyring prompt, a provider) until the test lets it
// go; the steps after it record themselves too.
struct BlockingPerformer final : kit::UninstallStepPerforming {
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::atomic<bool> blocked{false};
  std::vector<kit::UninstallStep> steps;
  kit::UninstallStepOutcome perform(const kit::UninstallStep& step) override {
    std::unique_lock lock(mutex);
    if (step.kind == kit::UninstallStep::Kind::networkConfigurations) {
      blocked = true;
      released.wait(lock, [&] { return go; });
    }
    steps.push_back(step);
    return kit::UninstallStepOutcome::completed();
  }
  void release() {
    std::lock_guard lock(mutex);
    go = true;
    released.notify_all();
  }
};

TEST(UninstallController, AQuitDuringARunWaitsForItsWorkerBeforeAnythingIsTornDown) {
  app::testing::qt_app();
  auto performer = std::make_unique<BlockingPerformer>();
  auto uninstall = std::make_unique<app::UninstallController>(*performer, std::vector<std::string>{"com.corvane.desktop.tunnel"});
  const auto planned = kit::AppUninstaller::plan(true, {"com.corvane.desktop.tunnel"}).size();

  // No run: the quit goes on at once.
  int quits = 0;
  uninstall->whenIdle([&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(uninstall->quitsWhenFinished());

  uninstall->requestUninstall();
  uninstall->startUninstall();
  ASSERT_TRUE(app::testing::wait_until([&] { return performer->blocked.load(); }));
  // Quit (the tray's, then SIGTERM) while a step waits: the sheet says
  // the application ends once the run has.
  uninstall->whenIdle([&] { ++quits; });
  uninstall->whenIdle([&] { ++quits; });
  EXPECT_TRUE(uninstall->quitsWhenFinished());
  EXPECT_TRUE(uninstall->isRunning());
  QCoreApplication::processEvents();
  EXPECT_EQ(quits, 1);

  performer->release();
  ASSERT_TRUE(app::testing::wait_until([&] { return quits == 3; }));
  // Every step ran and the worker has returned: the application may tear
  // down what the steps used (ASan reports any later use).
  EXPECT_TRUE(uninstall->hasReport());
  EXPECT_FALSE(uninstall->quitsWhenFinished());
  EXPECT_EQ(performer->steps.size(), planned);
  uninstall.reset();
  performer.reset();
}

TEST(UninstallController, GoingAwayDuringARunWaitsForTheWorkerFirst) {
  app::testing::qt_app();
  auto performer = std::make_unique<BlockingPerformer>();
  auto uninstall = std::make_unique<app::UninstallController>(*performer, std::vector<std::string>{});
  uninstall->requestUninstall();
  uninstall->startUninstall();
  ASSERT_TRUE(app::testing::wait_until([&] { return performer->blocked.load(); }));
  std::thread releaser([&] { performer->release(); });
  uninstall.reset();  // waits for the rest of the run
  releaser.join();
  EXPECT_EQ(performer->steps.size(), kit::AppUninstaller::plan(true, {}).size());
  performer.reset();
  QCoreApplication::processEvents();  // the run's report has nobody to reach
}

}  // namespace
}  // namespace app
