// The outbound's own pieces: the port pool, packet routing, allowed IPs
// and the settings taken from the options.
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/wireguard/failing_peer_socket.h"
#include "skarn-lib/proxy/wireguard/wireguard_instance.h"

namespace skarn::proxy::wireguard {
namespace {

// The pool spans 1025 to 59999, which is 59999 - 1025 + 1 = 58975 ports. As many takes must all
// succeed within that range, and the set's size shows that no port came twice.
TEST(VirtualPortPool, HandsOutEveryPortOnceAndReusesGivenBackPortsLast) {
  VirtualPortPool pool;
  std::set<uint16_t> seen;
  std::optional<uint16_t> first;
  for (int i = 0; i < 58975; ++i) {
    auto p = pool.take();
    ASSERT_TRUE(p.ok());
    ASSERT_GE(*p, 1025);
    ASSERT_LE(*p, 59999);
    seen.insert(*p);
    if (!first) first = *p;
  }
  EXPECT_EQ(seen.size(), 58975u);
  // With every port out, one more take must return an error rather than hand out a port in use.
  auto none = pool.take();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "virtual port pool is exhausted");

  // A port given back goes behind the ones not yet handed out: after the first take 58974 others
  // remain, none of them may equal it, and only the take after those returns it.
  VirtualPortPool fresh;
  auto a = fresh.take();
  fresh.give_back(*a);
  for (size_t i = 0; i + 1 < 58975; ++i) ASSERT_NE(*fresh.take(), *a);
  EXPECT_EQ(*fresh.take(), *a);
}

// A minimal IPv4 packet of 28 bytes, a 20-byte header and 8 zero bytes. 0x45 is version 4 with a
// header of five 32-bit words, byte 3 the low byte of the total length, byte 9 the protocol and
// bytes 16 to 19 the destination. Source and checksum stay zero, so these tests hold only while
// routing looks at neither.
std::vector<uint8_t> ipv4(uint8_t protocol, IpAddr dst) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[9] = protocol;
  std::memcpy(&p[16], dst.bytes.data(), 4);
  return p;
}

TEST(RouteProtocol, TakesTcpAndUdpForOurAddressOnly) {
  const IpAddr us = IpAddr::v4(10, 77, 0, 2), other = IpAddr::v4(10, 77, 0, 9);
  EXPECT_EQ(route_protocol(ipv4(6, us), us, std::nullopt), RouteKind::Tcp);
  EXPECT_EQ(route_protocol(ipv4(17, us), us, std::nullopt), RouteKind::Udp);
  EXPECT_EQ(route_protocol(ipv4(1, us), us, std::nullopt), RouteKind::Unknown);  // ICMP
  EXPECT_EQ(route_protocol(ipv4(6, other), us, std::nullopt), RouteKind::Unknown);
  auto truncated = ipv4(6, us);
  truncated[3] = 60;  // total length beyond the bytes
  EXPECT_EQ(route_protocol(truncated, us, std::nullopt), RouteKind::Unknown);
  // Just the fixed 40-byte IPv6 header: byte 6 is the next header (6 for TCP) and the destination
  // sits in bytes 24 to 39. The payload length stays 0, so the packet is routed by its header
  // alone.
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[6] = 6;
  EXPECT_EQ(route_protocol(v6, us, std::nullopt), RouteKind::Unknown);  // no IPv6 address
  IpAddr ours6;
  ASSERT_TRUE(IpAddr::parse("fd00::2", ours6));
  std::memcpy(&v6[24], ours6.bytes.data(), 16);
  EXPECT_EQ(route_protocol(v6, us, ours6), RouteKind::Tcp);
}

TEST(AllowedIps, ParsesNetworksAndMatchesByPrefix) {
  auto nets = parse_allowed_ips({"10.0.0.0/8", "fd00::/64"});
  ASSERT_TRUE(nets.ok());
  EXPECT_TRUE((*nets)[0].contains(IpAddr::v4(10, 1, 2, 3)));
  EXPECT_FALSE((*nets)[0].contains(IpAddr::v4(192, 168, 1, 1)));
  IpAddr v6;
  ASSERT_TRUE(IpAddr::parse("fd00::1:2", v6));
  EXPECT_TRUE((*nets)[1].contains(v6));
  // An IPv4 address never matches an IPv6 network, whatever its bits.
  EXPECT_FALSE((*nets)[1].contains(IpAddr::v4(10, 1, 2, 3)));
  // A prefix above 32, text that is no address and an empty prefix length all end in the same
  // error text.
  for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/"}) {
    auto r = parse_allowed_ips({bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "invalid allowed ip: invalid IP address syntax");
  }
}

