#include "skarn-lib/proxy/socks/socks5_inbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/socks5_udp_client.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"

namespace skarn::proxy::socks {
namespace {

namespace t = proxy::testing;
using namespace std::string_literals;

class Socks5InboundTest : public proxy::testing::LocalInboundFixture<SocksInbound> {
 protected:
  void start(std::vector<proxy::inbound::InboundUser> users = {}) {
    auto r = record(std::move(users));
    r.fw_mark = 7;
    serve(std::move(r));
  }

  std::string curl(const std::string& proxy) {
    if (!*nginx_) return "no nginx";
    return t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy", proxy, site()}).out;
  }
};

TEST_F(Socks5InboundTest, CurlThroughSocks5ToNginx) {
  if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  start();
  EXPECT_EQ(curl("socks5h://127.0.0.1:" + std::to_string(port_)), "hello from nginx\n");
  auto sessions = sink_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].kind, session::Type::Socks5);
  EXPECT_EQ(sessions[0].destination.to_string(), "localhost:" + std::to_string((*nginx_)->port));
  EXPECT_TRUE(sessions[0].destination.is_domain());
  EXPECT_EQ(sessions[0].source.ip.to_string(), "127.0.0.1");
  EXPECT_EQ(sessions[0].packet_mark, 7u);
  EXPECT_FALSE(sessions[0].inbound_user.has_value());
}

TEST_F(Socks5InboundTest, UserPasswordAcceptedAndRefused) {
  if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  log::ScopedCapture cap;
  start({{"alice", "s3cret"}});
  const auto p = std::to_string(port_);
  EXPECT_EQ(curl("socks5h://alice:s3cret@127.0.0.1:" + p), "hello from nginx\n");
  EXPECT_EQ(curl("socks5h://alice:wrongpw@127.0.0.1:" + p), "");
  EXPECT_EQ(curl("socks5h://127.0.0.1:" + p), "");
  EXPECT_EQ(sink_->sessions().size(), 1u);
  // Offering 00 and 02 picks 02; wrong or empty credentials get 01 01.
  EXPECT_EQ(t::raw_exchange(port_, "\x05\x02\x00\x02"s).bytes, "\x05\x02"s);
  auto empty = t::raw_exchange(port_, "\x05\x01\x02\x01\x00\x00"s);
  EXPECT_EQ(empty.bytes, "\x05\x02\x01\x01"s);
  EXPECT_TRUE(empty.closed);
  auto only_none = t::raw_exchange(port_, "\x05\x01\x00"s);
  EXPECT_EQ(only_none.bytes, "\x05\xFF"s);
  EXPECT_TRUE(only_none.closed);
  for (const auto& line : cap.sink().lines()) EXPECT_EQ(line.message.find("wrongpw"), std::string::npos);
}

