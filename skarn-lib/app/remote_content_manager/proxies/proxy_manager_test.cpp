// URL tests against nginx on loopback, and the records they leave.
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <thread>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::remote {
namespace {

namespace asio = boost::asio;
namespace pt = proxy::testing;
using namespace std::chrono_literals;

// nginx with /generate_204 (204) and /fail (500) over http, and the same
// over https with a certificate for "localhost" issued by a test CA.
struct TestNginx {
  // Everything nginx reads or writes stays under this directory, and each start takes fresh ports.
  pt::TempDir dir;
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  tls::testing::TestCert ca;
  std::optional<pt::ChildProcess> process;

  // Returns false when no nginx program is found or when one of the ports does not come up. The
  // fixture turns that into a skip of its tests.
  bool start() {
    auto program = pt::find_program("nginx");
    if (!program) return false;
    port = pt::free_port();
    tls_port = pt::free_port();
    // The CA is kept in a member because trust() later hands its PEM to the client side. The leaf
    // is needed only as the two PEM files that nginx reads.
    ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
    auto leaf = tls::testing::make_cert("localhost", &ca, -60, 3600, false);
    const std::string d = dir.path().string();
    // This file exists so that its directory does: the temp paths below sit one level inside tmp,
    // and nginx creates only that last level itself.
    dir.write("tmp/.keep", "");
    dir.write("cert.pem", leaf.cert_pem);
    dir.write("key.pem", leaf.key_pem);
    const std::string locations =
        " location = /generate_204 { return 204; } location = /fail { return 500; }";
    // With daemon and master process off, nginx stays one process in the foreground, so the child
    // held in `process` is the server itself.
    dir.write("nginx.conf",
              "daemon off; master_process off; worker_processes 1;\n"
              "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
              "events { worker_connections 256; }\n"
              "http { access_log off;\n"
              " client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
              " fastcgi_temp_path " + d + "/tmp/fcgi; uwsgi_temp_path " + d + "/tmp/uwsgi; scgi_temp_path " + d +
              "/tmp/scgi;\n"
              " server { listen 127.0.0.1:" + std::to_string(port) + ";" + locations + " }\n"
              " server { listen 127.0.0.1:" + std::to_string(tls_port) + " ssl; ssl_certificate " + d +
              "/cert.pem; ssl_certificate_key " + d + "/key.pem;" + locations + " } }\n");
    process.emplace(std::vector<std::string>{*program, "-p", d, "-c", d + "/nginx.conf"});
    // Both listeners must accept before a test runs, or the first check could be refused for a
    // reason that has nothing to do with the manager.
    return pt::wait_for_tcp(port) && pt::wait_for_tcp(tls_port);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string tls_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port) + path;
  }
  std::shared_ptr<const tls::TlsClientConfig> trust() const {
    auto material = tls::load_tls_material("test", false, std::nullopt, std::nullopt, ca.cert_pem);
    return tls::load_client_certificate(tls::load_ca_roots(material), std::nullopt, std::nullopt).value();
  }
};

// One nginx serves the whole suite, while each test gets its own manager, so delay histories start
// empty and the entry counts below are exact.
class UrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new TestNginx;
    if (!nginx_->start()) {
      // A null pointer is the sign of a failed start that SetUp looks for.
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp, so manager_ stays null and the test body does not run.
    if (!nginx_) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh --with-test-peers)";
    manager_ = std::make_shared<ProxyManager>(std::nullopt, pt::SystemResolver::shared(), nginx_->trust());
  }
  // Drives the coroutine on ioc_ until it has a result, so a test reads like blocking code.
  UrlTestResult check(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    return runtime::sync_wait(ioc_, manager_->check(direct_, url, timeout));
  }

  static TestNginx* nginx_;
  asio::io_context ioc_;
  proxy::AnyOutboundHandler direct_ = proxy::direct::DirectHandler::create();
  ProxyManagerPtr manager_;
};

TestNginx* UrlTest::nginx_ = nullptr;