// The same 32 bytes are given as padded base64, as 64 hex digits and as base64 without its
// padding, with the forms swapped between the private and the public key; both rounds must decode
// to equal keys.
TEST(TunnelConfigOf, KeyFormsBuildTheSameTunnelAndDefaultsApply) {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
  std::string hex;
  for (uint8_t b : key) hex += fmt::format("{:02x}", b);
  WireguardOptions o;
  o.ip = "10.77.0.2";
  o.private_key = encoding::encode_base64(key);
  o.public_key = hex;
  // Two bytes instead of three: the config is still built, and its reserved bytes come out as
  // zeros, as checked below.
  o.reserved_bits = std::vector<uint8_t>{9, 9};
  auto a = tunnel_config_of(o, {});
  ASSERT_TRUE(a.ok()) << a.error().display();
  o.private_key = hex;
  // 32 bytes encode to 44 base64 characters, the last one '='; keeping 43 drops just that padding.
  o.public_key = encoding::encode_base64(key).substr(0, 43);
  auto b = tunnel_config_of(o, {});
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(a->noise.private_key, b->noise.private_key);
  EXPECT_EQ(a->noise.peer_public_key, b->noise.peer_public_key);
  EXPECT_EQ(a->device.mtu, 1420u);
  EXPECT_EQ(a->reserved, (ReservedBytes{0, 0, 0}));
  EXPECT_EQ(a->noise.persistent_keepalive, 10);
  // The private key is in hex by now, so this makes it 65 characters long, which must be refused
  // with an error naming the option.
  o.private_key += "A";
  auto bad = tunnel_config_of(o, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid WireGuard private-key: Illegal key size");
}

TEST(WireGuardHandler, DebugTextAndKind) {
  // Only the name is set: a handler can be constructed and described without keys or a server,
  // since the tunnel is built by the first session.
  WireguardOptions o;
  o.name = "wg";
  WireGuardHandler h(o);
  EXPECT_EQ(h.debug_string(), "WireGuard { name: \"wg\" }");
  EXPECT_EQ(h.proto(), OutboundType::WireGuard);
}

// Instances whose peer socket fails at once, again and again: the first
// is replaced at once, the one after it no sooner than the pace allows,
// and connections meanwhile fail with the cause.
TEST(WireGuardHandler, InstancesThatKeepFailingAreRebuiltAtABoundedPace) {
  asio::io_context io;  // outlives the handler and what its instances left
  WireguardOptions o;
  o.name = "wg-pace";
  o.server = "127.0.0.1";
  o.port = 9;
  o.ip = "10.77.0.2";
  o.private_key = encoding::encode_base64(std::vector<uint8_t>(32, 1));
  o.public_key = encoding::encode_base64(std::vector<uint8_t>(32, 2));
  auto handler = std::make_shared<WireGuardHandler>(o);
  auto connector = std::make_shared<FailingConnector>();
  connector->fail_every_one();
  // Runs one coroutine to its end on this thread. No other thread drives io, so the instances'
  // background tasks advance only in here and in wait_closed. It stops once the future is ready
  // instead of waiting for io to run dry, because those tasks may still be pending. The restart
  // clears the stopped state that a context out of work is left in; without it later runs would
  // return at once.
  auto run = [&io](auto work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(10));
    io.restart();
    return done.get();
  };
  run(handler->register_connector(connector));
  log::ScopedCapture cap;
  auto closed_count = [&cap] {
    const auto m = cap.sink().messages();
    return std::count(m.begin(), m.end(), "WireGuard UDP receive stream closed");
  };
  // Counts from the start of the capture, so n is the total over all instances, not the number of
  // new closures. Gives up after 10 s.
  auto wait_closed = [&](long n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (closed_count() < n && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(10));
    io.restart();
    return closed_count() >= n;
  };
  session::Session s;
  s.destination = session::SocksAddr(session::SocketAddr(asio::ip::make_address("10.77.0.1"), 80));
  auto resolver = testing::SystemResolver::shared();
  // The connect's error text; empty when it got a stream.
  auto connect = [&] {
    // The lambda's captures live in the closure, not in the coroutine's frame; that is fine here
    // because run blocks until the coroutine is done, while the temporary still exists.
    return run([&]() -> asio::awaitable<std::string> {
      auto connected = co_await handler->connect_stream(s, resolver);
      co_return connected.ok() ? std::string() : connected.error().display();
    }());
  };
  EXPECT_EQ(connect(), "");  // instance 1, whose socket fails at once
  // The next connect must come after the failure, or it could still be served by the instance that
  // is about to fail.
  ASSERT_TRUE(wait_closed(1));
  EXPECT_EQ(connect(), "");  // replaced at once: instance 2
  ASSERT_TRUE(wait_closed(2));
  const auto paced = connect();  // instance 2 failed without a handshake either
  EXPECT_NE(paced.find("WireGuard wg-pace: the tunnel failed: "), std::string::npos) << paced;
  EXPECT_NE(paced.find("; retrying in "), std::string::npos) << paced;
  const auto m = cap.sink().messages();
  // One line per failed instance: the connection refused by the pace gets the cause in its error
  // but logs no third line.
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& line) { return line.starts_with("WireGuard wg-pace: the tunnel failed: "); }),
            2);
  // Past the pace (1 s) a new instance is built again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string later = paced;
  // Starts from the refused text, so at least one retry is made; each retry either fails with the
  // pace's error or gets a stream, which ends the loop.
  while (!later.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = connect();
  }
  EXPECT_EQ(later, "");
  // Must run while io can still be driven, as it waits for the last instance's tasks.
  run(handler->stop_background_tasks());
}

}  // namespace
}  // namespace skarn::proxy::wireguard
