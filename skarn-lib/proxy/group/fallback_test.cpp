/*
 * Checks how the fallback and URL-test groups choose among three fake members, and what a failed
 * connection does to the records. Groups built by the fixture share one provider and one record
 * table, so a test steers them by editing records, the provider's list or a member's failure code,
 * then reads current() or connects. Coroutines are run to completion on the fixture's io_context
 * through sync_wait, so each expectation sees the finished state.
 */
#include "skarn-lib/proxy/group/fallback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/group/group_testing.h"
#include "skarn-lib/proxy/group/url_test.h"

namespace skarn::proxy::group {
namespace {

using testing::FakeMember;
using testing::ListProvider;
using testing::RecordTable;

class ChoiceGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept under their concrete type so tests can set `failure` and read `connects`; the provider
    // shares the same objects through the handler interface.
    for (const char* name : {"A", "B", "C"}) members_.push_back(std::make_shared<FakeMember>(name, ioc_));
    provider_ = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>(members_.begin(), members_.end()));
  }
  std::shared_ptr<Fallback> fallback() {
    return std::make_shared<Fallback>(GroupOptions{"G", "http://t/204", std::nullopt},
                                      std::vector<ProxyProviderPtr>{provider_}, records_);
  }
  std::shared_ptr<UrlTest> url_test(std::uint16_t tolerance) {
    return std::make_shared<UrlTest>(GroupOptions{"U", "http://t/204", std::nullopt},
                                     std::vector<ProxyProviderPtr>{provider_}, records_, tolerance);
  }
  // The group's choice without a connection; no member in use becomes an empty string.
  std::string now(GroupOutboundHandler& group) {
    auto member = runtime::sync_wait(ioc_, group.current());
    return member ? member->name() : "";
  }
  // An empty session and a null resolver are enough here, because FakeMember ignores both.
  Result<ChainedStreamPtr> connect(OutboundHandler& group) {
    session::Session session;
    return runtime::sync_wait(ioc_, group.connect_stream(session, nullptr));
  }

  // Declared first so that it is destroyed last: the members hold a reference to it and sockets
  // that run on it.
  boost::asio::io_context ioc_;
  std::vector<std::shared_ptr<FakeMember>> members_;
  std::shared_ptr<ListProvider> provider_;
  std::shared_ptr<RecordTable> records_ = std::make_shared<RecordTable>();
};

TEST_F(ChoiceGroupTest, FallbackUsesTheFirstAliveMemberElseTheFirst) {
  auto group = fallback();
  EXPECT_EQ(now(*group), "A");  // never tested counts as alive
  records_->tested("A", std::nullopt);
  records_->tested("B", 40);
  log::ScopedCapture capture;
  auto stream = connect(*group);
  ASSERT_TRUE(stream.ok());
  // The chain is listed from the inside out: the member's own name first, then the group that
  // appended itself after the connect succeeded.
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"B", "G"}));
  EXPECT_TRUE(capture->has("`G` fallback to `B`"));
  // One successful connection makes one touching choice; the now() call before it read the members
  // without touching.
  EXPECT_EQ(provider_->touches, 1);

  records_->tested("B", std::nullopt);
  records_->tested("C", std::nullopt);
  EXPECT_EQ(now(*group), "A");  // all dead: the first
  records_->tested("C", 10);    // a test elsewhere brings C back
  EXPECT_EQ(now(*group), "C");
  EXPECT_EQ(runtime::sync_wait(ioc_, group->snapshot()).selected, "C");
  EXPECT_EQ(provider_->touches, 1);  // views do not touch

  auto map = runtime::sync_wait(ioc_, group_map(group));
  EXPECT_EQ(map["now"], "C");
  EXPECT_EQ(map["testUrl"], "http://t/204");
  EXPECT_EQ(map["all"], nlohmann::json({"A", "B", "C"}));
  EXPECT_EQ(display_name(group->proto()), "Fallback");
  EXPECT_FALSE(runtime::sync_wait(ioc_, group->select("A")).ok());

  session::Session session;
  auto refused = runtime::sync_wait(ioc_, group->connect_datagram_with_connector(session, nullptr, nullptr));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "udp relay not supported for Fallback");

  // Groups read the provider on every use, so emptying its list takes effect at once on a group
  // that already exists.
  provider_->list.clear();
  auto none = connect(*group);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no proxy found for G");
  EXPECT_FALSE(runtime::sync_wait(ioc_, group->support_udp()));
  EXPECT_FALSE(runtime::sync_wait(ioc_, group_map(group)).contains("now"));
}

