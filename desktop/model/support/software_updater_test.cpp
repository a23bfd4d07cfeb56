#include <sodium.h>

#include <gtest/gtest.h>

#include "desktop/model/platform/fake_platform_services.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "desktop/model/support/software_updater.h"
#include "kit/core/testing.h"
#include "kit/net/testing/https_test_server.h"

namespace app {
namespace {

struct UpdaterKeys {
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  unsigned char sec[crypto_sign_SECRETKEYBYTES];
  UpdaterKeys() {
    (void)sodium_init();
    crypto_sign_keypair(pub, sec);
  }
  UpdatePublicKey key() const {
    UpdatePublicKey k{};
    std::copy(std::begin(pub), std::end(pub), k.begin());
    return k;
  }
  void sign(UpdateEntry& e) const {
    const std::string text = e.signedText();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sec);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
    e.signature = hex;
  }
};

std::string updater_sha256(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string updater_feed(const std::vector<UpdateEntry>& entries) {
  std::string out = "{\"entries\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += std::string(i ? "," : "") + "{\"version\":\"" + e.version + "\",\"url\":\"" + e.url + "\",\"sha256\":\"" +
           e.sha256 + "\",\"signature\":\"" + e.signature + "\"}";
  }
  return out + "]}";
}

void updater_wait(VirtualScheduler& scheduler, const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) scheduler.wait_for_posted(std::chrono::milliseconds(50));
}

TEST(SoftwareUpdater, FindsANewerSignedEntryOnAnHttpsFeedAndRefusesABadSignature) {
  kit::testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  kit::testing::TempDir downloads;
  kit::testing::CapturedLog log;
  UpdaterKeys keys, otherKeys;
  const std::string package = "a package's bytes";
  server.write("corvane_1.5.0_amd64.deb", package);
  UpdateEntry good{"1.5.0", server.url("corvane_1.5.0_amd64.deb"), updater_sha256(package), ""};
  keys.sign(good);
  // Newer still, but signed by another key: refused, the good one wins.
  UpdateEntry forged{"2.0.0", server.url("corvane_1.5.0_amd64.deb"), updater_sha256(package), ""};
  otherKeys.sign(forged);
  UpdateEntry older{"1.1.0", server.url("old.deb"), updater_sha256("old"), ""};
  keys.sign(older);
  server.write("feed.json", updater_feed({older, forged, good}));

  VirtualScheduler scheduler;
  kit::InMemoryDefaults defaults;
  FakeUserNotifier notifier;
  std::vector<std::vector<std::string>> handedOver;
  SoftwareUpdater updater({scheduler, defaults, notifier, std::make_shared<kit::CurlHttpsGetter>(server.caFile()),
                           server.url("feed.json"), keys.key(), "1.2.0", downloads.path(),
                           [&](const std::vector<std::string>& command) { handedOver.push_back(command); },
                           [] { return false; }});
  // The start-up check, 3 s after launch.
  scheduler.advance(std::chrono::seconds(3));
  EXPECT_TRUE(log.contains("stage=updateCheck executing startup silent background check"));
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  EXPECT_EQ(updater.availability(), (kit::UpdateAvailability{kit::UpdateAvailability::State::available, "1.5.0"}));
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
  auto install = [](SoftwareUpdater& u, bool& out) -> Task<void> { out = co_await u.installUpdate(); };
  install(updater, installed).detach();
  updater_wait(scheduler, [&] { return installed; });
  ASSERT_TRUE(installed);
  ASSERT_EQ(handedOver.size(), 1u);
  const auto path = (downloads.path() / "corvane_1.5.0.deb").string();
  EXPECT_EQ(handedOver[0], (std::vector<std::string>{"pkexec", "apt-get", "install", "--yes", path}));

  // Only a badly signed newer entry: nothing available.
  server.write("feed.json", updater_feed({forged}));
  updater.checkForUpdates();
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  EXPECT_EQ(updater.availability().state, kit::UpdateAvailability::State::upToDate);
  EXPECT_EQ(notifier.posted.size(), 1u);
  updater_wait(scheduler, [] { return pool_work_in_flight() == 0; });
}

TEST(SoftwareUpdater, AutomaticChecksAreDebouncedAndThrottled) {
  VirtualScheduler scheduler;
  kit::InMemoryDefaults defaults;
  (void)defaults.set(SoftwareUpdater::kAutomaticKey, false);
  FakeUserNotifier notifier;
  kit::testing::CapturedLog log;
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
  updater.setAutomaticallyChecksForUpdates(false);
  EXPECT_TRUE(log.contains("stage=updateCheck cancelled pending debounced check"));
  scheduler.advance(std::chrono::seconds(1));
  EXPECT_FALSE(log.contains("executing immediate update check"));
  // On: one check 0.8 s later; it fails, which the availability shows.
  updater.setAutomaticallyChecksForUpdates(true);
  scheduler.advance(std::chrono::milliseconds(800));
  EXPECT_TRUE(log.contains("stage=updateCheck executing immediate update check"));
  updater_wait(scheduler, [&] { return !updater.isChecking(); });
  EXPECT_EQ(updater.availability().state, kit::UpdateAvailability::State::unknown);
  // Again 30 s later: throttled.
  scheduler.advance(std::chrono::seconds(30));
  updater.setAutomaticallyChecksForUpdates(false);
  updater.setAutomaticallyChecksForUpdates(true);
  scheduler.advance(std::chrono::seconds(1));
  EXPECT_TRUE(log.contains("stage=updateCheck throttled by lastTriggeredCheckDate interval=60.000000"));
  updater_wait(scheduler, [] { return pool_work_in_flight() == 0; });
}

TEST(UpdateFeed, VersionsAndEntries) {
  EXPECT_GT(compare_update_versions("1.10.0", "1.9.9"), 0);
  EXPECT_EQ(compare_update_versions("1.2", "1.2.0"), 0);
  EXPECT_LT(compare_update_versions("1.2.0", "1.2.1"), 0);
  EXPECT_LT(compare_update_versions("1.2.0-beta", "1.2.0-rc"), 0);
  EXPECT_FALSE(parse_update_feed(kit::Bytes{'[', ']'}).ok());
  UpdaterKeys keys;
  UpdateEntry plain{"9.0", "http://example.com/p.deb", updater_sha256("p"), ""};
  keys.sign(plain);
  EXPECT_TRUE(verify_update_entry(plain, keys.key()));
  // A valid signature over an http address still does not count.
  EXPECT_FALSE(select_update({plain}, "1.0", keys.key()).newest);
  UpdateEntry tampered = plain;
  tampered.url = "https://example.com/p.deb";
  EXPECT_FALSE(verify_update_entry(tampered, keys.key()));
}

}  // namespace
}  // namespace app
