/*
 * Checks UDP sockets both through whole interfaces and alone. The first test polls one interface,
 * moves its outbox to the other's inbox by hand and polls that one, then sends a reply back the
 * same way. The second calls an endpoint directly with limits small enough to reach.
 */
#include "skarn-netstack/tcp/udp_endpoint.h"

#include <gtest/gtest.h>

#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/tcp/interface.h"
#include "skarn-netstack/tcp/test_wire.h"

namespace skarn::netstack::tcp {
namespace {

SocketAddr addr(const char* ip, uint16_t port) {
  SocketAddr a;
  EXPECT_TRUE(packet::IpAddr::parse(ip, a.ip));
  a.port = port;
  return a;
}

TEST(UdpEndpoint, DatagramsBetweenTwoInterfaces) {
  Interface ia{InterfaceConfig{{}, true, 1}}, ib{InterfaceConfig{{}, true, 2}};
  SocketSet sa, sb;
  UdpSet ua, ub;
  testing::QueueDevice da, db;
  auto client = std::make_unique<UdpEndpoint>();
  ASSERT_TRUE(client->bind(addr("10.0.0.2", 5000)));
  size_t hc = ua.add(std::move(client));
  auto any = std::make_unique<UdpEndpoint>();
  ASSERT_TRUE(any->bind(addr("0.0.0.0", 53)));
  size_t hany = ub.add(std::move(any));
  auto exact = std::make_unique<UdpEndpoint>();
  ASSERT_TRUE(exact->bind(addr("10.0.0.53", 53)));
  size_t hexact = ub.add(std::move(exact));

  std::vector<uint8_t> q = {1, 2, 3};
  ASSERT_TRUE(ua.get(hc)->send_to(q, addr("10.0.0.9", 53)));
  ASSERT_TRUE(ua.get(hc)->send_to(q, addr("10.0.0.53", 53)));
  ASSERT_TRUE(ua.get(hc)->send_to(q, addr("10.0.0.9", 54)));  // nobody there
  // Queued datagrams make the interface due at once, with no wait.
  EXPECT_EQ(ia.poll_delay(0, sa, &ua), 0);
  ia.poll(0, da, sa, &ua);
  // The sender cannot tell that port 54 has no socket, so that datagram leaves too.
  ASSERT_EQ(da.outbox.size(), 3u);
  EXPECT_EQ(da.outbox[0][8], 64);  // an ordinary hop limit here
  for (auto& p : da.outbox) db.inbox.push_back(std::move(p));
  da.outbox.clear();
  ib.poll(0, db, sb, &ub);
  auto got = ub.get(hany)->recv_from();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, q);
  EXPECT_EQ(got->peer, addr("10.0.0.2", 5000));
  // Of the two datagrams to port 53, the wildcard socket gets only the one for 10.0.0.9.
  EXPECT_FALSE(ub.get(hany)->recv_from());
  EXPECT_TRUE(ub.get(hexact)->recv_from());  // the exact binding won
  // The datagram to port 54 matched no endpoint and is counted by the interface.
  EXPECT_EQ(ib.stats().dropped, 1u);

  // Reply from the address the client asked.
  EXPECT_FALSE(ub.get(hany)->bind(addr("0.0.0.0", 53)));  // already bound
  auto reply = std::make_unique<UdpEndpoint>();
  // This exact binding lives beside the wildcard one on port 53 and gives the reply its source
  // address.
  ASSERT_TRUE(reply->bind(addr("10.0.0.9", 53)));
  size_t hr = ub.add(std::move(reply));
  ASSERT_TRUE(ub.get(hr)->send_to({q.data(), 1}, got->peer));
  ib.poll(0, db, sb, &ub);
  for (auto& p : db.outbox) da.inbox.push_back(std::move(p));
  ia.poll(0, da, sa, &ua);
  auto back = ua.get(hc)->recv_from();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer, addr("10.0.0.9", 53));
}

TEST(UdpEndpoint, BoundedBuffersAndRefusals) {
  UdpEndpoint e(2, 100);
  std::vector<uint8_t> d(40);
  EXPECT_FALSE(e.send_to(d, addr("10.0.0.1", 1)));  // not bound
  ASSERT_TRUE(e.bind(addr("10.0.0.2", 7)));
  // Refused before anything is queued, so both slots are still free for the next two sends.
  EXPECT_FALSE(e.send_to(d, addr("fd00::1", 1)));  // other family
  EXPECT_TRUE(e.send_to(d, addr("10.0.0.1", 1)));
  EXPECT_TRUE(e.send_to(d, addr("10.0.0.1", 1)));
  // Two datagrams fill both slots, and a third would also make 120 bytes against a budget of 100.
  auto full = e.send_to(d, addr("10.0.0.1", 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "send buffer is full");
  e.deliver(std::vector<uint8_t>(60), addr("10.0.0.1", 1));
  // One of the two slots is still free here, so it is 60 + 60 > 100 that drops it.
  e.deliver(std::vector<uint8_t>(60), addr("10.0.0.1", 1));  // over the byte budget
  EXPECT_EQ(e.dropped(), 1u);
  EXPECT_FALSE(UdpEndpoint().bind(addr("10.0.0.2", 0)));
}

}  // namespace
}  // namespace skarn::netstack::tcp
