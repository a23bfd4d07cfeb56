// Proxy providers read from a file and served by nginx.
#include "skarn-lib/app/outbound/proxy_set_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/shared_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::outbound {
namespace {

namespace asio = boost::asio;
namespace pt = proxy::testing;
using namespace std::chrono_literals;

std::vector<std::string> names_of(const std::vector<proxy::AnyOutboundHandler>& handlers) {
  std::vector<std::string> names;
  for (const auto& h : handlers) names.push_back(h->name());
  return names;
}

// Drives the context in slices of at most 5 ms until the condition holds or the limit has passed.
// The restart is needed because a context that ran out of work earlier stays stopped, and
// run_one_for would then return at once without running handlers.
bool run_until(asio::io_context& ioc, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ioc.run_one_for(5ms);
  }
  return true;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure gives
// null, which the tests check before going on. Health checks are off by default, which also keeps
// initialize from starting a file watch.
remote::ProxyProviderPtr make(asio::io_context& ioc, const std::string& name, config::OutboundProxyProviderDef def,
                              const std::filesystem::path& cwd, bool run_health_checks = false) {
  ProxySetProviderSettings settings{name, std::move(def), cwd, pt::SystemResolver::shared(),
                                    std::make_shared<remote::ProxyManager>(std::nullopt, pt::SystemResolver::shared()),
                                    run_health_checks};
  auto provider = make_proxy_set_provider(std::move(settings), ioc.get_executor());
  EXPECT_TRUE(provider.ok());
  return provider.ok() ? provider.value() : nullptr;
}

// Of the five entries, the one without a name and the one of an unknown type are skipped, and the
// other three load in file order.
TEST(ProxySetProvider, AFileProviderLoadsItsGoodEntriesAndWarnsAboutTheOthers) {
  log::ScopedCapture capture;
  pt::TempDir dir;
  dir.write("list.yaml",
            "proxies:\n"
            "  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n"
            "  - {type: socks5, server: 127.0.0.1, port: 1081}\n"
            "  - {name: odd, type: carrier-pigeon, server: 127.0.0.1, port: 1}\n"
            "  - {name: h1, type: http, server: 127.0.0.1, port: 3128}\n"
            "  - {name: d, type: direct}\n");
  asio::io_context ioc;
  auto provider = make(ioc, "list", config::OutboundFileProvider{"list", "list.yaml"}, dir.path());
  ASSERT_TRUE(provider);
  auto initialized = runtime::sync_wait(ioc, provider->initialize());
  ASSERT_TRUE(initialized.ok()) << initialized.error().display();
  // The direct entry is written as d but its handler reports the name DIRECT.
  EXPECT_EQ(names_of(runtime::sync_wait(ioc, provider->proxies())), (std::vector<std::string>{"s1", "h1", "DIRECT"}));
  EXPECT_TRUE(capture->has("skipping proxy due to parse error: invalid config: missing field `name` in outbound proxy protocol"));
  EXPECT_TRUE(capture->contains("skipping proxy due to parse error: invalid config: invalid config for odd at line 4, column"));
  EXPECT_TRUE(capture->has("list initialized with 3 proxies"));
  auto map = runtime::sync_wait(ioc, provider->as_map());
  EXPECT_EQ(map["name"], "list");
  EXPECT_EQ(map["type"], "Proxy");
  EXPECT_EQ(map["vehicleType"], "File");
  EXPECT_TRUE(map.contains("updatedAt"));
}

// Covers the ways a parse can end apart from a normal list: no "proxies" key, an empty sequence,
// broken YAML, and an entry that reads but cannot be converted.
TEST(ProxySetProvider, ParseGivesTheEmptyProviderTextAndStopsAtAConverterFailure) {
  log::ScopedCapture capture;
  auto missing = ProxySetProvider::parse_proxies("p", "other: 1\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "invalid config: p: proxies is empty");
  auto empty = ProxySetProvider::parse_proxies("p", "proxies: []\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto broken = ProxySetProvider::parse_proxies("p", "proxies: [\n");
  ASSERT_FALSE(broken.ok());
  // rfind from position 0 is a test for a prefix; the rest of the message is the YAML parser's own
  // and is not pinned down.
  EXPECT_EQ(broken.error().display().rfind("invalid config: proxy provider parse error p: ", 0), 0u);
  // The entry has a name and its fields read, but the handler cannot be built from it. That fails
  // the whole parse, where an unreadable entry would only be skipped.
  auto unconvertible = ProxySetProvider::parse_proxies(
      "p", "proxies:\n  - {name: t, type: trojan, server: 127.0.0.1, port: 443, password: x, network: h2}\n");
  ASSERT_FALSE(unconvertible.ok());
  EXPECT_TRUE(capture->contains("proxy provider failed to construct handler: "));
}

TEST(ProxySetProvider, AnHttpProviderServedByNginxIsUpdatedOnItsInterval) {
  pt::TempDir site;
  // Creates the tmp directory, because nginx makes the temp directories configured below it but
  // not their missing parent.
  site.write("tmp/.keep", "");
  auto program = pt::find_program("nginx");
  if (!program) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh --with-test-peers)";
  const auto port = pt::free_port();
  const std::string d = site.path().string();
  // Without daemon and master process, nginx stays a single process that is the direct child
  // started here. Its files all lie in the temporary directory and it listens on loopback only.
  site.write("nginx.conf",
             "daemon off; master_process off; worker_processes 1;\n"
             "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
             "events { worker_connections 64; }\n"
             "http { access_log off; client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d +
             "/tmp/proxy; fastcgi_temp_path " + d + "/tmp/fcgi; uwsgi_temp_path " + d + "/tmp/uwsgi;"
             " scgi_temp_path " + d + "/tmp/scgi;\n"
             " server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; } }\n");
  site.write("www/list.yaml", "proxies:\n  - {name: one, type: socks5, server: 127.0.0.1, port: 1080}\n");
  pt::ChildProcess nginx({*program, "-p", d, "-c", d + "/nginx.conf"});
  // The provider fetches as soon as it is initialized, so the server has to accept connections
  // first.
  ASSERT_TRUE(pt::wait_for_tcp(port));
  proxy::set_fallback_direct_factory(&proxy::direct::DirectHandler::create);

  log::ScopedCapture capture;
  pt::TempDir cwd;
  asio::io_context ioc;
  // The 1 is the refresh interval in seconds, short enough for several refreshes within the ten
  // seconds run_until allows.
  config::OutboundHttpProvider def{"web", "http://127.0.0.1:" + std::to_string(port) + "/list.yaml", 1,
                                   "providers/web.yaml"};
  auto provider = make(ioc, "web", def, cwd.path(), true);
  ASSERT_TRUE(provider);
  auto initialized = runtime::sync_wait(ioc, provider->initialize());
  ASSERT_TRUE(initialized.ok()) << initialized.error().display();
  EXPECT_EQ(names_of(runtime::sync_wait(ioc, provider->proxies())), (std::vector<std::string>{"one"}));
  EXPECT_EQ(runtime::sync_wait(ioc, provider->as_map())["vehicleType"], "HTTP");

  // nginx reads the file on request, so the new content is served without a restart and the next
  // refresh sees a changed list.
  site.write("www/list.yaml",
             "proxies:\n"
             "  - {name: one, type: socks5, server: 127.0.0.1, port: 1080}\n"
             "  - {name: two, type: http, server: 127.0.0.1, port: 3128}\n");
  // The fetcher's timer refreshes every second; the new list shows up.
  std::vector<std::string> now;
  // Each turn asks the provider for its current names, so the loop ends once the refreshed list
  // has been applied. No update() is called, which leaves the timer as the only source of the
  // second entry.
  EXPECT_TRUE(run_until(ioc, [&] {
    now = names_of(runtime::sync_wait(ioc, provider->proxies()));
    return now.size() == 2;
  }));
  EXPECT_EQ(now, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(capture->has("updating 2 proxies for: web"));
  // stop() is not reached through the ProxyProvider pointer that the factory returns, hence the
  // cast. It ends the refreshes before the test tears down its objects.
  std::dynamic_pointer_cast<ProxySetProvider>(provider)->stop();
}

}  // namespace
}  // namespace skarn::app::outbound
