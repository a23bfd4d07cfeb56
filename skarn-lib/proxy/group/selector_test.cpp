/*
 * Runs the group against fake members and list providers, driving each coroutine to its end on one
 * io_context with sync_wait. Groups are built through Selector::create, so restoring the stored
 * name is part of the setup. The tests then change the selection or the provider's list and check
 * the snapshot, chain names, error texts and touch counts.
 */
#include "skarn-lib/proxy/group/selector.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/group/group_testing.h"

namespace skarn::proxy::group {
namespace {

namespace asio = boost::asio;

using testing::FakeMember;
using testing::ListProvider;

class SelectorTest : public ::testing::Test {
 protected:
  AnyOutboundHandler fake(const std::string& name, bool udp = true) {
    auto member = std::make_shared<FakeMember>(name, ioc_);
    member->udp = udp;
    return member;
  }
  // The udp argument here is the group's own switch; the one in fake() belongs to the member.
  std::shared_ptr<Selector> make(std::vector<ProxyProviderPtr> providers, std::optional<std::string> stored,
                                 bool udp = true) {
    SelectorOptions options{"G", udp, std::nullopt, std::nullopt};
    return runtime::sync_wait(ioc_, Selector::create(options, std::move(providers), std::move(stored)));
  }
  // The fake members are built on this context. As a fixture field it outlives the groups and
  // members, which are locals of the test bodies.
  asio::io_context ioc_;
};

TEST_F(SelectorTest, StoredNameIsRestoredOnlyFromTheFirstProvider) {
  auto own = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("b")});
  auto used = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("c")});
  EXPECT_EQ(runtime::sync_wait(ioc_, make({own, used}, "b")->snapshot()).selected, "b");
  // "c" is a member of the group, but only through the second provider, so the restore falls back
  // to "a".
  EXPECT_EQ(runtime::sync_wait(ioc_, make({own, used}, "c")->snapshot()).selected, "a");
  // Members: the first "a" wins.
  auto group = make({own, used}, std::nullopt);
  EXPECT_EQ(runtime::sync_wait(ioc_, group->members()), (std::vector<std::string>{"a", "b", "c"}));
  // Views do not touch the providers.
  EXPECT_EQ(own->touches, 0);
}

TEST_F(SelectorTest, SelectingAnUnknownNameFailsAndKeepsTheSelection) {
  auto group = make({std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("b")})}, std::nullopt);
  // The initial member is "a", so moving to "b" first lets the last check tell a kept selection
  // from a reset to the default.
  ASSERT_TRUE(runtime::sync_wait(ioc_, group->select("b")).ok());
  auto refused = runtime::sync_wait(ioc_, group->select("zzz"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "operation error: proxy zzz not found");
  EXPECT_EQ(runtime::sync_wait(ioc_, group->snapshot()).selected, "b");
}

TEST_F(SelectorTest, AVanishedSelectionFallsBackToTheFirstMemberWithAWarning) {
  auto list = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("b")});
  auto group = make({list}, "b");
  // Replaced after creation, so the group still remembers "b" while its provider offers only "a".
  list->list = {fake("a")};
  // Has to exist before the connection, because the warning is logged while the member is being
  // looked up.
  log::ScopedCapture capture;
  session::Session session;
  auto stream = runtime::sync_wait(ioc_, group->connect_stream(session, nullptr));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"a", "G"}));
  EXPECT_TRUE(capture->has("selected proxy `b` not found"));
  EXPECT_EQ(list->touches, 1);  // a connection touches
  // Connections work through "a", but the view does not present it as the selected member.
  EXPECT_EQ(runtime::sync_wait(ioc_, group->snapshot()).selected, std::nullopt);

  list->list.clear();
  auto none = runtime::sync_wait(ioc_, group->connect_stream(session, nullptr));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no proxy found for G");
  // The group's switch is on here, so the false comes from having no member to ask.
  EXPECT_FALSE(runtime::sync_wait(ioc_, group->support_udp()));
}

TEST_F(SelectorTest, UdpOffWinsOverTheMemberAndNestedGroupsAppendInOrder) {
  auto list = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("P", true)});
  // The member supports UDP, so only the group's switch can make this false.
  EXPECT_FALSE(runtime::sync_wait(ioc_, make({list}, std::nullopt, false)->support_udp()));
  EXPECT_TRUE(runtime::sync_wait(ioc_, make({list}, std::nullopt, true)->support_udp()));

  auto inner = make({list}, std::nullopt);  // "G" over P
  auto outer_list = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{inner});
  SelectorOptions options{"GLOBAL", true, std::nullopt, std::nullopt};
  auto global = runtime::sync_wait(ioc_, Selector::create(options, {outer_list}, std::nullopt));
  session::Session session;
  auto stream = runtime::sync_wait(ioc_, global->connect_stream(session, nullptr));
  ASSERT_TRUE(stream.ok());
  // Each group appends its name after its member has returned the stream: P connects, then G adds
  // itself, then GLOBAL.
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"P", "G", "GLOBAL"}));
}

}  // namespace
}  // namespace skarn::proxy::group
