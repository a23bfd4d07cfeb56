#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "kit/net/testing/https_test_server.h"

namespace app {
namespace {

using testing::LibraryFixture;

// A library whose subscription client trusts the loopback nginx's
// certificate.
struct Subscriptions : LibraryFixture {
  kit::testing::HttpsTestServer server;
  bool started = false;
  Subscriptions() {
    started = server.start();
    if (started) getter = std::make_shared<kit::CurlHttpsGetter>(server.caFile());
  }
  bool download(const std::string& address) {
    std::optional<bool> out;
    run([](ProfileLibrary& lib, std::string address, std::optional<bool>& out) -> Task<void> {
      out = co_await lib.downloadSubscription(std::move(address));
    }(lib(), address, out));
    return out.value_or(false);
  }
  void update() { run(lib().updateSubscription(false)); }
  // Profile A from the server, its subscription checked every 900 s.
  void subscribeEvery900s() {
    server.write("sub", testing::kProfileA);
    ASSERT_TRUE(download(server.url("sub")));
    run(lib().setSubscriptionAutoUpdate(lib().profiles()[0].id, 900, false));
  }
};

#define REQUIRE_NGINX(f) \
  if (!(f).started) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)"

TEST(ProfileSubscriptions, AddUpdateUnchangedAndRefusals) {
  Subscriptions f;
  REQUIRE_NGINX(f);
  f.server.write("nodes.yaml", testing::kProfileA);
  // Plain http is refused before anything is fetched.
  EXPECT_FALSE(f.download("http://127.0.0.1:" + std::to_string(f.server.port()) + "/nodes.yaml"));
  EXPECT_EQ(f.lib().profileMessage(),
            "Enter a valid HTTPS subscription address without embedded credentials or a fragment.");
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_FALSE(f.download(f.server.url("missing.yaml")));
  EXPECT_EQ(english_text(f.lib().profileMessage().value_or("")),
            "The subscription provider returned HTTP 404. Check that the link is active and permitted for this computer.");
  EXPECT_FALSE(f.model->operations().isRefreshingSubscription);

  // Surrounding blanks are trimmed; the profile is named after the file.
  ASSERT_TRUE(f.download("  " + f.server.url("nodes.yaml") + "\n"));
  EXPECT_EQ(f.lib().profileMessage(), "Subscription downloaded and activated.");
  ASSERT_EQ(f.lib().profiles().size(), 1u);
  const auto entry = f.lib().profiles()[0];
  EXPECT_EQ(entry.profile.name, "nodes");
  ASSERT_TRUE(entry.profile.subscription);
  EXPECT_TRUE(entry.profile.subscription->entityTag);
  EXPECT_EQ(entry.profile.subscription->autoUpdateInterval, 21600);

  // nginx answers the conditional request with 304.
  f.update();
  EXPECT_EQ(f.lib().profileMessage(), "Subscription is already up to date.");
  EXPECT_FALSE(f.lib().profileMessageIsError());
  EXPECT_EQ(f.model->diagnosticEvents().events().back().code, kit::DiagnosticEventCode::subscriptionRefreshed);

  // While connected an update is refused without a text, and an addition
  // only enters the library.
  f.connect();
  f.update();
  EXPECT_EQ(f.lib().profileMessage(), "Subscription is already up to date.");
  f.server.write("other/list.txt", testing::kProfileB);
  ASSERT_TRUE(f.download(f.server.url("other/list.txt")));
  EXPECT_EQ(f.lib().profileMessage(), "Subscription downloaded into library.");
  EXPECT_EQ(f.lib().profiles().size(), 2u);
  EXPECT_EQ(f.lib().profiles()[1].profile.name, "list");
  EXPECT_EQ(f.lib().activeProfileID(), entry.id);
}

// An address where nobody answers: the user sees why, not the generic
// "could not be completed".
TEST(ProfileSubscriptions, ADownloadThatFailsSaysWhy) {
  Subscriptions f;
  REQUIRE_NGINX(f);
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), size), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    closed = ntohs(a.sin_port);
    ::close(fd);
  }
  EXPECT_FALSE(f.download("https://127.0.0.1:" + std::to_string(closed) + "/sub"));
  EXPECT_EQ(f.lib().profileMessage(), "The subscription could not be downloaded.");
  ASSERT_TRUE(f.lib().profileMessageReason());
  EXPECT_FALSE(f.lib().profileMessageReason()->empty());
  EXPECT_TRUE(f.lib().profileMessageIsError());
  EXPECT_FALSE(f.model->operations().isRefreshingSubscription);
}

