// The mixed port in front of the engine's own Dispatcher: DIRECT to local
// servers, and GLOBAL through the SOCKS5 and HTTP outbounds to real proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/socks5_udp_client.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/http/http_outbound.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/socks/socks5_outbound.h"

namespace skarn::proxy::mixed {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;
using app::dispatcher::RunMode;

class MixedDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new std::optional<t::Nginx>(t::Nginx::start()); }
  static void TearDownTestSuite() { delete nginx_; }
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  }

  void start(std::shared_ptr<proxy::inbound::SessionSink> sink) {
    port_ = t::free_port();
    proxy::inbound::InboundRecord record;
    record.addr = session::SocketAddr(ip::address_v4::loopback(), port_);
    record.dispatcher = std::move(sink);
    record.authenticator = proxy::inbound::PlainAuthenticator::create({});
    engine_.serve(std::make_shared<MixedInbound>(std::move(record)));
    ASSERT_TRUE(t::wait_for_tcp(port_));
  }
  std::string curl(const std::string& scheme, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                                  scheme + "://127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://localhost:" + std::to_string((*nginx_)->port) + "/");
    return t::run_program(argv).out;
  }

  static std::optional<t::Nginx>* nginx_;
  t::EngineThread engine_;
  std::uint16_t port_ = 0;
};
std::optional<t::Nginx>* MixedDispatchTest::nginx_ = nullptr;

TEST_F(MixedDispatchTest, DirectForEveryProtocolOfThePort) {
  auto dns = t::Dnsmasq::start();
  start(app::inbound::testing::engine_dispatcher(RunMode::Direct));
  EXPECT_EQ(curl("socks5h"), "hello from nginx\n");
  EXPECT_EQ(curl("http"), "hello from nginx\n");
  EXPECT_EQ(curl("http", {"-p"}), "hello from nginx\n");
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  t::Association assoc(port_);
  ASSERT_TRUE(assoc.ok);
  t::UdpEnd client("127.0.0.1");
  client.send_to(assoc.relay, dns->port, t::dns_query("m.skarn.test"));
  auto answer = client.receive(2000);
  ASSERT_TRUE(answer.has_value());
  ASSERT_GT(answer->size(), 10u);
  EXPECT_TRUE(t::dns_answer_has(std::vector<std::uint8_t>(answer->begin() + 10, answer->end()), 10, 1, 2, 3));
}

// A client may send its first bytes for the destination right behind its
// request, in the same segment: the port's handshake reads no further than
// its request (SOCKS5) or hands what it read beyond it to the relay (HTTP
// CONNECT), which passes it on before it relays the rest in the kernel.
TEST_F(MixedDispatchTest, BytesRightBehindTheRequestReachTheDestination) {
  start(app::inbound::testing::engine_dispatcher(RunMode::Direct));
  const auto port = (*nginx_)->port;
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string socks_request{'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01',
                                  static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  const struct {
    const char* what;
    std::string request;
    std::size_t answer;  // the port's own answer before the destination's
  } cases[] = {
      {"HTTP CONNECT", "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", 19},
      {"SOCKS5", socks_request, 12},
  };
  for (const auto& c : cases) {
    auto reply = t::raw_exchange(port_, c.request + get, 10000);
    EXPECT_TRUE(reply.closed) << c.what;
    ASSERT_GT(reply.bytes.size(), c.answer) << c.what;
    const std::string response = reply.bytes.substr(c.answer);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nhello from nginx\n")) << c.what << ": " << response;
  }
}

// Every way through the port counts its bytes in the traffic totals: the
// request the destination took as upload, the answer the client took as
// download, whichever relay moved them (plain HTTP goes through a pipe into
// the dispatcher, CONNECT and SOCKS5 are spliced socket to socket).
TEST_F(MixedDispatchTest, EveryProtocolOfThePortCountsItsBytes) {
  auto sink = app::inbound::testing::engine_dispatcher(RunMode::Direct);
  start(sink);
  const auto& statistics = sink->dispatcher()->statistics();
  const std::string body = "hello from nginx\n";
  const struct {
    const char* what;
    std::string scheme;
    std::vector<std::string> extra;
  } cases[] = {
      {"HTTP", "http", {}},
      {"HTTP CONNECT", "http", {"-p"}},
      {"SOCKS5", "socks5h", {}},
  };
  for (const auto& c : cases) {
    const auto up = statistics->upload_total();
    const auto down = statistics->download_total();
    ASSERT_EQ(curl(c.scheme, c.extra), body) << c.what;
    // At least the request line and the status line with the body; the
    // last bytes may be counted a moment after the client has them.
    const auto counted = [&] {
      return statistics->upload_total() - up >= std::string("GET / HTTP/1.1\r\n").size() &&
             statistics->download_total() - down >= std::string("HTTP/1.1 200 OK\r\n").size() + body.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!counted() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(counted()) << c.what << ": up " << statistics->upload_total() - up << ", down "
                           << statistics->download_total() - down;
  }
}

TEST_F(MixedDispatchTest, GlobalThroughMicrosocksAndTinyproxy) {
  auto microsocks = t::find_program("microsocks");
  auto tinyproxy = t::find_program("tinyproxy");
  if (!microsocks || !tinyproxy) GTEST_SKIP() << "microsocks or tinyproxy is not installed";
  const auto socks_port = t::free_port();
  t::ChildProcess socks_peer({*microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  t::TempDir dir;
  const auto http_port = t::free_port();
  dir.write("tinyproxy.conf", "Port " + std::to_string(http_port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n");
  t::ChildProcess http_peer({*tinyproxy, "-d", "-c", (dir.path() / "tinyproxy.conf").string()});
  ASSERT_TRUE(t::wait_for_tcp(socks_port));
  ASSERT_TRUE(t::wait_for_tcp(http_port));

  socks::HandlerOptions s5;
  s5.name = "via-socks";
  s5.server = "127.0.0.1";
  s5.port = socks_port;
  http::HandlerOptions hp;
  hp.name = "via-http";
  hp.server = "127.0.0.1";
  hp.port = http_port;
  auto sink = app::inbound::testing::engine_dispatcher(RunMode::Global, {{"GLOBAL", socks::Socks5Handler::create(s5)}});
  start(sink);
  EXPECT_EQ(curl("socks5h"), "hello from nginx\n");
  EXPECT_EQ(curl("http", {"-p"}), "hello from nginx\n");

  auto via_http = app::inbound::testing::engine_dispatcher(RunMode::Global, {{"GLOBAL", http::HttpHandler::create(hp)}});
  start(via_http);
  EXPECT_EQ(curl("socks5h"), "hello from nginx\n");
  EXPECT_EQ(curl("http"), "hello from nginx\n");
}

}  // namespace
}  // namespace skarn::proxy::mixed
