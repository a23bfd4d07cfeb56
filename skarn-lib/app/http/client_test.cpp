#include "skarn-lib/app/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/app/http/test_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::http {
namespace {

using namespace std::chrono_literals;
using skarn::runtime::sync_wait;
using testing::Reply;
using testing::ServedRequest;
using testing::TcpTestOutbound;
using testing::TestHttpServer;

struct Fetched {
  unsigned status = 0;
  std::string body;
};

Result<Fetched> fetch(const HttpClient& client, HttpRequest request) {
  return sync_wait([&]() -> boost::asio::awaitable<Result<Fetched>> {
    auto response = co_await client.request(std::move(request));
    if (!response.ok()) co_return std::move(response).error();
    Fetched out{response->status(), {}};
    while (true) {
      auto chunk = co_await response->read_body();
      if (!chunk.ok()) co_return std::move(chunk).error();
      if (!*chunk) break;
      out.body += **chunk;
    }
    co_return out;
  }());
}

HttpRequest get(std::string uri) {
  HttpRequest r;
  r.uri = std::move(uri);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientOptions options(std::shared_ptr<TcpTestOutbound> direct) {
    HttpClientOptions o;
    o.direct_factory = [direct] { return direct; };
    return o;
  }
  std::shared_ptr<TcpTestOutbound> direct_ = std::make_shared<TcpTestOutbound>("DIRECT");
  TestHttpServer server_{[](const ServedRequest& req) {
    if (req.target == "/big") return Reply{200, {}, std::string(100000, 'b')};
    return Reply{200, {{"X-Target", req.target}}, "hello " + req.target};
  }};
};

TEST_F(HttpClientTest, PlainGetThroughDirectWithHostHeader) {
  HttpClient client(nullptr, nullptr, options(direct_));
  auto got = fetch(client, get(server_.url("/a?b=1")));
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "hello /a?b=1");
  ASSERT_EQ(server_.requests().size(), 1u);
  // A non-default port is part of the Host header.
  EXPECT_EQ(server_.requests()[0].headers.at("host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(direct_->destinations, std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});

  // A large body streams in pieces.
  auto big = fetch(client, get(server_.url("/big")));
  ASSERT_TRUE(big.ok()) << big.error().display();
  EXPECT_EQ(big->body.size(), 100000u);

  // A caller's own Host header is kept.
  auto with_host = get(server_.url("/h"));
  with_host.headers.emplace_back("host", "example.test");
  ASSERT_TRUE(fetch(client, with_host).ok());
  EXPECT_EQ(server_.requests().back().headers.at("host"), "example.test");
}

TEST_F(HttpClientTest, BadAddressesFailWithTheirTexts) {
  HttpClient client(nullptr, nullptr, options(direct_));
  struct Case {
    std::string uri;
    std::string text;
    bool connects;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported scheme: ftp", false},
      {"/relative/path", "uri must have a host: /relative/path", false},
      {"//127.0.0.1:" + std::to_string(server_.port()) + "/x",
       "invalid url: //127.0.0.1:" + std::to_string(server_.port()) + "/x: unsupported scheme", true},
  };
  for (const auto& c : cases) {
    int before = direct_->connects;
    auto got = fetch(client, get(c.uri));
    ASSERT_FALSE(got.ok()) << c.uri;
    EXPECT_EQ(got.error().display(), c.text);
    EXPECT_EQ(got.error().io_code(), skarn::make_error_code(skarn::IoKind::InvalidInput)) << c.uri;
    EXPECT_EQ(direct_->connects - before, c.connects ? 1 : 0) << c.uri;
  }
}

TEST_F(HttpClientTest, NamedOutboundAndSilentFallbackToDirect) {
  auto registry = std::make_shared<proxy::OutboundRegistry>();
  auto proxy_a = std::make_shared<TcpTestOutbound>("proxy-a");
  registry->insert("proxy-a", proxy_a);
  HttpClient client(nullptr, registry, options(direct_));

  auto via = get(server_.url("/via"));
  via.ext = SkarnHTTPClientExt{"proxy-a"};
  ASSERT_TRUE(fetch(client, via).ok());
  EXPECT_EQ(proxy_a->connects, 1);
  EXPECT_EQ(direct_->connects, 0);

  log::ScopedCapture cap(log::Level::Debug);
  auto missing = get(server_.url("/missing"));
  missing.ext = SkarnHTTPClientExt{"nope"};
  ASSERT_TRUE(fetch(client, missing).ok());
  EXPECT_EQ(direct_->connects, 1);
  EXPECT_TRUE(cap.sink().lines().empty());
}

TEST_F(HttpClientTest, SlowOutboundConnectTimesOut) {
  auto slow = std::make_shared<TcpTestOutbound>("DIRECT", 600ms);
  auto o = options(slow);
  o.connect_timeout = 100ms;
  HttpClient client(nullptr, nullptr, o);
  auto started = std::chrono::steady_clock::now();
  auto got = sync_wait(client.request(get(server_.url("/slow"))));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().io_code(), skarn::make_error_code(skarn::IoKind::TimedOut));
  (void)started;
}

TEST_F(HttpClientTest, ServerThatNeverAnswersHitsTheDeadline) {
  TestHttpServer silent([](const ServedRequest&) {
    Reply r;
    r.never_answer = true;
    return r;
  });
  auto o = options(direct_);
  o.request_timeout = 300ms;
  HttpClient client(nullptr, nullptr, o);
  auto got = fetch(client, get(silent.url("/")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().io_code(), skarn::make_error_code(skarn::IoKind::TimedOut)) << got.error().display();
}

TEST_F(HttpClientTest, ConcurrentRequestsOnAMultiThreadedRuntime) {
  HttpClient client(nullptr, nullptr, options(direct_));
  boost::asio::io_context io;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto request = get(server_.url("/n" + std::to_string(i)));
          auto response = co_await client.request(std::move(request));
          if (!response.ok()) co_return;
          std::string body;
          while (true) {
            auto chunk = co_await response->read_body();
            if (!chunk.ok() || !*chunk) break;
            body += **chunk;
          }
          if (body == "hello /n" + std::to_string(i)) ++ok;
        },
        boost::asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(ok, 16);
}

TEST(HttpsClientTest, SelfSignedServerTrustedThroughCaOption) {
  auto cert = testing::make_self_signed_localhost();
  if (!cert) GTEST_SKIP() << "openssl command not available to make a test certificate";
  TestHttpServer server([](const ServedRequest& req) { return Reply{200, {}, "secure " + req.target}; },
                        cert->cert_pem, cert->key_pem);
  auto direct = std::make_shared<TcpTestOutbound>("DIRECT");
  HttpClientOptions trusted;
  trusted.direct_factory = [direct] { return direct; };
  trusted.ca = cert->cert_pem;
  HttpClient client(nullptr, nullptr, trusted);
  auto got = fetch(client, get(server.url("/x")));
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->body, "secure /x");
  EXPECT_EQ(direct->destinations.back(), "localhost:" + std::to_string(server.port()));

  // Without the CA the system's store does not know the certificate.
  HttpClientOptions untrusted;
  untrusted.direct_factory = trusted.direct_factory;
  HttpClient plain(nullptr, nullptr, untrusted);
  auto refused = fetch(plain, get(server.url("/x")));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("TLS handshake failed: ")) << refused.error().display();

  // A CA text that holds no certificate makes HTTPS unusable, not the engine.
  HttpClientOptions broken = trusted;
  broken.ca = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  HttpClient unusable(nullptr, nullptr, broken);
  EXPECT_FALSE(fetch(unusable, get(server.url("/x"))).ok());
}

}  // namespace
}  // namespace skarn::http
