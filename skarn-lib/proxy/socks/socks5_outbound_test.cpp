/*
 * Checks the client handshake byte by byte against canned server replies, then the outbound
 * handler over real sockets. handshake() queues the server's bytes in a memory stream and captures
 * what the client wrote, scripted_associate() plays a server for one connection on loopback, and
 * echo_through() sends a message through a running proxy. The coroutines are driven by sync_wait
 * on the test's io_context, which also serves the spawned peers. The last two tests start external
 * programs and skip when these are not installed.
 */
#include "skarn-lib/proxy/socks/socks5_outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include <nlohmann/json.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/socks/socks5_client.h"

namespace skarn::proxy::socks {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;
using Bytes = std::vector<std::uint8_t>;
using session::SocksAddr;

// Lets a script list the server's messages separately, so their boundaries stay visible.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kBound4 = {0x01, 127, 0, 0, 1, 0x04, 0x38};

struct HandshakeRun {
  Result<SocksAddr> result;
  Bytes written;
};

HandshakeRun handshake(Bytes server_bytes, const SocksAddr& dst, std::uint8_t cmd,
                       std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
  boost::asio::io_context ioc;
  // The whole server side is queued before the client writes anything, so a script is simply the
  // replies in order and needs no running peer.
  testing::MemoryStream s(std::move(server_bytes));
  auto r = runtime::sync_wait(ioc, socks5_client_handshake(s, dst, cmd, user, pass));
  return {std::move(r), s.written};
}

TEST(Socks5ClientHandshake, GreetingsAndRequests) {
  const auto dst = *SocksAddr::domain("a", 80);
  // The script holds the method choice, the first three bytes of the reply, and the bound address.
  auto plain = handshake(concat({{0x05, 0x00}, {0x05, 0x00, 0x00}, kBound4}), dst, kCmdConnect);
  ASSERT_TRUE(plain.result.ok()) << plain.result.error().display();
  EXPECT_EQ(plain.result->to_string(), "127.0.0.1:1080");
  // The greeting 05 01 00 offers one method, no authentication. The request 05 01 00 follows with
  // the domain form of the destination: type 03, length 1, 'a', port 0x0050 = 80.
  EXPECT_EQ(plain.written, (Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x01, 'a', 0x00, 0x50}));

  auto authed = handshake(concat({{0x05, 0x02}, {0x01, 0x00}, {0x05, 0x00, 0x00}, kBound4}), dst, kCmdConnect,
                          "u", "pw");
  ASSERT_TRUE(authed.result.ok());
  // With credentials the greeting offers only method 2. The login that follows is version 1,
  // length 1 with "u", length 2 with "pw", so greeting and login take 3 + 6 = 9 bytes and the
  // request after them is left out of the comparison.
  EXPECT_EQ(Bytes(authed.written.begin(), authed.written.begin() + 9),
            (Bytes{0x05, 0x01, 0x02, 0x01, 0x01, 'u', 0x02, 'p', 'w'}));

