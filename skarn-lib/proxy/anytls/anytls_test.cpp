// Our AnyTLS outbound against our AnyTLS inbound over TLS on loopback, with
// nginx and dnsmasq behind it, and a hand-scripted Python client for the
// inbound's opening rules.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/anytls/anytls_outbound.h"
#include "skarn-lib/proxy/anytls/inbound/anytls_inbound.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/tls_accepting_any.h"

namespace skarn::proxy::anytls {
namespace {

namespace t = proxy::testing;
namespace ip = boost::asio::ip;

HandlerOptions client_options(std::uint16_t port, std::string password) {
  HandlerOptions o;
  o.name = "any";
  o.server = "127.0.0.1";
  o.port = port;
  o.password = std::move(password);
  o.udp = true;
  o.tls = t::tls_accepting_any("localhost", {"h2", "http/1.1"});
  return o;
}

// A dialer proxy stand-in: dials plainly and counts the streams it opened.
class CountingConnector final : public RemoteConnector {
 public:
  std::string debug_string() const override { return "CountingConnector"; }
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(dns::DnsResolverPtr resolver, std::string host,
                                                         std::uint16_t port,
                                                         std::optional<session::OutboundInterface> iface) override {
    ++streams;
    auto plain = t::PlainDialConnector::shared();
    co_return co_await plain->connect_stream(std::move(resolver), std::move(host), port, std::move(iface));
  }
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(dns::DnsResolverPtr, std::optional<session::SocketAddr>,
                                                             session::SocksAddr,
                                                             std::optional<session::OutboundInterface>) override {
    co_return SkarnError::other("AnyTLS dials no datagram socket");
  }
  std::atomic<int> streams{0};
};

class AnytlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new std::optional<t::Nginx>(t::Nginx::start()); }
  static void TearDownTestSuite() { delete nginx_; }

  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  }

  AnytlsInboundOptions server_options(std::vector<inbound::InboundUser> users, std::string password = "lone") {
    port_ = t::free_port();
    AnytlsInboundOptions o;
    o.name = "in";
    o.record.addr = session::SocketAddr(ip::address_v4::loopback(), port_);
    o.record.dispatcher = sink_;
    o.users = std::move(users);
    o.password = std::move(password);
    const auto cert = tls::testing::make_cert("localhost", nullptr, -60, 3600, false);
    o.identity = *tls::tls_identity_from_pem(cert.cert_pem, cert.key_pem);
    return o;
  }

  std::shared_ptr<AnytlsInbound> serve(AnytlsInboundOptions o) {
    auto inbound = AnytlsInbound::create(std::move(o));
    EXPECT_TRUE(inbound.ok());
    if (!inbound.ok()) return nullptr;
    engine_.serve(*inbound);
    EXPECT_TRUE(t::wait_for_tcp(port_));
    return *inbound;
  }

  // GET / from nginx through one stream of `handler`; what came back.
  std::string fetch(const AnyOutboundHandler& handler) {
    boost::asio::io_context ioc;
    session::Session s;
    s.destination = *session::SocksAddr::domain("localhost", (*nginx_)->port);
    auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
    if (!stream.ok()) return "connect failed: " + stream.error().display();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (!runtime::sync_wait(ioc, write_all(**stream, asio::buffer(request))).ok()) return "write failed";
    std::string reply;
    std::array<char, 4096> buffer{};
    for (;;) {
      auto r = runtime::sync_wait(ioc, (*stream)->read_some(asio::buffer(buffer)));
      if (!r.ok()) break;
      reply.append(buffer.data(), r.n);
    }
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? reply : reply.substr(body + 4);
  }

  // The scripted client's answer.
  std::string script(const std::string& mode, const std::string& password) {
    auto python = t::find_program("python3");
    if (!python) return "no python3";
    return t::run_program({*python, ANYTLS_SCRIPTED_CLIENT, mode, std::to_string(port_), password,
                           std::to_string((*nginx_)->port)})
        .out;
  }

  static inline std::optional<t::Nginx>* nginx_ = nullptr;
  std::shared_ptr<t::RelaySink> sink_ = std::make_shared<t::RelaySink>();
  // Before the engine, so destroyed after it: the sockets it handed to the
  // loops are torn down with its frames and still need their contexts.
  std::shared_ptr<runtime::ConnectionLoops> loops_;
  t::EngineThread engine_;
  std::uint16_t port_ = 0;
};