TEST_F(Socks5InboundTest, MalformedHandshakesAreRefusedAndTheListenerKeepsServing) {
  start();
  struct Case {
    std::string send;
    std::string reply;  // what the client gets before the close
    bool shut_write;
  };
  const std::vector<Case> cases = {
      {"\x04\x01\x00"s, "", false},                                        // wrong version
      {"\x05\x00"s, "", false},                                            // no methods
      {"\x05\x03\x00"s, "", true},                                         // truncated method list
      {"\x05\x01\x02"s, "\x05\xFF"s, false},                               // no 00 without users
      {"\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s, false},  // request version 4
      {"\x05\x01\x00\x05\x01\x00\x09"s, "\x05\x00"s, false},               // address type 9
      {"\x05\x01\x00\x05\x01\x00\x03\xff"s + std::string(10, 'a'), "\x05\x00"s, true},  // domain longer than sent
      {"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s,
       "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s, false},        // BIND
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = t::raw_exchange(port_, c.send, 400, c.shut_write);
    EXPECT_EQ(r.bytes, c.reply) << "case " << i;
    EXPECT_TRUE(r.closed) << "case " << i;
  }
  EXPECT_TRUE(sink_->sessions().empty());
  // Still serving: a CONNECT to the echo server goes through.
  auto echo = t::raw_exchange(port_, "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01"s, 300);
  EXPECT_EQ(echo.bytes.substr(0, 6), "\x05\x00\x05\x00\x00\x01"s);
  EXPECT_EQ(sink_->sessions().size(), 1u);
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) usleep(10000);
  return done();
}

TEST_F(Socks5InboundTest, UdpAssociateCarriesDnsToDnsmasq) {
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  start();
  const auto query = t::dns_query("www.skarn.test");
  t::Association assoc(port_);
  ASSERT_TRUE(assoc.ok);
  EXPECT_EQ(std::string(inet_ntoa(assoc.relay.sin_addr)), "127.0.0.1");

  t::UdpEnd client("127.0.0.1");
  client.send_to(assoc.relay, dns->port, query);
  auto answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  // The header names the DNS server as the source of the answer.
  const std::vector<std::uint8_t> header{0, 0, 0, 0x01, 127, 0, 0, 1, std::uint8_t(dns->port >> 8),
                                         std::uint8_t(dns->port)};
  ASSERT_GT(answer->size(), header.size());
  EXPECT_EQ(std::vector<std::uint8_t>(answer->begin(), answer->begin() + 10), header);
  EXPECT_TRUE(t::dns_answer_has(std::vector<std::uint8_t>(answer->begin() + 10, answer->end()), 10, 1, 2, 3));

  // Another host (127.0.0.2 stands in for one) is ignored; the client's
  // own IP from another port is served, and answered at that port.
  t::UdpEnd stranger("127.0.0.2");
  ASSERT_TRUE(stranger.bound);
  stranger.send_to(assoc.relay, dns->port, query);
  EXPECT_FALSE(stranger.receive(300).has_value());
  t::UdpEnd other_port("127.0.0.1");
  other_port.send_to(assoc.relay, dns->port, query);
  EXPECT_TRUE(other_port.receive().has_value());

  auto sessions = sink_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].network, session::Network::Udp);
  EXPECT_EQ(sessions[0].kind, session::Type::Socks5);

  // Closing the control connection ends the association.
  EXPECT_EQ(sink_->finished_datagram_sessions(), 0);
  assoc.close();
  EXPECT_TRUE(wait_until([&] { return sink_->finished_datagram_sessions() == 1; }));
}

TEST_F(Socks5InboundTest, FragmentOrControlByteEndsTheAssociation) {
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  start();
  const auto query = t::dns_query("x.skarn.test");
  t::Association first(port_);
  ASSERT_TRUE(first.ok);
  t::UdpEnd client("127.0.0.1");
  client.send_to(first.relay, dns->port, query, 1);
  EXPECT_TRUE(wait_until([&] { return sink_->finished_datagram_sessions() == 1; }));

  t::Association second(port_);
  ASSERT_TRUE(second.ok);
  ::send(second.tcp, "x", 1, 0);
  EXPECT_TRUE(wait_until([&] { return sink_->finished_datagram_sessions() == 2; }));
}

// A listener with `udp: false` answers UDP ASSOCIATE as an unsupported
// command and keeps serving CONNECT.
TEST_F(Socks5InboundTest, UdpAssociateIsRefusedWhenUdpIsOff) {
  auto r = record({});
  r.udp = false;
  serve(std::move(r));
  auto refused = t::raw_exchange(port_, "\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, 400);
  EXPECT_EQ(refused.bytes, "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s);
  EXPECT_TRUE(refused.closed);
  auto echo = t::raw_exchange(port_, "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01"s, 300);
  EXPECT_EQ(echo.bytes.substr(0, 6), "\x05\x00\x05\x00\x00\x01"s);
  EXPECT_EQ(sink_->sessions().size(), 1u);
}

TEST_F(Socks5InboundTest, ListenUdpIsNotSupported) {
  proxy::inbound::InboundRecord record;
  SocksInbound inbound(record);
  EXPECT_FALSE(inbound.handle_udp());
  boost::asio::io_context ioc;
  Result<void> r;
  boost::asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { r = co_await inbound.listen_udp(); }, boost::asio::detached);
  ioc.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "UDP is not supported");
}

}  // namespace
}  // namespace skarn::proxy::socks