// The history count at the end depends on the number of checks made: three answered, four failing
// and one refused make eight.
TEST_F(UrlTest, AnyAnswerIsAliveAndFailuresAreRecordedWithTheirTexts) {
  log::ScopedCapture quiet;
  // An outbound without a record counts as alive and has an empty history.
  EXPECT_TRUE(manager_->alive("DIRECT"));
  EXPECT_TRUE(manager_->delay_history("DIRECT").empty());

  // The 500 from /fail is a success here: the check asks whether an answer came, not which status
  // it had.
  for (const auto& url : {nginx_->url("/generate_204"), nginx_->url("/fail"), nginx_->tls_url("/generate_204")}) {
    SCOPED_TRACE(url);
    auto result = check(url);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_GE(result->total, result->delay);
    EXPECT_TRUE(manager_->alive("DIRECT"));
  }

  // A server that accepts and never answers.
  asio::ip::tcp::acceptor silent(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  // Nothing calls accept on this socket. The system completes the connection from the listen
  // queue, so the client connects, sends its request and waits.
  const auto silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/generate_204";
  const auto closed_url = "http://127.0.0.1:" + std::to_string(pt::free_port()) + "/generate_204";
  struct Failure {
    std::string url;
    std::string text;
  };
  // The texts are beginnings of the message. Two of them stop at a colon because what follows
  // comes from the URL parser or the TLS library.
  const Failure failures[] = {
      {silent_url, "timeout for " + silent_url},
      {"ftp://127.0.0.1/x", "invalid url: ftp://127.0.0.1/x: unsupported scheme ftp"},
      {"not a url", "invalid url: not a url: "},
      {"https://127.0.0.1:" + std::to_string(nginx_->tls_port) + "/generate_204", "failed to handshake: "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.url);
    auto result = check(f.url, 300ms);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display().substr(0, f.text.size()), f.text);
    EXPECT_FALSE(manager_->alive("DIRECT"));
    // A failed test is recorded too, with a delay of zero, even when the URL was refused before
    // any connection.
    EXPECT_EQ(manager_->delay_history("DIRECT").back().delay, 0ns);
  }
  // Kept out of the table because the system's own wording is looked for anywhere in the message,
  // not at its start.
  auto refused = check(closed_url);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("refused"), std::string::npos) << refused.error().display();

  // Every test left one entry; the history keeps the newest ten.
  EXPECT_EQ(manager_->delay_history("DIRECT").size(), 8u);
  // Eight entries and three more make eleven, so the oldest one has to go.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(check(nginx_->url("/generate_204")).ok());
  auto history = manager_->delay_history("DIRECT");
  ASSERT_EQ(history.size(), 10u);
  EXPECT_GT(history.back().delay, 0ns);
  EXPECT_EQ(history.front().delay, history[0].delay);
  EXPECT_LE(history.front().time, history.back().time);
  EXPECT_TRUE(manager_->alive("DIRECT"));
}

TEST_F(UrlTest, CheckAllBoundsEachTestAndKeepsTheInputOrder) {
  log::ScopedCapture capture;
  asio::ip::tcp::acceptor silent(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/generate_204";
  // The text differs from the "timeout for" of a single check, which shows that the limit of
  // check_all itself ended the test.
  auto results = runtime::sync_wait(ioc_, manager_->check_all({direct_}, silent_url, 200ms));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].ok());
  EXPECT_EQ(results[0].error().display(), "bounded selector health check timed out");
  // A test cut off by that limit still leaves its entry.
  EXPECT_EQ(manager_->delay_history("DIRECT").size(), 1u);
  EXPECT_TRUE(capture->has("healthcheck DIRECT -> " + silent_url + " failed: bounded selector health check timed out"));
}