TEST(ProfileSubscriptions, OverridesAndAutoUpdateSettingSurviveAnUpdate) {
  Subscriptions f;
  REQUIRE_NGINX(f);
  f.server.write("sub", testing::kProfileA);
  ASSERT_TRUE(f.download(f.server.url("sub")));
  const std::string id = f.lib().profiles()[0].id;
  kit::ProfileOverride overrides;
  overrides.hiddenKeywords = {"expired"};
  f.run([](ProfileLibrary& lib, std::string id, kit::ProfileOverride o) -> Task<void> {
    auto storing = lib.performCatalogOperation(
        [id, o](kit::ProfileCatalogStore& store) { return store.setOverrides(id, o); });
    (void)co_await storing;
  }(f.lib(), id, overrides));

  f.run(f.lib().setSubscriptionAutoUpdate(id, 43200, false));
  EXPECT_EQ(f.lib().profileMessage(), "Auto-update interval updated.");
  // Outside 15 minutes to 7 days, on either side.
  for (const std::int64_t interval : {std::int64_t{60}, std::int64_t{7 * 86400 + 1}}) {
    f.run(f.lib().setSubscriptionAutoUpdate(id, interval, false));
    EXPECT_EQ(f.lib().profileMessage(), "Choose a subscription update interval between 15 minutes and 7 days.");
    EXPECT_TRUE(f.lib().profileMessageIsError());
  }


  // nginx's entity tag is the time and size: a longer body is new.
  const std::string next = std::string(testing::kProfileB) + "# updated\n";
  f.server.write("sub", next);
  f.update();
  EXPECT_EQ(f.lib().profileMessage(), "Subscription updated and activated.");
  const auto entry = f.lib().profiles()[0].profile;
  EXPECT_EQ(entry.yaml, next);
  EXPECT_EQ(entry.overrides, overrides);
  EXPECT_EQ(entry.subscription->autoUpdateInterval, 43200);
  ASSERT_EQ(f.migrations.size(), 1u);
  EXPECT_EQ(f.migrations[0].first, testing::kProfileA);

  // A body that is no profile leaves the stored one as it was.
  f.server.write("sub", "just words\n");
  f.update();
  EXPECT_EQ(f.lib().profileMessage(), "The subscription is neither supported YAML nor a share-link list.");
  EXPECT_EQ(f.lib().profiles()[0].profile.yaml, next);
}

TEST(ProfileSubscriptions, TheLoopChecksEveryPeriodWhileDisconnected) {
  Subscriptions f;
  REQUIRE_NGINX(f);
  ASSERT_NO_FATAL_FAILURE(f.subscribeEvery900s());
  CancellationSource stop;
  f.lib().runSubscriptionAutoUpdateLoop(stop.token()).detach();
  f.scheduler.advance(899s);
  EXPECT_EQ(f.lib().profileMessage(), "Auto-update interval updated.");
  f.scheduler.advance(1s);
  EXPECT_EQ(f.lib().profileMessage(), "Subscription is already up to date.");
  stop.cancel();
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.scheduler.pending_timers(), 0u);
}

TEST(ProfileSubscriptions, APreparationEndingDisconnectedUpdatesADueSubscription) {
  Subscriptions f;
  REQUIRE_NGINX(f);
  ASSERT_NO_FATAL_FAILURE(f.subscribeEvery900s());
  f.scheduler.advance(901s);  // due, and no update loop runs
  EXPECT_EQ(f.lib().profileMessage(), "Auto-update interval updated.");

  // Prepared while connected: the subscription waits.
  f.connect();
  f.model->releaseManager();
  f.run(f.model->prepare());
  EXPECT_EQ(f.model->state(), TunnelState::of(TunnelState::Kind::connected));
  EXPECT_EQ(f.lib().profileMessage(), "Auto-update interval updated.");

  // Prepared disconnected: checked at once, not 15 minutes later.
  f.provider().stopTunnel();
  f.scheduler.run_until_idle();
  f.model->releaseManager();
  f.run(f.model->prepare());
  EXPECT_EQ(f.model->state(), TunnelState::of(TunnelState::Kind::disconnected));
  EXPECT_EQ(f.lib().profileMessage(), "Subscription is already up to date.");
}

}  // namespace
}  // namespace app
