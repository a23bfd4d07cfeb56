// The kept body of GET /proxies: built once while nothing changes, again
// after each change the views show.
#include "skarn-lib/app/api/proxies_listing.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::api {
namespace {

using namespace std::chrono_literals;

// The table starts with one selector, pick, that chooses between DIRECT and REJECT. The fields
// stand in dependency order: pick_ goes into manager_, and listing_ is built from manager_ and
// records_, so moving listing_ above them would hand it pointers not yet constructed.
class ProxiesListingTest : public ::testing::Test {
 protected:
  std::string body() { return *runtime::sync_wait(ioc_, listing_.body()); }
  // Parsing goes through body(), so a look at the views is also a request and can raise builds().
  nlohmann::json views() { return nlohmann::json::parse(body())["proxies"]; }

  boost::asio::io_context ioc_;
  std::shared_ptr<proxy::group::Selector> pick_ = outbound::testing::make_selector(
      "pick", {proxy::direct::DirectHandler::create(), proxy::reject::RejectHandler::create("REJECT")});
  std::shared_ptr<outbound::testing::FixedOutboundManager> manager_ =
      outbound::testing::FixedOutboundManager::create({pick_});
  remote::ProxyManagerPtr records_ = std::make_shared<remote::ProxyManager>(std::nullopt, nullptr);
  // No expiry by age here: only the changes count.
  ProxiesListing listing_{manager_, records_, std::chrono::hours(1)};
};

// A change is followed by a request before the next change is made, because builds() moves only
// when a body is asked for: two changes in a row would share one build.
TEST_F(ProxiesListingTest, KeptUntilASelectionALatencyRecordOrTheTableChanges) {
  const auto first = body();
  EXPECT_EQ(body(), first);
  EXPECT_EQ(listing_.builds(), 1u);
  EXPECT_EQ(views()["pick"]["now"], "DIRECT");

  ASSERT_TRUE(runtime::sync_wait(ioc_, pick_->select("REJECT")));
  EXPECT_EQ(views()["pick"]["now"], "REJECT");
  EXPECT_EQ(listing_.builds(), 2u);

  const auto at = std::chrono::system_clock::time_point(1'700'000'000s);
  // This record accounts for the third build and the dead mark below for the fourth; the count is
  // checked once for both.
  records_->record_delay("DIRECT", true, 12ms, at);
  // Each history entry: "time", then "delay".
  EXPECT_NE(body().find(R"("history":[{"time":"2023-11-14T22:13:20Z","delay":12}])"), std::string::npos) << body();
  records_->mark_dead("DIRECT");
  EXPECT_EQ(views()["DIRECT"]["alive"], false);
  EXPECT_EQ(listing_.builds(), 4u);

  manager_->add(outbound::testing::make_selector("late", {proxy::direct::DirectHandler::create()}));
  EXPECT_TRUE(views().contains("late"));
  EXPECT_EQ(listing_.builds(), 5u);
  body();
  EXPECT_EQ(listing_.builds(), 5u);
}

// The fixture's listing keeps a body for an hour, so this test makes its own with a limit of zero:
// the second request finds the first body too old although nothing changed.
TEST_F(ProxiesListingTest, AnOldBodyIsBuiltAgain) {
  ProxiesListing fleeting(manager_, records_, std::chrono::milliseconds(0));
  runtime::sync_wait(ioc_, fleeting.body());
  runtime::sync_wait(ioc_, fleeting.body());
  EXPECT_EQ(fleeting.builds(), 2u);
}

TEST_F(ProxiesListingTest, TheBodyIsTheViewsOfTheTable) {
  auto all = views();
  std::vector<std::string> names;
  for (const auto& [name, view] : all.items()) names.push_back(name);
  std::vector<std::string> expected;
  for (const auto& handler : manager_->all_outbounds()) expected.push_back(handler->name());
  // Both lists are sorted because the parsed JSON object orders its keys itself, not as the table
  // does.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const auto& handler : manager_->all_outbounds()) {
    auto one = runtime::sync_wait(ioc_, outbound::get_proxy_info(handler, records_.get()));
    EXPECT_EQ(all[handler->name()], one) << handler->name();
  }
}

}  // namespace
}  // namespace skarn::app::api