// Answers a request only once eight are open at the same time, or when it
// is the ninth; remembers the most that were open at once.
struct GatheringServer {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`: `open` counts requests now waiting, `seen` those that ever arrived, `peak`
  // the highest value of `open`.
  int open = 0, seen = 0, peak = 0;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // Each connection gets its own thread, since serve() blocks until enough others have arrived.
  explicit GatheringServer(int expected) {
    acceptor_thread = std::thread([this, expected] {
      for (int i = 0; i < expected; ++i) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(ioc);
        boost::system::error_code ec;
        acceptor.accept(*socket, ec);
        if (ec) return;
        threads.emplace_back([this, socket, expected] { serve(*socket, expected); });
      }
    });
  }
  // The acceptor thread fills `threads`, so it must end before the vector is walked. It ends after
  // `expected` connections or a failed accept, so a test has to open that many.
  ~GatheringServer() {
    acceptor_thread.join();
    for (auto& t : threads) t.join();
  }
  void serve(asio::ip::tcp::socket& socket, int expected) {
    std::string request;
    char buffer[1024];
    boost::system::error_code ec;
    // Reads up to the blank line that ends the headers. A connection that closes earlier is not
    // counted.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      request.append(buffer, n);
    }
    {
      std::unique_lock lock(mutex);
      ++seen;
      peak = std::max(peak, ++open);
      changed.notify_all();
      // With nine expected, seven requests sleep. The eighth sees open at 8, passes and lowers it
      // to 7 before releasing the lock, so the seven sleep on. The ninth raises seen to 9, which
      // lets all the rest go. With fewer than eight at once, requests would wait into the client's
      // timeout.
      changed.wait(lock, [&] { return open >= 8 || seen == expected; });
      // Closed before the answer goes out, so the client cannot start its
      // next test while this one still counts.
      --open;
    }
    // Written without the lock, so a slow client does not hold up the others. An error lands in
    // `ec` instead of throwing on this thread.
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")), ec);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/generate_204";
  }
};

TEST_F(UrlTest, NineTestsAtOnceReachTheServerEightAtATime) {
  log::ScopedCapture quiet;
  GatheringServer server(9);
  // All nine are the same outbound, so their entries land in one history, still below its limit of
  // ten.
  std::vector<proxy::AnyOutboundHandler> nine(9, direct_);
  auto results = runtime::sync_wait(ioc_, manager_->check_all(nine, server.url(), 5s));
  ASSERT_EQ(results.size(), 9u);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(server.peak, 8);
  // The manager's own count has to agree with what the server saw.
  EXPECT_EQ(manager_->peak_running_tests(), 8u);
  EXPECT_EQ(manager_->delay_history("DIRECT").size(), 9u);
}

TEST(ProxyManagerRecords, HistoryKeepsTheNewestTenAndMillisecondsRoundDown) {
  // Records are written directly and no URL is tested, so no resolver is needed.
  ProxyManager manager(std::nullopt, nullptr);
  const auto start = std::chrono::system_clock::now();
  // Delays of 1 to 11 ms make eleven entries. The 1 ms one drops out, leaving 2 ms in front and 11
  // ms at the back.
  for (int i = 1; i <= 11; ++i) manager.record_delay("p", true, std::chrono::milliseconds(i), start + std::chrono::seconds(i));
  auto history = manager.delay_history("p");
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front().delay, 2ms);
  EXPECT_EQ(history.back().delay, 11ms);
  // A record without a delay turns the alive flag off but leaves 11 ms as the last delay.
  manager.record_delay("p", false, std::nullopt, start);
  EXPECT_EQ(manager.delay_history("p").size(), 10u);
  EXPECT_EQ(manager.last_delay("p"), std::make_pair(false, std::optional<std::chrono::nanoseconds>(11ms)));
  EXPECT_EQ(manager.last_delay("never"), std::make_pair(true, std::optional<std::chrono::nanoseconds>()));

  // The second duration is the one converted: 1234500 us is 1234.5 ms, cut to 1234.
  EXPECT_EQ(delay_to_millis(UrlTestResult(UrlTestDelay{1ms, 1234500us})), 1234u);
  EXPECT_EQ(delay_to_millis(UrlTestResult(SkarnError::other("down"))), std::nullopt);
  std::vector<UrlTestResult> two = {UrlTestDelay{1ms, 5ms}, SkarnError::other("down")};
  // Three names meet two results, and the pairs stop at the shorter list, so "c" gets none.
  auto pairs = encode_latency_results({"a", "b", "c"}, two);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("a"), std::optional<std::uint32_t>(5)));
  EXPECT_EQ(pairs[1].second, std::nullopt);
}

}  // namespace
}  // namespace skarn::app::remote
