/*
 * Puts one tunnel inbound before a real nginx and another before a real dnsmasq, fetches through
 * them with curl and kdig, and then checks the sessions the shared sink recorded. Each inbound
 * lists a single network, so the listen method for the other one is covered as well.
 */
#include "skarn-lib/proxy/tunnel/tunnel_inbound.h"

#include <gtest/gtest.h>

#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/log.h"

namespace skarn::proxy::tunnel {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;

TEST(TunnelInbound, TcpToNginxAndUdpToDnsmasqOnOnePort) {
  auto nginx = t::Nginx::start();
  auto dns = t::Dnsmasq::start();
  auto kdig = t::find_program("kdig");
  if (!nginx || !dns || !kdig) GTEST_SKIP() << "nginx, dnsmasq or kdig is not installed";
  // Capturing starts before any inbound is served, so that the listening line checked further down
  // is caught.
  log::ScopedCapture cap;
  auto sink = std::make_shared<t::RelaySink>();
  t::EngineThread engine;
  const auto tcp_port = t::free_port();
  const auto udp_port = t::free_port();
  // The inbounds differ in port, target and network but share the sink, so their sessions end up
  // in one list. Both records carry mark 9, which the checks expect on TCP and not on UDP.
  auto make = [&](std::uint16_t port, std::uint16_t target, std::vector<std::string> network) {
    TunnelRecord r;
    r.addr = session::SocketAddr(ip::address_v4::loopback(), port);
    r.target = session::SocketAddr(ip::address_v4::loopback(), target);
    r.network = std::move(network);
    r.dispatcher = sink;
    r.fw_mark = 9;
    return std::make_shared<TunnelInbound>(std::move(r));
  };
  engine.serve(make(tcp_port, nginx->port, {"tcp"}));
  engine.serve(make(udp_port, dns->port, {"udp"}));
  ASSERT_TRUE(t::wait_for_tcp(tcp_port));

  // No greeting: the first bytes are the client's own.
  auto page = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(tcp_port) + "/"});
  EXPECT_EQ(page.out, "hello from nginx\n");
  auto answer = t::run_program({*kdig, "@127.0.0.1", "-p", std::to_string(udp_port), "+short", "+timeout=2", "+retry=0",
                                "a.skarn.test"});
  EXPECT_EQ(answer.out, "10.1.2.3\n");
  // A second kdig process asks through the same listener, which shows that the UDP session goes on
  // after its first exchange.
  auto again = t::run_program({*kdig, "@127.0.0.1", "-p", std::to_string(udp_port), "+short", "+timeout=2", "+retry=0",
                               "b.skarn.test"});
  EXPECT_EQ(again.out, "10.1.2.3\n");

  // The readiness probe counts as a TCP session too; both kdig clients
  // share the socket's one UDP session.
  auto sessions = sink->sessions();
  // One readiness probe, one curl request and one UDP session make three.
  ASSERT_EQ(sessions.size(), 3u);
  for (const auto& s : sessions) EXPECT_EQ(s.kind, session::Type::Tunnel);
  const auto udp_it = std::find_if(sessions.begin(), sessions.end(),
                                   [](const auto& s) { return s.network == session::Network::Udp; });
  ASSERT_NE(udp_it, sessions.end());
  const auto& udp = *udp_it;
  // Either TCP session will do, as both have the same target and mark. If the UDP session is at
  // index 0 this takes index 1, otherwise index 0.
  const auto& tcp = sessions[udp_it == sessions.begin() ? 1 : 0];
  EXPECT_EQ(tcp.destination.to_string(), "127.0.0.1:" + std::to_string(nginx->port));
  EXPECT_EQ(tcp.packet_mark, 9u);
  EXPECT_EQ(udp.destination.to_string(), "127.0.0.1:" + std::to_string(dns->port));
  EXPECT_FALSE(udp.packet_mark.has_value());
  EXPECT_TRUE(cap.sink().has("[Tunnel-TCP] listening on 127.0.0.1:" + std::to_string(tcp_port) +
                             ", remote: 127.0.0.1:" + std::to_string(nginx->port)));
  // The listeners whose network is not listed ended at once.
  auto results = engine.listen_results();
  // This "udp: ok" belongs to the TCP inbound and the "tcp: ok" to the UDP one; the two working
  // listeners are still running and have no result yet.
  EXPECT_EQ(std::count(results.begin(), results.end(), "udp: ok"), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), "tcp: ok"), 1);
}

}  // namespace
}  // namespace skarn::proxy::tunnel
