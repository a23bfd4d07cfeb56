/*
 * Drives the updater against a virtual clock with stored settings in memory and a fake notifier,
 * and tests the feed functions directly. Two tests fetch over HTTPS from a local server and are
 * skipped when it cannot start; the throttling test uses a getter that fails. Advancing the clock
 * fires timers, but downloads finish outside it, so the tests also wait for posted results before
 * they look at the state. Each updater test keeps one updater throughout, so its later steps
 * depend on what the earlier ones left behind.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <fstream>

#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "desktop/model/support/software_updater.h"
#include "desktop/model/support/update_feed_testing.h"
#include "kit/core/testing.h"
#include "kit/net/testing/https_test_server.h"

namespace app {
namespace {

// Gives up after 200 rounds of at most 50 ms, about ten seconds, and says nothing when it does.
// The expectations that follow have to catch a timeout.
void updater_wait(VirtualScheduler& scheduler, const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) scheduler.wait_for_posted(std::chrono::milliseconds(50));
}

TEST(SoftwareUpdater, FindsANewerSignedEntryOnAnHttpsFeedAndRefusesABadSignature) {
  kit::testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  kit::testing::TempDir downloads;
  kit::testing::CapturedLog log;
  // The updater is given only the public half of keys, so whatever otherKeys signs must be
  // refused.
  UpdaterKeys keys, otherKeys;
  const std::string package = "a package's bytes";
  server.write("corvane_1.5.0_amd64.deb", package);
  UpdateEntry good{"1.5.0", server.url("corvane_1.5.0_amd64.deb"), updater_sha256(package), ""};
  // Signed after the address and digest are filled in, because the signature covers the entry's
  // contents and a later change would break it.
  keys.sign(good);
  // Newer still, but signed by another key: refused, the good one wins.
  UpdateEntry forged{"2.0.0", server.url("corvane_1.5.0_amd64.deb"), updater_sha256(package), ""};
  otherKeys.sign(forged);
  // Properly signed but below the running version 1.2.0, so it is neither offered nor listed as
  // refused. Its package is not on the server, as nothing should download it.
  UpdateEntry older{"1.1.0", server.url("old.deb"), updater_sha256("old"), ""};
  keys.sign(older);
  // The good entry stands last and the forged one has the highest version, so neither position nor
  // version alone can pick the right one.
  server.write("feed.json", updater_feed({older, forged, good}));

  VirtualScheduler scheduler;
  kit::InMemoryDefaults defaults;
  FakeUserNotifier notifier;
  std::vector<std::vector<std::string>> handedOver;
  // The scheduler, settings and notifier are held by reference and are declared earlier, so they
  // outlive the updater. No install command is given, which leaves the real one to be checked
  // below.
  SoftwareUpdater updater({scheduler, defaults, notifier, std::make_shared<kit::CurlHttpsGetter>(server.caFile()),
                           server.url("feed.json"), keys.key(), "1.2.0", downloads.path(),
                           [&](const std::vector<std::string>& command, std::function<void(PackageToolResult)> done) {
                             // Reports success before the runner returns, which covers a result
                             // that is there before installUpdate() begins to wait.
                             handedOver.push_back(command);
                             done(PackageToolResult{PackageToolResult::Kind::exited, 0, "", command.front()});
                           },
                           [] { return false; }});
  // The start-up check, 3 s after launch.
  scheduler.advance(std::chrono::seconds(3));
  EXPECT_TRUE(log.contains("stage=updateCheck executing startup silent background check"));
  // The clock has only started the check. Its download ends on a pool thread, and the result has
  // to be posted back before the state is final.
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  EXPECT_EQ(updater.availability(), (kit::UpdateAvailability{kit::UpdateAvailability::State::available, "1.5.0"}));
  // 2.0.0 is kept by name as refused, while 1.1.0 is merely old and does not appear.
  EXPECT_EQ(updater.refusedVersions(), std::vector<std::string>{"2.0.0"});
  ASSERT_EQ(notifier.posted.size(), 1u);
  EXPECT_EQ(notifier.posted[0].identifier, "com.corvane.update.1.5.0");
  EXPECT_EQ(notifier.posted[0].title, "Corvane Update Available");
  EXPECT_EQ(notifier.posted[0].body, "Version 1.5.0 is ready to install. Click to view release notes and update.");

  // A second check finds the same version: no second notification.
  updater.checkForUpdates();
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  EXPECT_EQ(notifier.posted.size(), 1u);
  EXPECT_TRUE(log.contains("stage=updateNotify version 1.5.0 already notified, skipping"));

  // Installing downloads, checks the digest and hands the file over.
  bool installed = false;
  // The references are parameters and not captures, because a coroutine's captures stay in the
  // lambda object while its parameters are kept in its own frame.
  auto install = [](SoftwareUpdater& u, bool& out) -> Task<void> { out = co_await u.installUpdate(); };
  install(updater, installed).detach();
  // The flag turns true only on success, so a failed install runs into the time limit and stops at
  // the assertion.
  updater_wait(scheduler, [&] { return installed; });
  ASSERT_TRUE(installed);
  EXPECT_EQ(updater.installPhaseValue(), SoftwareUpdater::InstallPhase::installed);
  EXPECT_EQ(updater.installStatusText().toStdString(), "Corvane 1.5.0 is installed. Quit and reopen Corvane to use it.");
  ASSERT_EQ(handedOver.size(), 1u);
  // The saved name is built from the version, so it lacks the "_amd64" of the name on the server.
  const auto path = (downloads.path() / "corvane_1.5.0.deb").string();
  // The path is one argument of its own, with no shell in between that could split it.
  EXPECT_EQ(handedOver[0], (std::vector<std::string>{"pkexec", "apt-get", "install", "--yes", path}));

  // A newer version whose notification the desktop refuses: the error is
  // logged, the version still counts as notified.
  UpdateEntry newer{"1.6.0", server.url("corvane_1.5.0_amd64.deb"), updater_sha256(package), ""};
  keys.sign(newer);
  server.write("feed.json", updater_feed({good, newer}));
  notifier.refusal = "org.freedesktop.DBus.Error.ServiceUnknown";
  updater.checkForUpdates();
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  EXPECT_EQ(updater.availableVersion().toStdString(), "1.6.0");
  EXPECT_TRUE(log.contains(
      "stage=updateNotify error scheduling notification: org.freedesktop.DBus.Error.ServiceUnknown"));
  EXPECT_GT(updater.lastUpdateCheckDateMs(), 0.0);
  notifier.refusal.reset();

  // Only a badly signed newer entry: nothing available.
  server.write("feed.json", updater_feed({forged}));
  updater.checkForUpdates();
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  // The third check had left 1.6.0 available. A check that succeeds without an acceptable entry
  // takes that offer back.
  EXPECT_EQ(updater.availability().state, kit::UpdateAvailability::State::upToDate);
  // The fake also records the post it refused, so 1.6.0 counts here and the last check added
  // nothing.
  EXPECT_EQ(notifier.posted.size(), 2u) << "1.5.0 and 1.6.0 only";
  // Lets the pool finish before the server and the other locals are destroyed.
  updater_wait(scheduler, [] { return pool_work_in_flight() == 0; });
}

// The install through the real runner, with the package tool's
// administrator step played by a script on PATH: missing, the password
// prompt closed, not authorized, the tool failing, and installed. Each
// failure names its reason and what to do next; "Last checked" moves on
// with the clock.
TEST(SoftwareUpdater, AnInstallShowsItsStepsAndWhyItFailed) {
  kit::testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  testing::qt_app();
  kit::testing::TempDir downloads, bin;
  UpdaterKeys keys;
  const std::string package = "the package";
  server.write("corvane_1.5.0_amd64.deb", package);
  UpdateEntry entry{"1.5.0", server.url("corvane_1.5.0_amd64.deb"), updater_sha256(package), ""};
  keys.sign(entry);
  server.write("feed.json", updater_feed({entry}));
  const char* path = std::getenv("PATH");
  // Copied before PATH is changed, as setenv may invalidate the pointer that getenv returned.
  const std::string savedPath = path ? path : "";
  // Only the fake's folder: a pkexec this machine has must not stand in for
  // the missing one (the fakes are sh scripts that use its built-ins only).
  ::setenv("PATH", bin.path().string().c_str(), 1);

  VirtualScheduler scheduler;
  // Automatic checks are stored as off before the updater is built, since its constructor reads
  // them. Moving the clock by two minutes then starts no check of its own.
  kit::InMemoryDefaults defaults;
  (void)defaults.set(SoftwareUpdater::kAutomaticKey, false);
  FakeUserNotifier notifier;
  // The null runner selects the real run_package_tool, which has to find pkexec through the PATH
  // set above.
  SoftwareUpdater updater({scheduler, defaults, notifier, std::make_shared<kit::CurlHttpsGetter>(server.caFile()),
                           server.url("feed.json"), keys.key(), "1.2.0", downloads.path(), nullptr,
                           [] { return false; }});
  // Three things must move for an install to go on: due timers, Qt's events and results posted
  // from other threads. The final done() tells a caller whether the state was reached or the 500
  // rounds ran out.
  const auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      scheduler.run_pending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      scheduler.wait_for_posted(std::chrono::milliseconds(10));
    }
    return done();
  };
  updater.checkForUpdates();
  // A failed check would also end with isChecking false, so the version is required as proof that
  // the update was found.
  ASSERT_TRUE(pump([&] { return !updater.isChecking() && !updater.availableVersion().isEmpty(); }));
  // "Last checked" reads otherwise two minutes on, and says so by itself.
  int statusRedraws = 0;
  // Connected after the check, so the signals it counts come from the clock alone.
  QObject::connect(&updater, &SoftwareUpdater::statusTextChanged, [&] { ++statusRedraws; });
  const QString checkedNow = updater.statusText();
  // Ticks fall every ten seconds up to 60 s and then at 120 s, where the age of 120 s reads "2m".
  scheduler.advance(std::chrono::minutes(2));
  EXPECT_GT(statusRedraws, 0);
  EXPECT_NE(updater.statusText(), checkedNow);
  EXPECT_EQ(updater.statusText().toStdString(), "Last checked 2m ago. Updates are signed with Ed25519.");

  struct Case {
    const char* name;
    const char* script;  // the fake pkexec's body; none: not installed
    // The expected result of installUpdate(), which also decides whether the last phase is
    // "installed" or "failed".
    bool installed;
    std::string text;
    std::string details = {};  // the tool's own line, under Details
  };
  // The cases share one updater, so the final one also shows that a success clears the details of
  // the failure before it. Its script succeeds only if the arguments are right and the fourth
  // names an existing file, which proves that the package was saved.
  const std::vector<Case> cases = {
      {"pkexec missing", nullptr, false,
       "Installing needs pkexec to ask for an administrator's password, and pkexec is not installed. "
       "Install it (sudo apt install pkexec), then try again."},
      {"prompt closed", "exit 126", false,
       "The password prompt was closed, so the update was not installed. Try again when you are ready."},
      {"not authorized", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", false,
       "This user may not install software, so the update was not installed. Ask an administrator to install it.",
       "Error executing command as another user: Not authorized"},
      {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       false,
       "No authentication agent is running, so nobody could be asked for an administrator's password. Sign in to a "
       "desktop session that has one, or ask an administrator to install the update.",
       "Error executing command as another user: No authentication agent found."},
      {"refused otherwise", "echo 'Error executing command as another user: Request dismissed' >&2; exit 127", false,
       "The administrator's permission was not given, so the update was not installed. Ask an administrator to "
       "install it, or try again.",
       "Error executing command as another user: Request dismissed"},
      {"tool fails", "echo 'E: Unable to locate package' >&2; exit 100", false,
       "The package tool could not install the update (exit status 100); its message is under Details. Try again, "
       "or ask an administrator to install it.",
       "E: Unable to locate package"},
      {"installed", "[ \"$1 $2 $3\" = \"apt-get install --yes\" ] && [ -f \"$4\" ]", true,
       "Corvane 1.5.0 is installed. Quit and reopen Corvane to use it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tool = bin.path() / "pkexec";
    // Takes away the script of the previous case; removing a file that is not there is no error.
    std::filesystem::remove(tool);
    if (c.script) {
      // The temporary stream closes at the end of this statement, so the script is complete before
      // it is made executable and run.
      std::ofstream(tool) << "#!/bin/sh\n" << c.script << "\n";
      std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    // Stays empty until the install ends, which tells an unfinished one from one that returned
    // false.
    std::optional<bool> installed;
    std::vector<std::string> phases;
    auto connection = QObject::connect(&updater, &SoftwareUpdater::changed, [&] {
      const auto phase = updater.installPhase().toStdString();
      // changed() covers other properties too, so a phase is noted only when it differs from the
      // last one.
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    });
    auto install = [](SoftwareUpdater& u, std::optional<bool>& out) -> Task<void> { out = co_await u.installUpdate(); };
    install(updater, installed).detach();
    ASSERT_TRUE(pump([&] { return installed.has_value(); }));
    // The slot refers to phases, which ends with this round, while the updater goes on to the next
    // case.
    QObject::disconnect(connection);
    EXPECT_EQ(*installed, c.installed);
    // A missing pkexec passes through "authenticating" as well, because that phase is set before
    // the tool is started.
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "authenticating",
                                                c.installed ? "installed" : "failed"}));
    EXPECT_EQ(updater.installStatusText().toStdString(), c.text);
    EXPECT_EQ(updater.installFailureDetails().toStdString(), c.details);
    // The next case needs this: installUpdate() returns false while an install is in progress. The
    // update itself stays available, so no new check is needed between cases.
    EXPECT_FALSE(updater.isInstalling());
  }
  ::setenv("PATH", savedPath.c_str(), 1);
  pump([] { return pool_work_in_flight() == 0; });
}

TEST(SoftwareUpdater, AutomaticChecksAreDebouncedAndThrottled) {
  VirtualScheduler scheduler;
  kit::InMemoryDefaults defaults;
  (void)defaults.set(SoftwareUpdater::kAutomaticKey, false);
  FakeUserNotifier notifier;
  kit::testing::CapturedLog log;
  // Answers each request with an error at once, so the test needs no server and every check ends
  // as failed.
  struct Unreachable : kit::HttpsGetter {
    kit::Result<kit::HttpsResponse> get(const kit::HttpsRequest&) override {
      return kit::make_error("downloadFailed", "offline");
    }
  };
  SoftwareUpdater updater({scheduler, defaults, notifier, std::make_shared<Unreachable>(), "https://updates.invalid/feed",
                           {}, "1.0", "/nonexistent", nullptr, [] { return false; }});
  scheduler.advance(std::chrono::seconds(5));  // stored off: no start-up check
  EXPECT_FALSE(log.contains("startup silent"));
  // On and off within 0.8 s: cancelled, no check.
  updater.setAutomaticallyChecksForUpdates(true);
  // Switching off drops the timer armed one line earlier; the second that follows would have been
  // long enough for it to fire.
  updater.setAutomaticallyChecksForUpdates(false);
  EXPECT_TRUE(log.contains("stage=updateCheck cancelled pending debounced check"));
  scheduler.advance(std::chrono::seconds(1));
  EXPECT_FALSE(log.contains("executing immediate update check"));
  // On: one check 0.8 s later; it fails, which the availability shows.
  updater.setAutomaticallyChecksForUpdates(true);
  // Exactly the debounce time, so the timer is due at this moment and not a step later.
  scheduler.advance(std::chrono::milliseconds(800));
  EXPECT_TRUE(log.contains("stage=updateCheck executing immediate update check"));
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  // A failed check with no earlier result leaves nothing known, which differs from being up to
  // date.
  EXPECT_EQ(updater.availability().state, kit::UpdateAvailability::State::unknown);
  // Again 30 s later: throttled.
  scheduler.advance(std::chrono::seconds(30));
  // Off and on again, because setting it to on twice returns early and arms no timer.
  updater.setAutomaticallyChecksForUpdates(false);
  updater.setAutomaticallyChecksForUpdates(true);
  // The timer fires 0.8 s into this second, about 30.8 s after the last check began and so inside
  // the 60 s cooldown. The last trigger is tested before the last check's end, which is why its
  // message is the one expected.
  scheduler.advance(std::chrono::seconds(1));
  EXPECT_TRUE(log.contains("stage=updateCheck throttled by lastTriggeredCheckDate interval=60.000000"));
  updater_wait(scheduler, [] { return pool_work_in_flight() == 0; });
}

// The feed the settings name wins over the build's; either counts only as
// an https address with a 64-digit key, and a half-set pair is ignored.
TEST(UpdateFeed, TheSourceIsTheSettingsOrTheBuildsAndOnlyHttpsWithAKey) {
  // Two different keys of the full 64 digits, so in these cases only the short "abcd" and the "zz"
  // are malformed.
  const std::string key(64, 'a');
  const std::string otherKey(64, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> userFeed, userKey;
    std::string builtFeed, builtKey;
    std::optional<std::string> feed;  // none: not configured
  };
  // A half-set pair falls back to the build's feed, but a complete pair with a bad key does not:
  // the last case ends with no source at all.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, "", "", {}},
      {"the build's feed", {}, {}, "https://updates.example/feed.json", key, "https://updates.example/feed.json"},
      {"the settings win", "https://mine.example/feed", otherKey, "https://updates.example/feed.json", key,
       "https://mine.example/feed"},
      {"a feed without a key in the settings", "https://mine.example/feed", {}, "https://updates.example/feed.json",
       key, "https://updates.example/feed.json"},
      {"an http feed", {}, {}, "http://updates.example/feed.json", key, {}},
      {"a short key", {}, {}, "https://updates.example/feed.json", "abcd", {}},
      {"a bad key in the settings", "https://mine.example/feed", "zz", "https://updates.example/feed.json", key, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::InMemoryDefaults defaults;
    // Written only when the case has a value, so an absent setting is really absent and not an
    // empty string.
    if (c.userFeed) (void)defaults.set(kUpdateFeedURLKey, *c.userFeed);
    if (c.userKey) (void)defaults.set(kUpdatePublicKeyKey, *c.userKey);
    const auto source = update_feed_source(defaults, c.builtFeed, c.builtKey);
    // Must stop the case on a mismatch, since the comparison below reads both optionals.
    ASSERT_EQ(source.has_value(), c.feed.has_value());
    if (source) {
      EXPECT_EQ(source->feedURL, *c.feed);
    }
  }
}

TEST(UpdateFeed, VersionsAndEntries) {
  // Parts compare as numbers: 10 is greater than 9, although "1.10.0" sorts before "1.9.9" as
  // text.
  EXPECT_GT(compare_update_versions("1.10.0", "1.9.9"), 0);
  // A part that is missing counts as zero.
  EXPECT_EQ(compare_update_versions("1.2", "1.2.0"), 0);
  EXPECT_LT(compare_update_versions("1.2.0", "1.2.1"), 0);
  EXPECT_LT(compare_update_versions("1.2.0-beta", "1.2.0-rc"), 0);
  // The text is valid JSON, but a bare array is not accepted as a feed.
  EXPECT_FALSE(parse_update_feed(kit::Bytes{'[', ']'}).ok());
  UpdaterKeys keys;
  UpdateEntry plain{"9.0", "http://example.com/p.deb", updater_sha256("p"), ""};
  keys.sign(plain);
  // Verification looks at the signature alone and accepts the http address; turning that address
  // down is left to select_update().
  EXPECT_TRUE(verify_update_entry(plain, keys.key()));
  // A valid signature over an http address still does not count.
  EXPECT_FALSE(select_update({plain}, "1.0", keys.key()).newest);
  // Keeps the signature made for the http address. Changing even the address to https makes it
  // fail, so the signature covers the address too.
  UpdateEntry tampered = plain;
  tampered.url = "https://example.com/p.deb";
  EXPECT_FALSE(verify_update_entry(tampered, keys.key()));
}

}  // namespace
}  // namespace app
