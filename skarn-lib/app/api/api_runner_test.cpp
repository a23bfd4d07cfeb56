// The API server on real sockets, spoken to by curl: the listeners, their
// log lines and failures, shutdown and join.
#include "skarn-lib/app/api/api_runner.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/testing/free_port.h"

namespace skarn::app::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using skarn::testing::free_port;
using skarn::testing::shell_output;

// Runs the io_context on its own thread while the test body drives the runner from the main
// thread. Runner calls are posted to that thread, and the tests watch the captured log lines or
// curl's status codes.
class ApiRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip, which is why it checks the runner and the thread before
    // using them.
    if (!skarn::testing::find_program("curl")) GTEST_SKIP() << "curl is not installed";
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("skarn-api-runner-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The order matters: the server ends first, then the work guard is dropped so that ioc_.run()
    // can return, then the thread is joined, and only then is the directory removed.
    if (runner_) stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  // Returns before the server listens, since run() is only posted; tests wait for a log line or an
  // answer before relying on it.
  void start(ControllerSettings settings) {
    ApiContext c;
    c.working_dir = dir_;
    c.settings = std::move(settings);
    c.statistics = dispatcher::StatisticsManager::create_without_ticker();
    c.outbound_manager = outbound::testing::FixedOutboundManager::create();
    c.cache = profile::CacheFile::load(dir_ / "cache.db", false);
    // Each runner gets a child token, so stopping one leaves token_ usable for the next start in
    // the same test.
    runner_ = ApiRunner::create(std::move(c), token_.child());
    asio::post(ioc_, [r = runner_, ex = ioc_.get_executor()] { r->run(ex); });
  }
  // Waits (bounded) for the task to end on its own.
  void join() {
    // With a single io thread, the run() posted by start() is handled before this join, so join
    // finds the task.
    auto done = asio::co_spawn(ioc_, runner_->join(), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  void stop() {
    // Only for a server that is still running; tests whose server ends by itself call join() and
    // reset runner_ instead.
    asio::post(ioc_, [r = runner_] { r->shutdown(); });
    join();
    runner_.reset();
  }
  // Polls up to 500 times with 10 ms pauses, about 5 seconds plus the time f takes, and checks
  // once more after the last pause.
  bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
  // Returns only the status code: the body goes to stderr, which is discarded. curl prints "000"
  // when it got no HTTP response at all.
  static std::string curl(const std::string& args) {
    return shell_output("curl -s --max-time 5 -o /dev/stderr -w '%{http_code}' " + args + " 2>/dev/null");
  }

  asio::io_context ioc_;
  // Keeps ioc_.run() from returning while no work is queued, as between SetUp and start().
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
  runtime::CancellationToken token_;
  fs::path dir_;
  // Null when there is no server left for TearDown to stop.
  ApiRunnerPtr runner_;
};

TEST_F(ApiRunnerTest, PortOnlyAddressListensOnLoopbackAndShutsDown) {
  log::ScopedCapture capture;
  auto port = free_port();
  start({.external_controller = fmt::format(":{}", port), .secret = "pw"});
  // The socket listens before this line is logged, so curl can connect from here on.
  ASSERT_TRUE(eventually([&] { return capture->has(fmt::format("API server is listening on TCP address 127.0.0.1:{}", port)); }));
  EXPECT_TRUE(capture->has("TCP API Server address not supplied, listening on `127.0.0.1`"));
  EXPECT_TRUE(capture->has(fmt::format("API server is running on TCP 127.0.0.1:{}", port)));
  EXPECT_FALSE(capture->contains("insecure"));
  auto url = fmt::format("http://127.0.0.1:{}/version", port);
  EXPECT_EQ(curl(url), "401");
  EXPECT_EQ(curl("-H 'Authorization: Bearer pw' " + url), "200");
  // HEAD: the GET's headers, no body.
  auto head = shell_output("curl -s -I -H 'Authorization: Bearer pw' " + url);
  EXPECT_NE(head.find("Content-Length: 32"), std::string::npos) << head;
  // A body over 2 MiB is refused by the JSON reader and the connection closed.
  fs::path big = dir_ / "big.json";
  // 3 MiB is 3,145,728 bytes, above the limit of 2,097,152, so the size is what gets refused and
  // the content does not matter.
  std::ofstream(big) << std::string(3 * 1024 * 1024, ' ');
  EXPECT_EQ(curl(fmt::format("-X PUT -H 'Authorization: Bearer pw' -H 'content-type: application/json' "
                             "--data-binary @{} http://127.0.0.1:{}/proxies/GLOBAL", big.string(), port)),
            "413");

  stop();
  auto messages = capture->messages();
  // The position of a message, or messages.size() if it is absent.
  auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Shutting down API server"), at("API server closed"));
  // Needed because an absent "API server closed" would have the largest position and still pass
  // the comparison above.
  EXPECT_LT(at("API server closed"), static_cast<long>(messages.size()));
  // An orderly stop is no serving error.
  EXPECT_FALSE(capture->contains("TCP API server error"));
  EXPECT_EQ(curl(url), "000");  // the port is closed once join completed
}

// Listening on all addresses without a secret warns but still serves. The cases tell an unset
// origin list, which warns, from an empty one, which does not.
TEST_F(ApiRunnerTest, InsecureListenerWarnings) {
  struct Case {
    std::optional<std::vector<std::string>> origins;
    bool cors_warned;
  } cases[] = {{std::nullopt, true}, {std::vector<std::string>{}, false}};
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto port = free_port();
    start({.external_controller = fmt::format("0.0.0.0:{}", port), .cors_allow_origins = c.origins});
    ASSERT_TRUE(eventually([&] { return capture->contains("API server is listening on TCP address 0.0.0.0"); }));
    EXPECT_TRUE(capture->has("API server is listening on a non-loopback address without a secret. This is insecure!"));
    EXPECT_TRUE(capture->has("Please set a secret in the configuration to secure the API server."));
    EXPECT_EQ(capture->has("API server is listening on a non-loopback address without CORS origins configured. This is insecure!"),
              c.cors_warned);
    EXPECT_EQ(capture->has("Please set CORS origins in the configuration to secure the API server."), c.cors_warned);
    // Without a secret the request passes because its Host is an address and not a DNS name.
    EXPECT_EQ(curl(fmt::format("http://127.0.0.1:{}/version", port)), "200");
    stop();
  }
}

TEST_F(ApiRunnerTest, UnixSocketReplacesAStaleSocketAndNeedsNoSecret) {
  fs::path sock = dir_ / "run" / "api.sock";
  fs::create_directories(sock.parent_path());
  {  // a socket file left by an earlier run
    // Closing a Unix socket does not remove its file, so the path stays behind when this scope
    // ends.
    asio::io_context other;
    asio::local::stream_protocol::acceptor stale(other, asio::local::stream_protocol::endpoint(sock.string()));
  }
  ASSERT_TRUE(fs::exists(sock));
  log::ScopedCapture capture;
  // The secret is set on purpose: curl sends none and must still get 200 over the Unix socket.
  start({.external_controller_ipc = sock.string(), .secret = "pw"});
  // Polls with curl and not the log, because the "Start API server" line is written before the
  // socket is bound.
  ASSERT_TRUE(eventually([&] { return curl("--unix-socket " + sock.string() + " http://localhost/version") == "200"; }));
  EXPECT_TRUE(capture->has("Start API server on IPC address " + sock.string()));
  EXPECT_TRUE(capture->has("API server is running on IPC " + sock.string()));
}

// The TCP address is usable in both cases, so the task can end only because the IPC branch failed.
TEST_F(ApiRunnerTest, IpcFailuresStopTheTcpListenerToo) {
  fs::path regular = dir_ / "not-a-socket";
  std::ofstream(regular) << "keep me";
  // With a regular file as the parent directory, lstat fails with ENOTDIR, which is let through,
  // and creating the directory then reports the error.
  fs::path blocked_dir = dir_ / "file-as-dir";
  std::ofstream(blocked_dir) << "x";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {regular.string(), "API server failed to start, error: Cannot remove existing IPC file: "},
      {(blocked_dir / "api.sock").string(), "API server failed to start, error: Cannot create IPC dir: "},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    start({.external_controller = fmt::format("127.0.0.1:{}", free_port()), .external_controller_ipc = c.path});
    // Nothing calls shutdown, so a TCP listener that kept running would make this wait time out.
    join();  // ends on its own
    EXPECT_TRUE(capture->contains(c.error)) << c.path;
    runner_.reset();
  }
  std::ifstream in(regular);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");  // a file that is not a socket is never removed
}

// With neither address set, the task returns before any race starts.
TEST_F(ApiRunnerTest, NoListenerEndsAtOnce) {
  log::ScopedCapture capture;
  start({});
  join();
  EXPECT_TRUE(capture->has("API server: no listener configured, skipping"));
  join();  // a second join finds nothing to wait for
  runner_.reset();
}

TEST_F(ApiRunnerTest, BindFailureIsLogged) {
  asio::io_context other;
  // Port 0 lets the system pick a free port. The acceptor stays open for the whole test, so the
  // server's own bind to that port fails; the io_context need not run for that.
  asio::ip::tcp::acceptor taken(other, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  log::ScopedCapture capture;
  start({.external_controller = fmt::format("127.0.0.1:{}", taken.local_endpoint().port())});
  join();
  EXPECT_TRUE(capture->contains("API server failed to start, error: "));
  runner_.reset();
}

}  // namespace
}  // namespace skarn::app::api