TEST_F(ChoiceGroupTest, UrlTestKeepsThePreviousChoiceWithinTheTolerance) {
  struct Case {
    const char* what;
    std::optional<int> a, b, c;  // delays in ms; none: dead
    // The index the group remembers before the choice under test: 0 is A, 2 is C, and 7 lies past
    // the three members.
    std::uint16_t prev;
    std::uint16_t tolerance;
    const char* chosen;
  };
  // The fastest member takes over only if its delay plus the tolerance is strictly below the
  // previous member's: 50 + 20 = 70 is below 80 and moves to B, while 50 + 30 = 80 is not and
  // leaves A in place.
  const std::vector<Case> cases = {
      {"B 50 + 20 < A 80: B", 80, 50, std::nullopt, 0, 20, "B"},
      {"A 80 well within B 50 + 40: A stays", 80, 50, std::nullopt, 0, 40, "A"},
      {"A 80 equal to B 50 + 30 stays too", 80, 50, std::nullopt, 0, 30, "A"},
      {"previous dead: the fastest whatever the tolerance", 10, 50, std::nullopt, 2, 1000, "A"},
      {"equal delays, previous dead: the earlier", 50, 50, std::nullopt, 2, 0, "A"},
      {"all dead: the previous", std::nullopt, std::nullopt, std::nullopt, 1, 0, "B"},
      {"a stored index past the list is clamped", std::nullopt, std::nullopt, std::nullopt, 7, 0, "C"},
      {"no tolerance: the strictly faster", 50, 49, 60, 2, 0, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records_->records.clear();
    records_->tested("A", c.a);
    records_->tested("B", c.b);
    records_->tested("C", c.c);
    auto group = url_test(c.tolerance);
    // Steer the stored index: a lone alive member is chosen, and remembered.
    auto saved = records_->records;
    const std::size_t size = provider_->list.size();
    // Grows the list until `prev` is a valid index: for 7, the three members gain extra3 to
    // extra7, eight in all.
    while (provider_->list.size() <= c.prev) {
      provider_->list.push_back(std::make_shared<FakeMember>(fmt::format("extra{}", provider_->list.size()), ioc_));
    }
    records_->records.clear();
    // With every member dead except the one at `prev`, the next call can pick no other, which
    // fixes the remembered index without a setter.
    for (const auto& member : provider_->list) records_->tested(member->name(), std::nullopt);
    records_->tested(provider_->list[c.prev]->name(), 1);
    runtime::sync_wait(ioc_, group->fastest(false));
    ASSERT_EQ(group->last_index(), c.prev);
    // Only the remembered index survives this: the extras go and the case's own records return, so
    // an index of 7 now points past the end and has to be clamped to 2, C.
    provider_->list.resize(size);
    records_->records = saved;
    EXPECT_EQ(now(*group), c.chosen);
  }
}

TEST_F(ChoiceGroupTest, UrlTestMarksANetworkFailureDeadAndTriesTheNextOnce) {
  records_->tested("A", 10);
  records_->tested("B", 20);
  // Despite its name, connection_refused is not among the codes is_refusal lists, so it counts as
  // a network failure and leads to a second try.
  members_[0]->failure = std::make_error_code(std::errc::connection_refused);
  auto group = url_test(0);
  auto stream = connect(*group);
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"B", "U"}));
  EXPECT_FALSE(records_->alive("A"));
  // The single entry is the 10 ms test above: mark_dead only clears the flag, whereas a failed
  // test would also append a zero.
  EXPECT_EQ(records_->records["A"].history.size(), 1u);  // marked dead, no history entry
  EXPECT_EQ(group->last_index(), 1);

  // The only member fails: its own error, once.
  provider_->list = {members_[0]};
  // Clears the attempt counted in the first half, so that the 1 expected below covers this
  // connection alone and shows that the member was not tried twice.
  members_[0]->connects = 0;
  auto alone = connect(*group);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().io_code(), std::errc::connection_refused);
  EXPECT_EQ(members_[0]->connects, 1);
}

TEST_F(ChoiceGroupTest, UrlTestReturnsARefusalWithoutMarkingTheMemberDead) {
  records_->tested("A", 10);
  records_->tested("B", 20);
  // This code is on the is_refusal list, so the error must come straight back: A stays alive and B
  // sees no connect, although B is alive and would accept.
  members_[0]->failure = std::make_error_code(std::errc::permission_denied);
  auto group = url_test(0);
  auto refused = connect(*group);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().io_code(), std::errc::permission_denied);
  EXPECT_TRUE(records_->alive("A"));
  EXPECT_EQ(members_[1]->connects, 0);

  // The view moves the stored choice as a connection does.
  records_->tested("A", std::nullopt);
  auto map = runtime::sync_wait(ioc_, group_map(group));
  EXPECT_EQ(map["now"], "B");
  EXPECT_EQ(group->last_index(), 1);
  EXPECT_EQ(display_name(group->proto()), "URLTest");
}

}  // namespace
}  // namespace skarn::proxy::group
