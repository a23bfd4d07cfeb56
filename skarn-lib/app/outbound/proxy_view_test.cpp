/*
 * Pins the JSON that get_proxy_info builds for a plain handler and for a group, and the ids that
 * proxy_id derives from names. The view test records delays under a handler's name first, then
 * compares whole objects, so an added, missing or renamed key fails it as much as a wrong value.
 * The coroutines are run to their results through sync_wait on a local io_context.
 */
#include "skarn-lib/app/outbound/proxy_view.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::outbound {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ProxyView, IdsAreNameBasedVersionFiveUuids) {
  // The same name always gives the same id: the OID namespace's v5 UUID.
  EXPECT_EQ(proxy_id("DIRECT"), proxy_id("DIRECT"));
  EXPECT_NE(proxy_id("DIRECT"), proxy_id("REJECT"));
  EXPECT_EQ(proxy_id("DIRECT").size(), 36u);
  // In the 8-4-4-4-12 text form, index 14 is the first digit of the third group (8 + 1 + 4 + 1),
  // which holds the UUID version.
  EXPECT_EQ(proxy_id("DIRECT")[14], '5');
  // RFC 4122's OID namespace with the empty name.
  EXPECT_EQ(proxy_id(""), "0a68eb57-c88a-5f34-9e9d-27f85e68af4f");
  EXPECT_EQ(proxy_id("DIRECT"), "a5b4c67a-3097-5672-8ed8-48633a2507ff");
}

TEST(ProxyView, GroupAndPlainViewsMatchTheirGoldenObjects) {
  asio::io_context ioc;
  remote::ProxyManager records(std::nullopt, nullptr);
  const auto at = std::chrono::system_clock::time_point(1'700'000'000s);
  records.record_delay("REJECT", true, 1234567us, at);
  // The later attempt fails, so the view below is expected to have alive false although the first
  // one succeeded.
  records.record_delay("REJECT", false, 0ns, at + 1500ms);

  auto reject = proxy::reject::RejectHandler::create("REJECT");
  auto group = testing::make_selector("pick", {reject, proxy::direct::DirectHandler::create()});

  auto common = [](const std::string& name, const std::string& type, bool udp) {
    return nlohmann::json{{"id", proxy_id(name)},  {"name", name},       {"type", type},       {"udp", udp},
                          {"uot", false},          {"xudp", false},      {"tfo", false},       {"mptcp", false},
                          {"smux", false},         {"interface", ""},    {"dialer-proxy", ""}, {"routing-mark", 0},
                          {"provider-name", ""},   {"extra", nlohmann::json::object()}};
  };
  auto plain_golden = common("REJECT", "Reject", false);
  plain_golden["alive"] = false;
  // Delays come out in whole milliseconds, cut and not rounded: 1234567us gives 1234. The time
  // shows a fraction only when there is one: .500Z for the second record, none for the first.
  plain_golden["history"] = nlohmann::json::array({{{"time", "2023-11-14T22:13:20Z"}, {"delay", 1234}},
                                                   {{"time", "2023-11-14T22:13:21.500Z"}, {"delay", 0}}});
  EXPECT_EQ(runtime::sync_wait(ioc, get_proxy_info(reject, &records)), plain_golden);

  auto group_golden = common("pick", "Selector", false);
  // Nothing was recorded under "pick", and the group is still expected to be alive with an empty
  // history.
  group_golden["alive"] = true;
  group_golden["history"] = nlohmann::json::array();
  group_golden["now"] = "REJECT";
  group_golden["icon"] = nullptr;
  group_golden["hidden"] = false;
  group_golden["testUrl"] = nullptr;
  group_golden["all"] = {"REJECT", "DIRECT"};
  EXPECT_EQ(runtime::sync_wait(ioc, get_proxy_info(group, &records)), group_golden);

  // A selector without members has no "now".
  auto empty = testing::make_selector("none", {});
  auto view = runtime::sync_wait(ioc, get_proxy_info(empty, nullptr));
  EXPECT_FALSE(view.contains("now"));
  EXPECT_EQ(view["all"], nlohmann::json::array());
}

}  // namespace
}  // namespace skarn::app::outbound