  // UDP ASSOCIATE carries a zero placeholder of the destination's family.
  auto udp4 = handshake(concat({{0x05, 0x00}, {0x05, 0x00, 0x00}, kBound4}),
                        session::SocketAddr(ip::make_address("10.0.0.1"), 53), kCmdUdpAssociate);
  EXPECT_EQ(Bytes(udp4.written.begin() + 3, udp4.written.end()), (Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  auto udp_domain = handshake(concat({{0x05, 0x00}, {0x05, 0x00, 0x00}, kBound4}), dst, kCmdUdpAssociate);
  // A domain destination gets the IPv6 placeholder: 3 bytes of greeting, 3 of request head and 19
  // of address. Index 6 is therefore the address type byte.
  EXPECT_EQ(udp_domain.written.size(), 3u + 3u + 19u);
  EXPECT_EQ(udp_domain.written[6], 0x04);
}

TEST(Socks5ClientHandshake, Refusals) {
  const auto dst = *SocksAddr::domain("a", 80);
  struct Case {
    Bytes server;
    std::optional<std::string> user, pass;
    std::string error;
  };
  // Each script stops at the point where the client must give up. In {05 00 05 05 00} the first
  // two bytes accept "no authentication" and the next three are a reply with code 5, connection
  // refused; code 9 has no assigned meaning and maps to the unknown error. Where method 2 is
  // chosen without a username, the failure comes from the client itself, so no login answer is
  // scripted.
  const std::vector<Case> cases = {
      {{0x05, 0xFF}, {}, {}, "unsupported SOCKS5 authentication method"},
      {{0x04, 0x00}, {}, {}, "unsupported SOCKS version"},
      {{0x05, 0x02}, {}, {}, "missing username"},
      {{0x05, 0x02, 0x01, 0x01}, "u", "p", "SOCKS5 authentication failed"},
      {{0x05, 0x00, 0x05, 0x05, 0x00}, {}, {}, "SOCKS5 request failed with connection refused"},
      {{0x05, 0x00, 0x05, 0x09, 0x00}, {}, {}, "SOCKS5 request failed with unknown error"},
      {{0x05, 0x00, 0x04, 0x00, 0x00}, {}, {}, "unsupported SOCKS version"},
  };
  for (const auto& c : cases) {
    auto run = handshake(c.server, dst, kCmdConnect, c.user, c.pass);
    ASSERT_FALSE(run.result.ok()) << c.error;
    EXPECT_EQ(run.result.error().display(), c.error);
  }
}

// A SOCKS5 server that answers UDP ASSOCIATE with a scripted bound address.
asio::awaitable<void> scripted_associate(std::shared_ptr<ip::tcp::acceptor> acceptor, Bytes bound) {
  // as_tuple turns failures into values, so an aborted accept ends this detached coroutine quietly
  // instead of throwing.
  auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // These sizes fit a client without credentials and with an IPv4 destination: a greeting with one
  // method is 3 bytes, and the request is 3 bytes of head plus 7 of address.
  Bytes greeting(3), request(10), rest(1);
  Bytes choice{0x05, 0x00};
  Bytes reply{0x05, 0x00, 0x00};
  reply.insert(reply.end(), bound.begin(), bound.end());
  co_await asio::async_read(socket, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
  co_await asio::async_write(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
  co_await asio::async_read(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  // Waits for a byte beyond the request to keep the control connection open; returning earlier
  // would destroy the socket. The read ends when the client closes its side.
  co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
}

// Leaves the credentials unset; tests that need them add them to the returned options.
HandlerOptions options_for(std::uint16_t port) {
  HandlerOptions o;
  o.name = "s5";
  o.server = "127.0.0.1";
  o.port = port;
  return o;
}

session::Session udp_session(std::string host, std::uint16_t port) {
  session::Session s;
  s.network = session::Network::Udp;
  s.destination = *SocksAddr::try_from_host_port(std::move(host), port);
  return s;
}

TEST(Socks5Outbound, UnspecifiedBindGoesToTheServerAndDomainBindFails) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port, which is read back to build the scripted reply.
  ip::udp::socket relay(ioc, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const auto relay_port = relay.local_endpoint().port();
  auto acceptor = std::make_shared<ip::tcp::acceptor>(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  asio::co_spawn(ioc, scripted_associate(acceptor, {0x01, 0, 0, 0, 0, std::uint8_t(relay_port >> 8), std::uint8_t(relay_port)}),
                 asio::detached);
  auto handler = Socks5Handler::create(options_for(acceptor->local_endpoint().port()));
  // The resolver is null, which suffices here because the server is configured as an IP literal.
  auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(udp_session("10.0.0.1", 53), nullptr));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  const Bytes payload{'p', 'i', 'n', 'g'};
  auto sent = runtime::sync_wait(ioc, (*datagram)->send_to(asio::buffer(payload),
                                                           session::SocketAddr(ip::make_address("10.0.0.1"), 53)));
  ASSERT_TRUE(sent.ok());
  Bytes got(100);
  ip::udp::endpoint from;
  // Blocks until a datagram arrives, so getting past this line already shows that it was sent to
  // the substituted address.
  const auto n = relay.receive_from(asio::buffer(got), from);
  got.resize(n);
  EXPECT_EQ(got, (Bytes{0, 0, 0, 0x01, 10, 0, 0, 1, 0, 53, 'p', 'i', 'n', 'g'}));
  EXPECT_EQ((*datagram)->chain()->names(), std::vector<std::string>{"s5"});

  // scripted_associate accepts one connection and returns, so the second case needs its own
  // acceptor.
  auto acceptor2 = std::make_shared<ip::tcp::acceptor>(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  // A well-formed reply whose bound address is the domain "host" with port 0x0035 = 53. The
  // handshake succeeds, and the datagram path then rejects it for lack of an IP.
  asio::co_spawn(ioc, scripted_associate(acceptor2, {0x03, 4, 'h', 'o', 's', 't', 0x00, 0x35}), asio::detached);
  auto handler2 = Socks5Handler::create(options_for(acceptor2->local_endpoint().port()));
  auto refused = runtime::sync_wait(ioc, handler2->connect_datagram(udp_session("10.0.0.1", 53), nullptr));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "missing IP in bind address");
}

TEST(Socks5Outbound, ApiViewAndAnswers) {
  boost::asio::io_context ioc;
  auto opts = options_for(1080);
  opts.user = "alice";
  // Set so that the exact comparison of the view below would fail if the password leaked into it.
  opts.password = "s3cret";
  opts.udp = false;
  opts.common_opts.connector = "hop";
  auto handler = Socks5Handler::create(opts);
  auto view = runtime::sync_wait(ioc, static_cast<PlainOutboundHandler&>(*handler).as_map());
  // nlohmann's default object type keeps its keys sorted, which makes the dumped text stable
  // enough to compare.
  EXPECT_EQ(view.dump(), R"({"port":1080,"server":"127.0.0.1","username":"alice"})");
  EXPECT_FALSE(runtime::sync_wait(ioc, handler->support_udp()));
  EXPECT_EQ(runtime::sync_wait(ioc, handler->support_connector()), ConnectorType::All);
  EXPECT_EQ(handler->dialer_proxy_name(), "hop");
  EXPECT_EQ(handler->debug_string(), "Socks5 { name: \"s5\" }");
}

// Returns what came back, or an empty string when the connection fails; the cause is then stored
// in *error if the caller passed one.
std::string echo_through(boost::asio::io_context& ioc, const AnyOutboundHandler& handler, SocksAddr dst,
                         Result<void>* error = nullptr) {
  session::Session s;
  s.destination = std::move(dst);
  auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
  if (!stream.ok()) {
    if (error) *error = stream.error();
    return {};
  }
  const std::string msg = "hello through the proxy";
  runtime::sync_wait(ioc, write_all(**stream, asio::buffer(msg)));
  // Sized in advance because read_exact fills the whole buffer it is given, here the 23 bytes of
  // the message.
  std::string back(msg.size(), '\0');
  runtime::sync_wait(ioc, read_exact(**stream, asio::buffer(back)));
  return back;
}

TEST(Socks5Outbound, ThroughMicrosocks) {
  auto program = t::find_program("microsocks");
  if (!program) GTEST_SKIP() << "microsocks is not installed";
  boost::asio::io_context ioc;
  const auto echo_port = t::start_tcp_echo(ioc);
  const auto port = t::free_port();
  t::ChildProcess peer({*program, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"});
  // The child needs time to start listening; connecting at once could be refused.
  ASSERT_TRUE(t::wait_for_tcp(port));

  auto opts = options_for(port);
  opts.user = "alice";
  opts.password = "s3cret";
  auto handler = Socks5Handler::create(opts);
  EXPECT_EQ(echo_through(ioc, handler, session::SocketAddr(ip::address_v4::loopback(), echo_port)),
            "hello through the proxy");
  // A domain goes to the server as a name; the server resolves it.
  EXPECT_EQ(echo_through(ioc, handler, *SocksAddr::domain("localhost", echo_port)), "hello through the proxy");

  // create() took its options by value, so this change does not reach the first handler, only the
  // one made from opts below.
  opts.password = "wrong";
  Result<void> error;
  EXPECT_EQ(echo_through(ioc, Socks5Handler::create(opts), *SocksAddr::domain("localhost", echo_port), &error), "");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().display(), "SOCKS5 authentication failed");
}

TEST(Socks5Outbound, UdpThroughDantedToDnsmasq) {
  auto program = t::find_program("danted");
  auto dns = t::Dnsmasq::start();
  if (!program || !dns) GTEST_SKIP() << "danted or dnsmasq is not installed";
  // Declared before the child process and so destroyed after it, which keeps the directory object
  // alive as long as the server's.
  t::TempDir dir;
  const auto port = t::free_port();
  // The rules must allow udpassociate for the request and udpreply for the answers coming back; a
  // DNS round trip needs both.
  dir.write("danted.conf", "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                               "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                               "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
  t::ChildProcess peer({*program, "-f", (dir.path() / "danted.conf").string()});
  ASSERT_TRUE(t::wait_for_tcp(port));

  boost::asio::io_context ioc;
  auto handler = Socks5Handler::create(options_for(port));
  const session::SocketAddr dns_addr(ip::address_v4::loopback(), dns->port);
  auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(udp_session("127.0.0.1", dns->port), nullptr));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  EXPECT_EQ(t::dns_round_trip(ioc, **datagram, dns_addr, "a.skarn.test"), "");
}

}  // namespace
}  // namespace skarn::proxy::socks
