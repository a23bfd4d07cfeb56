#include "skarn-lib/proxy/inbound/current_record.h"

#include <gtest/gtest.h>

#include "skarn-lib/proxy/inbound/accepting_inbound.h"

namespace skarn::proxy::inbound {
namespace {

std::shared_ptr<const InboundRecord> record_on(const char* ip, std::uint16_t port) {
  InboundRecord record;
  record.addr = session::SocketAddr{boost::asio::ip::make_address(ip), port};
  return std::make_shared<const InboundRecord>(std::move(record));
}

// A listener that starts where an earlier one served: the earlier one's
// connections, holding its slot, read the new record from then on.
TEST(CurrentRecordTest, AListenerOnAKeptAddressIsWhatItsEarlierConnectionsRead) {
  auto first = record_on("127.0.0.1", 40001);
  auto held = publish_record(proxy_listener_key(first->addr), first);
  EXPECT_EQ(held->get(), first);
  auto second = record_on("127.0.0.1", 40001);
  auto next = publish_record(proxy_listener_key(second->addr), second);
  EXPECT_EQ(next, held);
  EXPECT_EQ(held->get(), second);
}

// Listeners apart: another address, another family, port 0 (each such
// listener binds a port of its own), or an address nothing holds any more.
TEST(CurrentRecordTest, ListenersApartNeverShareASlot) {
  auto a = record_on("127.0.0.1", 40002);
  auto held = publish_record(proxy_listener_key(a->addr), a);
  struct Case {
    const char* name;
    ListenerKey key;
  };
  const Case cases[] = {
      {"another port", proxy_listener_key(record_on("127.0.0.1", 40003)->addr)},
      {"another ip", proxy_listener_key(record_on("127.0.0.2", 40002)->addr)},
      {"another family", {"shadowsocks", a->addr}},
  };
  for (const auto& c : cases) {
    auto other = record_on("127.0.0.1", 40009);
    auto slot = publish_record(c.key, other);
    EXPECT_NE(slot, held) << c.name;
    EXPECT_EQ(held->get(), a) << c.name;
  }
  auto zero = record_on("127.0.0.1", 0);
  auto z1 = publish_record(proxy_listener_key(zero->addr), zero);
  auto z2 = publish_record(proxy_listener_key(zero->addr), record_on("127.0.0.1", 0));
  EXPECT_NE(z1, z2);
  EXPECT_EQ(z1->get(), zero);

  std::weak_ptr<CurrentRecord> gone = held;
  held.reset();
  EXPECT_TRUE(gone.expired());
  auto fresh = record_on("127.0.0.1", 40002);
  EXPECT_EQ(publish_record(proxy_listener_key(fresh->addr), fresh)->get(), fresh);
}

}  // namespace
}  // namespace skarn::proxy::inbound