TEST_F(AnytlsTest, CurlAndDnsThroughOurOutboundAndInbound) {
  serve(server_options({{"alice", "pw-a"}, {"bob", "pw-b"}}));
  auto handler = AnytlsHandler::create(client_options(port_, "pw-b"));

  // curl -> our mixed port -> AnyTLS outbound -> AnyTLS inbound -> nginx.
  t::EngineThread front;
  const auto mixed_port = t::free_port();
  inbound::InboundRecord r;
  r.addr = session::SocketAddr(ip::address_v4::loopback(), mixed_port);
  r.dispatcher = std::make_shared<t::RelaySink>(handler);
  r.authenticator = inbound::PlainAuthenticator::create({});
  front.serve(std::make_shared<mixed::MixedInbound>(std::move(r)));
  ASSERT_TRUE(t::wait_for_tcp(mixed_port));
  for (const std::string scheme : {"socks5h", "http"}) {
    auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                               scheme + "://127.0.0.1:" + std::to_string(mixed_port),
                               "http://localhost:" + std::to_string((*nginx_)->port) + "/"});
    EXPECT_EQ(got.out, "hello from nginx\n") << scheme;
  }
  auto seen = sink_->sessions();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, session::Type::Anytls);
  EXPECT_EQ(seen.front().inbound_user, std::optional<std::string>("bob"));
  EXPECT_EQ(seen.front().destination.to_string(), "localhost:" + std::to_string((*nginx_)->port));

  // UDP over TCP: DNS queries to dnsmasq.
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  boost::asio::io_context ioc;
  session::Session s;
  s.network = session::Network::Udp;
  const session::SocketAddr dns_addr(ip::address_v4::loopback(), dns->port);
  s.destination = dns_addr;
  auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(s, nullptr));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  EXPECT_EQ((*datagram)->chain()->names(), std::vector<std::string>{"any"});
  for (const std::string name : {"a.skarn.test", "b.skarn.test"}) {
    const auto query = t::dns_query(name);
    ASSERT_TRUE(runtime::sync_wait(ioc, (*datagram)->send_to(asio::buffer(query), dns_addr)).ok());
    std::vector<std::uint8_t> answer(1500);
    session::SocksAddr from;
    auto got = runtime::sync_wait(ioc, (*datagram)->recv_from(asio::buffer(answer), from));
    ASSERT_TRUE(got.ok()) << got.ec.message();
    answer.resize(got.n);
    EXPECT_TRUE(t::dns_answer_has(answer, 10, 1, 2, 3)) << name;
    EXPECT_EQ(from.to_string(), dns_addr.to_string());
  }
  seen = sink_->sessions();
  EXPECT_EQ(seen.back().network, session::Network::Udp);
  EXPECT_EQ(seen.back().destination.to_string(), dns_addr.to_string());
  EXPECT_EQ(seen.back().inbound_user, std::optional<std::string>("bob"));

  // A registered connector carries both kinds of session, as streams.
  auto connector = std::make_shared<CountingConnector>();
  runtime::sync_wait(ioc, handler->register_connector(connector));
  EXPECT_EQ(fetch(handler), "hello from nginx\n");
  auto again = runtime::sync_wait(ioc, handler->connect_datagram(s, nullptr));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(connector->streams.load(), 2);
}

