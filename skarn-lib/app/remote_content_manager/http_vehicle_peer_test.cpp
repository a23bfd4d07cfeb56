// The HTTP vehicle and its kept copy against nginx on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/app/remote_content_manager/fetcher.h"
#include "skarn-lib/app/remote_content_manager/testing/run_until.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/shared_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::remote {
namespace {

namespace fs = std::filesystem;
using testing::run_until;
using namespace std::chrono_literals;
namespace pt = proxy::testing;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// nginx serving `dir`/www with an access log that records the user agent.
struct LoggingNginx {
  pt::TempDir dir;
  std::uint16_t port = 0;
  std::optional<pt::ChildProcess> process;

  bool start() {
    auto program = pt::find_program("nginx");
    if (!program) return false;
    port = pt::free_port();
    const std::string d = dir.path().string();
    dir.write("tmp/.keep", "");
    dir.write("nginx.conf",
              "daemon off; master_process off; worker_processes 1;\n"
              "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
              "events { worker_connections 64; }\n"
              "http { log_format agent \"$request_uri $status $http_user_agent\";\n"
              " access_log " + d + "/access.log agent;\n"
              " client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
              " fastcgi_temp_path " + d + "/tmp/fcgi; uwsgi_temp_path " + d + "/tmp/uwsgi; scgi_temp_path " + d +
              "/tmp/scgi;\n"
              " server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; } }\n");
    process.emplace(std::vector<std::string>{*program, "-p", d, "-c", d + "/nginx.conf"});
    return pt::wait_for_tcp(port);
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
  std::string access_log() const { return read_text(dir.path() / "access.log"); }
  // nginx writes a request's log line after the response has gone out, so a
  // client can read the answer before the line is there: wait for it (bounded).
  bool logged(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (access_log().find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);  // a poll interval, not a wait for time to pass
    }
  }
};

Fetcher<std::string> text_fetcher(ProviderVehiclePtr vehicle, std::chrono::seconds interval,
                                  std::vector<std::string>* updates) {
  auto parser = [](std::string_view bytes) -> Result<std::string> {
    if (bytes.substr(0, 5) != "rules") return SkarnError::other("not a rule list");
    return std::string(bytes);
  };
  auto on_update = [updates](std::string value) -> asio::awaitable<void> {
    updates->push_back(std::move(value));
    co_return;
  };
  return Fetcher<std::string>("remote", interval, std::move(vehicle), parser, on_update, false);
}

TEST(HttpVehiclePeerTest, DownloadsKeepsItsCopyAndStartsFromItOffline) {
  LoggingNginx nginx;
  if (!nginx.start()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh --with-test-peers)";
  nginx.dir.write("www/rules.txt", "rules v1\n");
  pt::TempDir cache_dir;
  const fs::path cache = cache_dir.path() / "providers" / "rules.txt";
  proxy::set_fallback_direct_factory(&proxy::direct::DirectHandler::create);
  asio::io_context ioc;
  log::ScopedCapture capture;

  std::vector<std::string> updates;
  {
    auto vehicle = std::make_shared<HttpVehicle>(nginx.url("rules.txt"), "providers/rules.txt", cache_dir.path(),
                                                 pt::SystemResolver::shared());
    EXPECT_EQ(vehicle->path(), cache);
    auto fetcher = text_fetcher(vehicle, 3600s, &updates);
    auto first = runtime::sync_wait(ioc, fetcher.initial());
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(*first, "rules v1\n");
    EXPECT_EQ(read_text(cache), "rules v1\n");

    // The timer's first tick refreshes at once: the same bytes.
    ASSERT_TRUE(run_until(ioc, [&] { return capture->has("fetcher remote no update"); }));
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(nginx.logged("/rules.txt 200 skarn-rs/0.10.8")) << nginx.access_log();

    // A 404 page fails in the parser: the rules and the kept copy stay.
    fs::remove(nginx.dir.path() / "www" / "rules.txt");
    auto missing = runtime::sync_wait(ioc, fetcher.update_inner());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "not a rule list");
    EXPECT_TRUE(nginx.logged("/rules.txt 404 skarn-rs/0.10.8")) << nginx.access_log();
    EXPECT_EQ(read_text(cache), "rules v1\n");

    // New bytes replace the kept copy.
    nginx.dir.write("www/rules.txt", "rules v2\n");
    auto changed = runtime::sync_wait(ioc, fetcher.update_inner());
    ASSERT_TRUE(changed.ok());
    EXPECT_FALSE(changed->second);
    EXPECT_EQ(read_text(cache), "rules v2\n");
    // Only the rename ever wrote the cache directory: no temporary is left.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(cache.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
  }

  // The server is gone: a restart starts from the kept copy.
  const std::string url = nginx.url("rules.txt");
  nginx.process.reset();
  capture.sink().clear();
  auto offline = text_fetcher(std::make_shared<HttpVehicle>(url, cache, std::nullopt, pt::SystemResolver::shared()),
                              0s, &updates);
  auto restarted = runtime::sync_wait(ioc, offline.initial());
  ASSERT_TRUE(restarted.ok()) << restarted.error().display();
  EXPECT_EQ(*restarted, "rules v2\n");
  EXPECT_TRUE(capture->contains("starting from its cached copy")) << fmt::format("{}", fmt::join(capture->messages(), "\n"));

  // Without a copy, the failure is the download's.
  auto nothing = text_fetcher(
      std::make_shared<HttpVehicle>(url, cache_dir.path() / "none.txt", std::nullopt, pt::SystemResolver::shared()), 0s,
      &updates);
  auto failed = runtime::sync_wait(ioc, nothing.initial());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace skarn::app::remote