TEST_F(AnytlsTest, ScriptedClientOpeningRulesDeadlineAndWrongPassword) {
  log::ScopedCapture capture;
  if (!t::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // The clients that do their part meet the default handshake bound, so no
  // TLS handshake of theirs races a short one; only the silent client's
  // listener below cuts it short.
  serve(server_options({}, "p"));
  // Settings, SYN 1 twice, then PSH 1: accepted, with the empty user name.
  EXPECT_EQ(script("ordered", "p"), "hello from nginx\n");
  ASSERT_FALSE(sink_->sessions().empty());
  EXPECT_EQ(sink_->sessions().back().inbound_user, std::nullopt);
  EXPECT_EQ(script("psh-first", "p"), "closed\n");
  EXPECT_TRUE(capture.sink().contains("anytls inbound missing SYN before PSH from 127.0.0.1:"));
  EXPECT_EQ(script("wrong", "nope"), "closed\n");
  EXPECT_TRUE(capture.sink().contains(": wrong password"));
  auto quick = server_options({}, "p");
  quick.record.handshake_timeout = std::chrono::milliseconds(300);
  serve(std::move(quick));
  EXPECT_EQ(script("silent", "p"), "closed\n");
  EXPECT_TRUE(capture.sink().contains("anytls inbound handshake timeout from 127.0.0.1:"));
  EXPECT_EQ(sink_->sessions().size(), 1u);
}

TEST_F(AnytlsTest, FallbackGetsTheHashBytesThenTheRest) {
  if (!t::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  {
    auto o = server_options({}, "p");
    o.fallback = "localhost:" + std::to_string((*nginx_)->port);
    serve(std::move(o));
    // A plain HTTP request: its first 32 bytes are taken for a hash, then
    // passed on before the rest, so nginx sees the request whole.
    EXPECT_EQ(script("probe", "-"), "hello from nginx\n");
  }
  // Our client with a wrong password, to a fallback that keeps what it gets:
  // the hash bytes, then the rest of the opening and the stream's frames.
  boost::asio::io_context capture_ioc;
  ip::tcp::acceptor site(capture_ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  auto o = server_options({}, "p");
  o.fallback = "127.0.0.1:" + std::to_string(site.local_endpoint().port());
  serve(std::move(o));
  const auto destination = *session::SocksAddr::domain("localhost", (*nginx_)->port);
  auto expected = opening_burst(anytls_password_hash("wrong"), destination);
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  const auto get_frame = *encode_anytls_frame(kCmdPsh, 1, {reinterpret_cast<const std::uint8_t*>(get.data()), get.size()});
  expected.insert(expected.end(), get_frame.begin(), get_frame.end());
  std::vector<std::uint8_t> received(expected.size());
  std::thread fallback([&] {
    auto socket = site.accept();
    boost::asio::read(socket, boost::asio::buffer(received));
  });
  auto handler = AnytlsHandler::create(client_options(port_, "wrong"));
  EXPECT_EQ(fetch(handler), "");  // nothing comes back as frames
  fallback.join();
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(sink_->sessions().empty());
}

TEST_F(AnytlsTest, UserListUpdatesTakeEffectForNewConnections) {
  log::ScopedCapture capture;
  // The list an inbound provider replaces, as the listener follows it.
  using Users = std::vector<inbound::InboundUser>;
  std::mutex mutex;
  auto current = std::make_shared<const Users>(Users{{"old", "first"}});
  auto o = server_options(*current);
  o.current_users = [&] {
    std::lock_guard lock(mutex);
    return current;
  };
  auto inbound = serve(std::move(o));
  auto old_client = AnytlsHandler::create(client_options(port_, "first"));
  auto new_client = AnytlsHandler::create(client_options(port_, "second"));
  EXPECT_EQ(fetch(old_client), "hello from nginx\n");
  EXPECT_EQ(fetch(new_client), "");
  {
    std::lock_guard lock(mutex);
    current = std::make_shared<const Users>(Users{{"new", "second"}, {"twin", "second"}});
  }
  EXPECT_EQ(fetch(new_client), "hello from nginx\n");
  EXPECT_TRUE(capture.sink().has("anytls inbound in: user list updated (2 users)"));
  EXPECT_TRUE(capture.sink().has("anytls inbound: duplicate password hash for users 'new' and 'twin'; keeping first"));
  EXPECT_EQ(fetch(old_client), "");
  EXPECT_EQ(sink_->sessions().back().inbound_user, std::optional<std::string>("new"));
  // Replaced directly.
  inbound->set_users({{"back", "first"}});
  EXPECT_EQ(fetch(old_client), "hello from nginx\n");
  EXPECT_EQ(sink_->sessions().back().inbound_user, std::optional<std::string>("back"));
}

TEST_F(AnytlsTest, AllowLanOffAdmitsOnlyTheConnectionsLocalAddress) {
  log::ScopedCapture capture;
  auto o = server_options({}, "p");
  o.record.addr = session::SocketAddr(ip::address_v4::any(), port_);
  serve(std::move(o));
  // From 127.0.0.1 to 127.0.0.2: another address than the one reached.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port_);
  dst.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  char byte = 0;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed before any TLS
  ::close(fd);
  EXPECT_TRUE(capture.sink().contains("anytls inbound in: connection from 127.0.0.1:"));
  EXPECT_TRUE(capture.sink().contains("rejected (not allowed)"));
  // The same machine through the address it reached is let in.
  auto handler = AnytlsHandler::create(client_options(port_, "p"));
  EXPECT_EQ(fetch(handler), "hello from nginx\n");
}

// With the host's connection loops installed, each client's connection is
// served (TLS, opening, dispatch) on the loop its socket was handed to, not
// on the listener's.
TEST_F(AnytlsTest, ConnectionsAreServedOnTheHostsConnectionLoops) {
  loops_ = std::make_shared<runtime::ConnectionLoops>(2);
  runtime::InstalledConnectionLoops installed(loops_, engine_.context().get_executor());
  serve(server_options({{"alice", "pw-a"}}));
  std::promise<std::thread::id> listener_thread;
  boost::asio::post(engine_.context(), [&] { listener_thread.set_value(std::this_thread::get_id()); });
  const auto listener = listener_thread.get_future().get();
  auto handler = AnytlsHandler::create(client_options(port_, "pw-a"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(handler), "hello from nginx\n") << i;
  const auto threads = sink_->dispatch_threads();
  ASSERT_EQ(threads.size(), 4u);
  const std::set<std::thread::id> distinct(threads.begin(), threads.end());
  EXPECT_EQ(distinct.size(), 2u);
  EXPECT_FALSE(distinct.contains(listener));
}

}  // namespace
}  // namespace skarn::proxy::anytls
