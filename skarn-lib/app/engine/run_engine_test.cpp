/*
 * Runs engines inside the test process on loopback ports and checks what a host or a client would
 * see: log lines, open ports, DNS replies and the component sets passed to the observer.
 * EngineThread gives a test a run on a thread of its own, while tests that need the loop itself or
 * expect a failed start call run_engine() on their own io_context. The threads meet through
 * polling with eventually(), the replies to control commands and the count of observed sets. The
 * registration behind lock_engine_control() is shared by the runs in the process, so a run left
 * going would disturb the tests after it. Tests that need dig, kdig or curl are skipped where the
 * tool is not installed.
 */
#include "skarn-lib/app/engine/run_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/time.h>

#include "skarn-lib/app/dns/dns_client.h"
#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/app/engine/start_components.h"
#include "skarn-lib/app/inbound/provider_users.h"
#include "skarn-lib/app/engine/testing_listener.h"
#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/pem.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/proxy/direct/direct_handler.h"

namespace skarn::app::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::free_port;
using app::testing::port_open;

// Every line ends with a newline and the rules list comes last, so callers can append further
// top-level sections at column 0, as socks-port is appended here. For example, profile(8000, 8001)
// starts with "mixed-port: 8000" and ends with "socks-port: 8001".
std::string profile(std::uint16_t mixed, std::optional<std::uint16_t> socks = std::nullopt) {
  std::string text = fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nlog-level: debug\nrules:\n  - MATCH,DIRECT\n", mixed);
  if (socks) text += fmt::format("socks-port: {}\n", *socks);
  return text;
}

// The error text is only evaluated when the expectation fails, so a good configuration is not
// asked for an error. A section that fails to convert can still pass here, as the tun test below
// shows: its error is kept inside the configuration.
config::InternalConfig load(const std::string& text) {
  auto c = config::load_config(config::ConfigSource::text(text));
  EXPECT_TRUE(c) << c.error().display();
  return std::move(c).value();
}

// One engine run on a thread of its own, as a host drives it.
class EngineThread {
 public:
  // The options are filled in on the test's thread and then moved to the engine's. The run gets a
  // copy of token_, and cancelling token_ in stop() ends it; with SIGINT not watched, that is how
  // these runs are told to stop.
  EngineThread(const std::string& text, fs::path dir) {
    EngineOptions o;
    o.config = load(text);
    o.working_dir = std::move(dir);
    o.shutdown = token_;
    o.quiet = true;
    o.watch_sigint = false;
    o.handlers = [](const RuntimeComponents&) { return app::testing::accepting_builder(); };
    // Called on the engine's thread while the test's thread reads the same members, hence the
    // lock. The first set makes sets_ 1 and each successful reload adds one; a failed reload does
    // not call it. A reload reports its set after the old one has been retired, so a test that
    // sees the count rise may check the old set at once.
    o.observer = [this](const RuntimeComponents& c) {
      std::lock_guard lock(mutex_);
      current_ = c;
      ++sets_;
    };
    // The lambda is mutable so that it can move the options into run_engine(). The completion
    // handler sets the result while the loop is running, and run() returns when the loop has no
    // work left, so after a join the future already holds its value.
    thread_ = std::thread([this, o = std::move(o)]() mutable {
      asio::io_context ioc;
      asio::co_spawn(ioc, run_engine(std::move(o)), [this](std::exception_ptr, Result<void> r) {
        result_.set_value(std::move(r));
      });
      ioc.run();
      // Components that hold loop objects go before the loop does.
      std::lock_guard lock(mutex_);
      current_ = RuntimeComponents{};
    });
  }
  ~EngineThread() { stop(); }

  // May be called more than once. A future can be read a single time, so the first call keeps the
  // result in final_ and later ones, the destructor's included, return that copy.
  Result<void> stop() {
    if (thread_.joinable()) {
      token_.cancel();
      thread_.join();
      final_ = future_.get();
    }
    return final_;
  }
  // Hands out a copy, so a test can keep a set's shared objects alive past the reload or stop that
  // ends it. The engine's thread empties current_ when its loop is done, so a test that wants the
  // last set takes it before calling stop().
  RuntimeComponents current() {
    std::lock_guard lock(mutex_);
    return current_;
  }
  int sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  runtime::CancellationToken token_;
  std::promise<Result<void>> result_;
  // Declared after result_, because its initialiser asks that promise for the future.
  std::future<Result<void>> future_ = result_.get_future();
  Result<void> final_;
  // Started in the constructor's body and not in an initialiser, so that the members declared
  // below it exist before the engine's thread touches them.
  std::thread thread_;
  std::mutex mutex_;
  RuntimeComponents current_;
  int sets_ = 0;
};

// Queues a reload with nobody waiting for its end; a test learns the outcome from the log or from
// sets(). False means that no engine is registered or that the queue did not take the request,
// which is why some callers retry through eventually().
bool send_reload(const std::string& text) {
  auto guard = lock_engine_control();
  if (!guard.control.reload) return false;
  return runtime::try_send(*guard.control.reload, control::ReloadRequest::unawaited(config::ConfigSource::text(text)));
}

class RunEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's "cache.db". The directory is removed first, in case an interrupted run with the same
    // id left one behind.
    dir_ = fs::temp_directory_path() / fmt::format("skarn-engine-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs after the test body's locals are destroyed, so an EngineThread declared in a test has
  // stopped before its runtime directory disappears.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RunEngineTest, StartUpLinesInOrderThenCleanShutdown) {
  // The capture is made before the engine so that it sees the first start-up lines, and it
  // outlives the engine so that the shutdown lines are in it too.
  log::ScopedCapture cap;
  auto port = free_port();
  {
    EngineThread engine(profile(port), dir_);
    ASSERT_TRUE(eventually([&] { return port_open(port); }));
    ASSERT_TRUE(engine.stop());
  }
  EXPECT_FALSE(port_open(port));
  const std::vector<std::string> expected = {
      "initializing authenticator",
      "initializing inbound manager",
      "initializing tun runner",
      "initializing dns listener",
      "initializing cache store",
      "initializing bootstrap outbounds",
      "initializing dns resolver",
      "initializing outbound manager",
      "initializing mmdb",
      "country mmdb not set, skipping",
      "initializing geosite",
      "geosite not set, skipping",
      "initializing country asn mmdb",
      "ASN mmdb not found and not configured for download, skipping",
      "initializing router",
      "initializing dispatcher",
      "all core components initialized",
      "tun is disabled, skipping",
      "dns listener is disabled, skipping",
      fmt::format("MIXED-IN TCP listening at: 127.0.0.1:{}", port),
      "shutting down tun runner",
      "Shutting down DNS server",
  };
  auto messages = cap.sink().messages();
  // Checks the order but not that the lines are adjacent: the search for each line starts just
  // after the previous match. If one line is found at index 4, the next is looked for from index
  // 5, so unrelated messages may lie between, while a line that comes too early counts as missing.
  size_t at = 0;
  for (const auto& line : expected) {
    auto it = std::find(messages.begin() + at, messages.end(), line);
    ASSERT_NE(it, messages.end()) << "missing or out of order: " << line;
    at = static_cast<size_t>(it - messages.begin()) + 1;
  }
  // Checked apart from the ordered list, so its place among the other shutdown lines is left open.
  EXPECT_TRUE(cap.sink().has("Inbound handler MIXED-IN is closed"));
  EXPECT_FALSE(cap.sink().contains("listen failed"));
  EXPECT_FALSE(cap.sink().contains("tun enabled"));
  EXPECT_FALSE(cap.sink().contains("loading inbound providers"));
}

// The engine stops while a thousand name lookups wait for the blocking pool
// (each standing for a lookup the system resolver takes seconds for): the
// ones not started end at once with the shutdown error, the stop's own
// work behind them runs, and the run ends within its bound instead of
// after every lookup.
TEST_F(RunEngineTest, AStopWithAThousandLookupsQueuedEndsWithinItsBound) {
  using Clock = std::chrono::steady_clock;
  // A thousand lookups of 200 ms are 200 seconds of work. Spread over fewer than 40 pool threads,
  // running them all would take longer than the 5 second bound, so a stop that waited for the
  // queue would fail the test.
  constexpr int kLookups = 1000;
  constexpr auto kLookupTakes = std::chrono::milliseconds(200);
  constexpr auto kStopBound = std::chrono::seconds(5);
  auto port = free_port();
  runtime::CancellationToken token;
  EngineOptions o;
  o.config = load(profile(port));
  o.working_dir = dir_;
  o.shutdown = token;
  o.quiet = true;
  o.watch_sigint = false;
  o.handlers = [](const RuntimeComponents&) { return app::testing::accepting_builder(); };
  std::atomic<int> dropped{0};
  std::atomic<int> ran{0};
  std::atomic<bool> queued{false};
  std::optional<Result<void>> result;
  std::thread engine([&] {
    asio::io_context ioc;
    // The observer is called on the engine's loop once the services have started. Spawning the
    // lookups there puts their jobs among those the stop drops for this loop.
    o.observer = [&](const RuntimeComponents&) {
      for (int i = 0; i < kLookups; ++i) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
          auto lookup = [&ran, kLookupTakes]() -> Result<std::vector<asio::ip::address>> {
            std::this_thread::sleep_for(kLookupTakes);
            ++ran;
            return std::vector<asio::ip::address>{};
          };
          auto found = co_await runtime::run_blocking(std::move(lookup));
          // Counts only jobs refused with the shutdown error, so a lookup that failed for another
          // reason does not pass for a dropped one. Jobs that sleep to their end are counted in
          // ran.
          if (!found && found.error().display() == "the engine is shutting down") ++dropped;
        }, asio::detached);
      }
      queued = true;
    };
    asio::co_spawn(ioc, run_engine(std::move(o)), [&](std::exception_ptr, Result<void> r) { result = std::move(r); });
    // The loop also has the lookup coroutines to finish, so the join below measures the stop
    // together with the end of all of them.
    ioc.run();
  });
  // Waiting for both the flag and the port means the cancellation meets an engine that is serving,
  // with its lookups already handed over.
  ASSERT_TRUE(eventually([&] { return queued.load() && port_open(port); }));
  const auto stopped = Clock::now();
  token.cancel();
  engine.join();
  const auto took = Clock::now() - stopped;
  RecordProperty("stop_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().display();
  EXPECT_LT(took, kStopBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The split between dropped and completed lookups depends on the pool's size and on timing, so
  // both checks use half of the thousand: more than 500 must have been dropped and fewer than 500
  // may have run.
  EXPECT_GT(dropped.load(), kLookups / 2) << "the queued lookups ended with the shutdown error";
  EXPECT_LT(ran.load(), kLookups / 2);
}

// Loading succeeds because the conversion error is stored in c.tun; the run fails later, when the
// components are built from it. The run ends by itself, so the test drives the loop on its own
// thread and needs no token to cancel.
TEST_F(RunEngineTest, ATunSectionThatFailedToConvertFailsTheStart) {
  auto c = load("tun:\n  enable: true\n  routes: [not-a-network]\n");
  ASSERT_TRUE(std::holds_alternative<SkarnError>(c.tun));
  EngineOptions o;
  o.config = std::move(c);
  o.working_dir = dir_;
  o.quiet = true;
  o.watch_sigint = false;
  asio::io_context ioc;
  std::optional<Result<void>> result;
  asio::co_spawn(ioc, run_engine(std::move(o)), [&](std::exception_ptr, Result<void> r) { result = r; });
  ioc.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().display().find("parse tun routes"), std::string::npos);
  // The build fails before run_engine() registers its queues, so no reload queue may be found
  // afterwards.
  EXPECT_FALSE(lock_engine_control().control.reload);
}

// A database download that is refused must end the run with an error, while a refused dashboard
// download is only logged and the start goes on to completion.
TEST_F(RunEngineTest, DatabasesFailTheStartADashboardNever) {
  auto dead = free_port();  // nothing listens: every download is refused
  struct Case {
    std::string profile;
    const char* failure;  // none: the engine starts
  };
  const Case cases[] = {
      {fmt::format("mmdb: Country.mmdb\nmmdb-download-url: http://127.0.0.1:{}/Country.mmdb\n", dead), ""},
      {fmt::format("geosite: geosite.dat\ngeosite-download-url: http://127.0.0.1:{}/geosite.dat\n", dead),
       "geosite download failed: "},
      {fmt::format("external-ui: ui\nexternal-ui-url: http://127.0.0.1:{}/ui.zip\n", dead), nullptr},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    EngineOptions o;
    o.config = load(c.profile);
    o.working_dir = dir_;
    o.quiet = true;
    o.watch_sigint = false;
    runtime::CancellationToken token;
    o.shutdown = token;
    asio::io_context ioc;
    std::optional<Result<void>> result;
    asio::co_spawn(ioc, run_engine(std::move(o)), [&](std::exception_ptr, Result<void> r) { result = r; });
    // Runs one handler at a time, so the test can act between them on the same thread. It leaves
    // the loop when the run has ended, when the log reports a finished start, or when run_one()
    // returns 0 because no work is left.
    while (!result && !cap.sink().has("all core components initialized") && ioc.run_one() != 0) {
    }
    // Only a run that got through its start has no result yet. It is cancelled here, and run()
    // then carries its shutdown to the end so that the result can be checked below.
    if (!result) {
      token.cancel();
      ioc.run();
    }
    ASSERT_TRUE(result) << c.profile;
    if (c.failure) {
      ASSERT_FALSE(*result) << c.profile;
      EXPECT_NE(result->error().display().find(c.failure), std::string::npos) << result->error().display();
    } else {
      EXPECT_TRUE(*result) << c.profile;
      EXPECT_TRUE(cap.sink().contains("dashboard download failed: "));
      EXPECT_TRUE(cap.sink().has("all core components initialized"));
    }
  }
}

TEST_F(RunEngineTest, InboundProvidersStartTheirListenersABadOneIsSkipped) {
  log::ScopedCapture cap;
  auto from_provider = free_port();
  {
    // The doubled braces are fmt's escapes, so the file holds a plain YAML mapping such as "{name:
    // prov-socks, type: socks, ...}" with the port filled in.
    std::ofstream(dir_ / "good.yaml") << fmt::format(
        "listeners:\n  - {{name: prov-socks, type: socks, port: {}, listen: 127.0.0.1}}\n", from_provider);
    // A number where a list belongs makes this provider fail. It is listed before the good one in
    // the profile, so the test also shows that a failure does not keep a later provider from
    // loading.
    std::ofstream(dir_ / "bad.yaml") << "listeners: 12\n";
  }
  auto own = free_port();
  std::string text = profile(own) +
                     "inbound-providers:\n"
                     "  bad:\n    type: file\n    path: bad.yaml\n"
                     "  good:\n    type: file\n    path: good.yaml\n";
  EngineThread engine(text, dir_);
  ASSERT_TRUE(eventually([&] { return port_open(own) && port_open(from_provider); })) << text;
  EXPECT_TRUE(cap.sink().has("loading inbound providers"));
  EXPECT_TRUE(cap.sink().contains("inbound provider init failed: "));
  EXPECT_TRUE(cap.sink().has("inbound provider 'good' initialised (1 listeners)"));
  // A reload keeping the provider's port: the new listener binds after the
  // old one let go.
  cap.sink().clear();
  ASSERT_TRUE(send_reload(text));
  ASSERT_TRUE(eventually([&] { return engine.sets() == 2; }));
  // The sink was cleared before the reload, so a line naming this listener cannot be left over
  // from the first start.
  ASSERT_TRUE(eventually([&] { return cap.sink().contains("prov-socks"); }));
  EXPECT_TRUE(eventually([&] { return port_open(from_provider); }));
  // A new listener that tried to bind while the old one still held the port would have logged
  // this.
  EXPECT_FALSE(cap.sink().contains("listen failed"));
  ASSERT_TRUE(engine.stop());
  EXPECT_TRUE(eventually([&] { return !port_open(from_provider); }));
}

// A Hysteria2 listener takes the users an inbound provider delivers, as
// the other listeners with user lists do.
TEST_F(RunEngineTest, AHysteria2ListenerFollowsItsProvidersUsers) {
  log::ScopedCapture cap;
  // No engine runs in this test. The builder comes from an empty component set, and the one
  // listener it makes is handed a user list directly.
  auto builder = make_inbound_builder(RuntimeComponents{});
  config::InboundOpts opts;
  opts.common.name = "hy-in";
  opts.common.listen = *config::parse_bind_address("127.0.0.1");
  opts.common.port = free_port();
  opts.kind = config::inbound::Hysteria2{"lone", std::nullopt, std::nullopt, {{"alice", "pw-a"}}};
  auto built = builder(opts);
  ASSERT_TRUE(built);
  auto listener = std::move(built).value();
  ASSERT_TRUE(listener->users_replaceable());
  // The listener was built with one user and gets two others. The logged count of 2, not 3, shows
  // that the list is replaced and not added to.
  listener->set_users({{"bob", "pw-b"}, {"carol", "pw-c"}});
  EXPECT_TRUE(cap.sink().has("hysteria2 inbound hy-in: user list updated (2 users)"));
}

// A reload stops the outbounds of the set it replaces (their connections,
// devices and tasks), and the stop those of the last set.
TEST_F(RunEngineTest, AReloadAndTheStopShutTheReplacedOutboundsDown) {
  auto port = free_port();
  // The proxy only has to exist under a name that can be looked up; the test opens no connection
  // through it.
  const std::string text =
      profile(port) + "proxies:\n  - {name: upstream, type: socks5, server: 127.0.0.1, port: 1}\n";
  EngineThread engine(text, dir_);
  ASSERT_TRUE(eventually([&] { return engine.sets() == 1; }));
  // This copy keeps the first set's managers alive after the engine has dropped them, so their
  // state can still be examined once the reload is over.
  auto first = engine.current();
  ASSERT_TRUE(first.outbound_manager->get_outbound("upstream"));
  ASSERT_TRUE(eventually([&] { return send_reload(text); }));
  ASSERT_TRUE(eventually([&] { return engine.sets() == 2; }));
  // No wait is needed here: the reload retires the old set before it calls the observer, so by the
  // time sets() is 2 the old outbounds are gone.
  EXPECT_TRUE(first.outbound_manager->all_outbounds().empty());
  // A stopped set lets go of the reload queue, which belongs to the loop.
  auto reaches_reload_queue = [](const RuntimeComponents& set) {
    std::lock_guard lock(set.global->mutex);
    return static_cast<bool>(set.global->reload);
  };
  EXPECT_FALSE(reaches_reload_queue(first));
  auto second = engine.current();
  EXPECT_TRUE(second.outbound_manager->get_outbound("upstream"));
  EXPECT_TRUE(reaches_reload_queue(second));
  ASSERT_TRUE(engine.stop());
  // The copy taken before the stop is examined after it. stop() joins the engine's thread, so the
  // reload task has finished stopping this set and detaching its queue.
  EXPECT_TRUE(second.outbound_manager->all_outbounds().empty());
  EXPECT_FALSE(reaches_reload_queue(second));
}

TEST_F(RunEngineTest, StartStopStartAgainInOneProcess) {
  auto port = free_port();
  // All rounds use one port and one directory, so each start depends on the previous stop having
  // released the socket and cleared the registration.
  for (int round = 0; round < 3; ++round) {
    EngineThread engine(profile(port), dir_);
    ASSERT_TRUE(eventually([&] { return port_open(port); })) << round;
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(lock_engine_control().control.sender); }));
    ASSERT_TRUE(engine.stop()) << round;
    EXPECT_FALSE(lock_engine_control().control.sender) << round;
    EXPECT_FALSE(port_open(port)) << round;
  }
}

// Two runs overlap in one process, and the registration belongs to the one that started later.
// When the first run ends it finds a generation other than its own and leaves the entry alone;
// when the second ends the generation matches and the entry is cleared.
TEST_F(RunEngineTest, AnOlderRunEndingLeavesTheNewerRegistration) {
  auto a_port = free_port(), b_port = free_port();
  // Each run gets a directory of its own, since the two would otherwise share one "cache.db".
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  EngineThread a(profile(a_port), dir_ / "a");
  ASSERT_TRUE(eventually([&] { return a.sets() == 1; }));
  auto first = lock_engine_control().control.generation;
  EngineThread b(profile(b_port), dir_ / "b");
  // The changed generation shows that the second run has taken over the registration, which the
  // steps below depend on.
  ASSERT_TRUE(eventually([&] { return b.sets() == 1 && lock_engine_control().control.generation != first; }));
  auto second = lock_engine_control().control.generation;
  ASSERT_TRUE(a.stop());
  {
    auto guard = lock_engine_control();
    EXPECT_EQ(guard.control.generation, second);
    EXPECT_TRUE(guard.control.sender);
  }
  EXPECT_TRUE(port_open(b_port));
  ASSERT_TRUE(b.stop());
  EXPECT_FALSE(lock_engine_control().control.sender);
}

TEST_F(RunEngineTest, BadReloadKeepsServingGoodReloadMovesTheListener) {
  log::ScopedCapture cap;
  auto first = free_port();
  EngineThread engine(profile(first), dir_);
  ASSERT_TRUE(eventually([&] { return port_open(first); }));

  // This text already fails in load_config(), before anything of the running set has been touched.
  ASSERT_TRUE(send_reload("mixed-port: [not a port]\n"));
  ASSERT_TRUE(eventually([&] { return cap.sink().contains("failed to reload config: "); }));
  EXPECT_TRUE(cap.sink().contains("failed to reload config: invalid config: "));
  EXPECT_TRUE(port_open(first));

  // One that loads but does not build: the running set keeps serving too.
  cap.sink().clear();
  // Here the configuration loads with the tun error stored inside it, and building the components
  // fails. That still happens before the old services are released, so the first port must stay
  // open.
  ASSERT_TRUE(send_reload("tun:\n  enable: true\n  routes: [nope]\n"));
  ASSERT_TRUE(eventually([&] { return cap.sink().contains("failed to reload config: "); }));
  EXPECT_TRUE(port_open(first));

  auto second = free_port();
  // Neither failed reload called the observer, so this is still 1, and the good reload is awaited
  // as set 2.
  int before = engine.sets();
  ASSERT_TRUE(send_reload(profile(second)));
  // The new listeners bind before the engine hands on the new set: wait for both.
  ASSERT_TRUE(eventually([&] { return port_open(second) && engine.sets() == before + 1; }));
  // Checked without waiting, because the old listeners are released before the observer hears of
  // the new set.
  EXPECT_FALSE(port_open(first));
  EXPECT_TRUE(cap.sink().has("reloading config"));
  EXPECT_EQ(engine.current().inbound_manager->listener_info().front().port, second);
}

TEST_F(RunEngineTest, ReloadsInARowLeaveOneSetOfListenersAndKeepTheirPorts) {
  // Both ports stay the same through the reloads, so each new set has to take over sockets that
  // the previous one was using.
  auto mixed = free_port(), socks = free_port();
  EngineThread engine(profile(mixed, socks), dir_);
  ASSERT_TRUE(eventually([&] { return port_open(mixed) && port_open(socks); }));
  for (int i = 0; i < 2; ++i) {
    int before = engine.sets();
    // The request is retried until the queue takes it. Waiting for exactly one more set afterwards
    // makes the second reload replace the set that the first one built.
    ASSERT_TRUE(eventually([&] { return send_reload(profile(mixed, socks)); }));
    ASSERT_TRUE(eventually([&] { return engine.sets() == before + 1; }));
    // Same ports: the new set bound them after the old one let go.
    ASSERT_TRUE(eventually([&] { return engine.current().inbound_manager->running_tasks() == 2; }));
    EXPECT_TRUE(port_open(mixed));
    EXPECT_TRUE(port_open(socks));
  }
  // Taken before the stop, because the engine's thread empties its own copy. The manager it shares
  // can then be asked whether any listener task is still running.
  auto current = engine.current();
  for (const auto& info : current.inbound_manager->listener_info()) EXPECT_TRUE(info.active) << info.name;
  ASSERT_TRUE(engine.stop());
  EXPECT_EQ(current.inbound_manager->running_tasks(), 0u);
}

TEST_F(RunEngineTest, ControlQueueReachesTheCurrentComponents) {
  log::ScopedCapture cap;
  auto port = free_port();
  EngineThread engine(profile(port), dir_);
  ASSERT_TRUE(eventually([&] { return engine.sets() == 1; }));
  // Sends under the control lock, as the registration may be changed by the engine's thread. The
  // result is false when no engine is registered or the queue does not take the command.
  auto send = [](control::EngineControlCommand command) {
    auto guard = lock_engine_control();
    return guard.control.sender && guard.control.sender->try_send(std::move(command));
  };
  // make() returns the two ends of a single reply: the first travels inside the command, and the
  // test waits on the second for at most five seconds. An unanswered command therefore fails the
  // comparison instead of hanging the test.
  auto [reply, answer] = runtime::OneShot<bool>::make();
  ASSERT_TRUE(send(control::SetRoutingMode{2, std::move(reply)}));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), true);
  // Command value 2 must leave the dispatcher in Direct mode; further down, value 0 must give
  // Global.
  EXPECT_EQ(engine.current().dispatcher->mode(), dispatcher::RunMode::Direct);
  EXPECT_TRUE(cap.sink().has("run mode switched to direct"));

  // After a reload the queue reaches the new dispatcher.
  auto other = free_port();
  ASSERT_TRUE(send_reload(profile(other)));
  // run_engine() points its live targets at the new set before it calls this test's observer, so
  // once sets() is 2 a command reaches the new dispatcher.
  ASSERT_TRUE(eventually([&] { return engine.sets() == 2; }));
  auto [reply2, answer2] = runtime::OneShot<bool>::make();
  ASSERT_TRUE(send(control::SetRoutingMode{0, std::move(reply2)}));
  EXPECT_EQ(answer2.wait_for(std::chrono::seconds(5)), true);
  // The value differs from the Direct set before the reload, so finding Global here shows that the
  // second command was carried out on the new set.
  EXPECT_EQ(engine.current().dispatcher->mode(), dispatcher::RunMode::Global);

  auto [snap, snap_answer] = runtime::OneShot<std::optional<proxy::GroupSnapshot>>::make();
  ASSERT_TRUE(send(control::GetGroupSnapshot{"no-such-group", std::move(snap)}));
  auto got = snap_answer.wait_for(std::chrono::seconds(5));
  // Two layers of optional are told apart here. The outer one is empty if no answer came in time;
  // the inner one must be empty because there is no such group.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(RunEngineTest, StoredSelectionSurvivesARestart) {
  auto port = free_port();
  {
    // This engine lives in a block of its own so that it is gone before the second one opens the
    // same runtime directory and port.
    EngineThread engine(profile(port), dir_);
    ASSERT_TRUE(eventually([&] { return engine.sets() == 1; }));
    // The host selects through the control queue; the cache records it.
    auto [reply, answer] = runtime::OneShot<Result<bool>>::make();
    {
      auto guard = lock_engine_control();
      ASSERT_TRUE(guard.control.sender->try_send(control::SelectMember{"GLOBAL", "REJECT", std::move(reply)}));
    }
    auto selected = answer.wait_for(std::chrono::seconds(5));
    // The three parts check that an answer came in time, that the command did not return an error,
    // and that its value is true.
    ASSERT_TRUE(selected && *selected && **selected);
    ASSERT_TRUE(engine.stop());  // orderly shutdown flushes the cache
  }
  EngineThread again(profile(port), dir_);
  ASSERT_TRUE(eventually([&] { return again.sets() == 1; }));
  // Looks at the stored value itself first, so that a failure can be placed: either the cache lost
  // the entry, or the group did not take it up from there.
  EXPECT_EQ(again.current().cache->get_selected("GLOBAL"), "REJECT");
  // The GLOBAL group took the stored member up again.
  auto [reply, answer] = runtime::OneShot<std::optional<proxy::GroupSnapshot>>::make();
  {
    auto guard = lock_engine_control();
    ASSERT_TRUE(guard.control.sender->try_send(control::GetGroupSnapshot{"GLOBAL", std::move(reply)}));
  }
  auto snapshot = answer.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->selected, "REJECT");
}

// The engine's DNS server against a real client.
std::string run_output(const std::string& command) {
  // Runs the command in a shell and collects its standard output until the pipe ends. Standard
  // error is included only where the command says 2>&1, and the exit status is not returned, so
  // callers that need it append "echo rc=$?". If the pipe cannot be opened the result is empty.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string dig(std::uint16_t port, const std::string& args) {
  // The output is limited to the comment lines, which carry the status and flags, and the answer
  // records. One try with a two second limit means an unanswered query ends soon and is not hidden
  // by a repeat.
  return run_output(fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=2 +noall +comments +answer {} 2>&1", port, args));
}

// The answer lines of dig's output ("name ttl class type data", tabs as spaces).
std::vector<std::string> answer_lines(const std::string& out) {
  // Reading word by word folds each run of blanks and tabs into one space, so lines can be
  // compared as whole strings. "a.test.", two tabs, "60", a tab, "IN" becomes "a.test. 60 IN".
  // Blank lines and dig's own lines, which begin with a semicolon, are left out.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    lines.push_back(joined);
  }
  return lines;
}

std::string dns_profile(std::uint16_t mixed, std::uint16_t dns) {
  // The {0} placeholder gives UDP and TCP the same port number. The test takes its answers from
  // the fake-ip range and starts nothing on the nameserver's port, so the answers do not depend on
  // an upstream server.
  return profile(mixed) + fmt::format(
                              "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                              "  nameserver: [\"udp://127.0.0.1:9\"]\n"
                              "  listen:\n    udp: 127.0.0.1:{0}\n    tcp: 127.0.0.1:{0}\n",
                              dns);
}

TEST_F(RunEngineTest, DnsServerAnswersDigWithFakeAddressesOverUdpAndTcp) {
  if (run_output("command -v dig").empty()) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  log::ScopedCapture cap(log::Level::Debug);
  auto mixed = free_port();
  auto port = free_port();
  EngineThread engine(dns_profile(mixed, port), dir_);
  const auto listening = fmt::format("TCP dns server listening on: 127.0.0.1:{}", port);
  // The TCP line is awaited and the UDP line is then looked for without waiting, which relies on
  // the UDP listener being logged first.
  ASSERT_TRUE(eventually([&] { return cap.sink().has(listening); }));
  EXPECT_TRUE(cap.sink().has(fmt::format("UDP dns server listening on: 127.0.0.1:{}", port)));

  // One A record inside the pool, TTL 60, no recursion-available flag.
  auto udp = dig(port, "www.skarn.test A");
  EXPECT_NE(udp.find("status: NOERROR"), std::string::npos) << udp;
  EXPECT_NE(udp.find("flags: qr rd;"), std::string::npos) << udp;
  auto lines = answer_lines(udp);
  ASSERT_EQ(lines.size(), 1u) << udp;
  const std::string prefix = "www.skarn.test. 60 IN A ";
  // Searching backwards from position 0 can only match at the start of the line, so this is a
  // prefix test. It also makes sure that the substr() below leaves nothing but the address.
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  auto address = asio::ip::make_address_v4(lines[0].substr(prefix.size()));
  EXPECT_EQ(address.to_uint() & 0xFFFF0000u, asio::ip::make_address_v4("198.18.0.0").to_uint());

  // The same name over TCP gets the same fake address; MX is answered with
  // an A record; AAAA without IPv6 gets an empty authoritative answer.
  auto tcp = answer_lines(dig(port, "+tcp www.skarn.test A"));
  ASSERT_EQ(tcp.size(), 1u);
  // The whole line is compared, so the two transports must agree on the lifetime as well as on the
  // address.
  EXPECT_EQ(tcp[0], lines[0]);
  auto mx = answer_lines(dig(port, "mail.skarn.test MX"));
  ASSERT_EQ(mx.size(), 1u);
  EXPECT_EQ(mx[0].rfind("mail.skarn.test. 60 IN A 198.18.", 0), 0u) << mx[0];
  auto aaaa = dig(port, "www.skarn.test AAAA");
  EXPECT_NE(aaaa.find("flags: qr aa rd;"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;

  // Requests the server refuses get no reply at all: the first reply on the
  // socket is the one to the ordinary query sent after them.
  asio::io_context ioc;
  // Binding to port 0 lets the system choose the client's port. All the requests below leave from
  // this one socket, so a reply to any of them would arrive here.
  asio::ip::udp::socket client(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  timeval limit{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), port);
  auto send = [&](dns::wire::Message m) {
    auto bytes = dns::wire::encode_message(m);
    ASSERT_TRUE(bytes);
    client.send_to(asio::buffer(*bytes), server);
  };
  auto name = *dns::wire::Name::from_text("www.skarn.test");
  auto update = dns::wire::Message::query(name, dns::wire::RecordType::A);
  // Ids 1 to 3 mark the requests that must stay unanswered: one with an update opcode, one flagged
  // as a response and one without a question. A reply to any of them would carry its id and show
  // up below where 4 or 5 is expected.
  update.header.id = 1;
  update.header.opcode = std::uint8_t(dns::wire::Opcode::Update);
  auto response = dns::wire::Message::query(name, dns::wire::RecordType::A);
  response.header.id = 2;
  response.header.response = true;
  dns::wire::Message empty;
  empty.header.id = 3;
  for (auto* m : {&update, &response, &empty}) send(*m);
  // Two ordinary queries are sent, one after the other, so a stray reply that arrives later than
  // the first answer is still noticed at the second.
  for (std::uint16_t id : {4, 5}) {
    auto ordinary = dns::wire::Message::query(name, dns::wire::RecordType::A);
    ordinary.header.id = id;
    send(ordinary);
    std::array<std::uint8_t, 1500> buffer{};
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    auto n = client.receive_from(asio::buffer(buffer), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto reply = dns::wire::decode_message(std::span<const std::uint8_t>(buffer.data(), n));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.id, id);
  }
  // Silence alone could also mean a lost packet; these lines show that each request arrived and
  // why it was turned away.
  EXPECT_TRUE(cap.sink().has("dns request error: invalid OP code: UPDATE"));
  EXPECT_TRUE(cap.sink().has("dns request error: invalid OP code: invalid message type: Response"));
  EXPECT_TRUE(cap.sink().has("dns request error: query failed: no query"));

  ASSERT_TRUE(engine.stop());
  EXPECT_TRUE(cap.sink().has("Shutting down DNS server"));
  EXPECT_TRUE(cap.sink().has("dns listener is closed"));
  EXPECT_FALSE(port_open(port));
}

// A nameserver that answers every query, only late, behind the engine's DNS
// listener: a client asking a new name every 150 ms and waiting 6 s for
// each gets every answer.
TEST_F(RunEngineTest, TheDnsListenerAnswersEveryNameASlowNameserverAnswers) {
  using Clock = std::chrono::steady_clock;
  // Twenty names at 150 ms each take 3 seconds to ask. With a delay of 2500 ms, about 2500 / 150,
  // or 16, queries are waiting for the nameserver at the same time.
  constexpr int kNames = 20;
  for (int delay_ms : {1300, 2500}) {
    SCOPED_TRACE(delay_ms);
    asio::io_context upstream_loop;
    auto upstream = dns::testing::UdpResponder::start(upstream_loop.get_executor());
    // Set before the upstream's thread starts, so the loop does not read the value while it is
    // being written.
    upstream->delay_ms = delay_ms;
    std::thread upstream_thread([&] { upstream_loop.run(); });
    auto mixed = free_port();
    auto port = free_port();
    log::ScopedCapture cap;
    {
      EngineThread engine(fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n"
                                      "dns:\n  enable: true\n  enhanced-mode: normal\n"
                                      "  nameserver: [\"udp://127.0.0.1:{}\"]\n  listen:\n    udp: 127.0.0.1:{}\n",
                                      mixed, upstream->port(), port),
                          dir_);
      ASSERT_TRUE(eventually([&] { return cap.sink().has(fmt::format("UDP dns server listening on: 127.0.0.1:{}", port)); }));
      // One socket per name, as a stub resolver asks.
      std::vector<int> sockets;
      std::vector<Clock::time_point> asked;
      const sockaddr_in server{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
      for (int i = 0; i < kNames; ++i) {
        auto query = dns::wire::Message::query(*dns::wire::Name::from_text(fmt::format("n{}.slow.skarn.test", i)),
                                               dns::wire::RecordType::A);
        // The ids run from 100 to 119, so the check below can tell that a reply belongs to the
        // name asked on that socket.
        query.header.id = std::uint16_t(100 + i);
        auto bytes = dns::wire::encode_message(query);
        ASSERT_TRUE(bytes);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        sockets.push_back(fd);
        asked.push_back(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the client's pace, not a wait for a state
      }
      int answered = 0;
      for (int i = 0; i < kNames; ++i) {
        // The six seconds count from the moment this name was asked, not from now. The first name
        // was asked about 3 seconds before this loop begins, so about 3 seconds remain for it.
        // When nothing is left the socket is not read and the name counts as unanswered.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(asked[i] + std::chrono::seconds(6) - Clock::now());
        pollfd p{sockets[i], POLLIN, 0};
        std::array<std::uint8_t, 1500> buffer{};
        if (left.count() > 0 && ::poll(&p, 1, int(left.count())) > 0) {
          const auto n = ::recv(sockets[i], buffer.data(), buffer.size(), 0);
          // An empty or failed receive is turned into an error result, so the condition below
          // handles a missing reply and an undecodable one alike.
          auto reply = n > 0 ? dns::wire::decode_message(std::span<const std::uint8_t>(buffer.data(), std::size_t(n)))
                             : Result<dns::wire::Message>(SkarnError::other("no reply"));
          if (reply && reply->header.id == 100 + i && reply->answers.size() == 1) ++answered;
        }
        ::close(sockets[i]);
      }
      RecordProperty(fmt::format("answered_at_{}_ms", delay_ms), answered);
      EXPECT_EQ(answered, kNames);
      ASSERT_TRUE(engine.stop());
    }
    // The engine's block has ended by now, so the nameserver kept answering for as long as the
    // engine could ask it.
    upstream_loop.stop();
    upstream_thread.join();
  }
}

TEST_F(RunEngineTest, ADnsPortAlreadyTakenIsLoggedAndSkipped) {
  log::ScopedCapture cap;
  asio::io_context ioc;
  // Port 0 makes the system pick a free port, and the open socket holds it for the whole test, so
  // the engine's own bind to it must fail.
  asio::ip::udp::socket taken(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();
  auto mixed = free_port();
  EngineThread engine(profile(mixed) + fmt::format("dns:\n  enable: true\n  nameserver: [\"udp://127.0.0.1:9\"]\n"
                                                   "  listen: 127.0.0.1:{}\n",
                                                   port),
                      dir_);
  // The taken address was the only one configured, so after the failed bind no DNS listener is
  // left to run, and the engine says so and carries on.
  ASSERT_TRUE(eventually([&] { return cap.sink().has("dns listener: no listen addresses configured, skipping"); }));
  EXPECT_TRUE(cap.sink().contains(fmt::format("failed to listen UDP DNS server on 127.0.0.1:{}: ", port)));
  // A successful result here shows that the failed DNS bind did not turn into a failed run.
  ASSERT_TRUE(engine.stop());
}

TEST_F(RunEngineTest, DnsOverTlsPresentsTheConfiguredChainOrASelfSignedOne) {
  if (run_output("command -v kdig").empty()) GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
  auto cert = tls::testing::make_cert("dns.skarn.test", nullptr, -3600, 3600, false);
  fs::create_directories(dir_ / "tls");
  auto write = [&](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // The PEM pair is configured by paths relative to the runtime directory and the DER pair by
  // absolute ones, so the cases below cover both encodings and both kinds of path.
  write(dir_ / "tls" / "cert.pem", cert.cert_pem);
  write(dir_ / "tls" / "key.pem", cert.key_pem);
  write(dir_ / "cert.der", std::string(cert.der.begin(), cert.der.end()));
  {
    // The PKCS#8 DER form of the key: the body of its PEM block.
    auto sections = tls::pem_sections(cert.key_pem);
    // The key's text must hold exactly one PEM block, since only the first section is written out.
    ASSERT_EQ(sections.size(), 1u);
    write(dir_ / "key.der", std::string(sections[0].der->begin(), sections[0].der->end()));
  }
  struct Case {
    std::string files;   // the dot entry's ca-cert / ca-key keys
    std::string verify;  // kdig's options checking the chain
  };
  // The DER case is still verified against the PEM file: both hold the same certificate, and only
  // the copy given to the engine differs in form.
  const std::vector<Case> cases = {
      {"", ""},
      {"      ca-cert: tls/cert.pem\n      ca-key: tls/key.pem\n",
       fmt::format("+tls-ca={} +tls-hostname=dns.skarn.test", (dir_ / "tls" / "cert.pem").string())},
      {fmt::format("      ca-cert: {}\n      ca-key: {}\n", (dir_ / "cert.der").string(), (dir_ / "key.der").string()),
       fmt::format("+tls-ca={} +tls-hostname=dns.skarn.test", (dir_ / "tls" / "cert.pem").string())},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap(log::Level::Debug);
    auto mixed = free_port();
    auto port = free_port();
    EngineThread engine(profile(mixed) + fmt::format("dns:\n  enable: true\n  enhanced-mode: fake-ip\n"
                                                     "  fake-ip-range: 198.18.0.1/16\n"
                                                     "  nameserver: [\"udp://127.0.0.1:9\"]\n"
                                                     "  listen:\n    dot:\n      addr: 127.0.0.1:{}\n{}",
                                                     port, c.files),
                        dir_);
    const auto listening = fmt::format("DoT dns server listening on: 127.0.0.1:{}", port);
    ASSERT_TRUE(eventually([&] { return cap.sink().has(listening); })) << c.files;
    // The line must be there when a case configures files and absent when it does not, so a
    // listener that quietly ignored its files would be noticed.
    EXPECT_EQ(cap.sink().contains("using custom key and cert for DoT"), !c.files.empty());
    // run_output() does not return an exit status, so the shell prints it as the last line. A
    // failed handshake or a rejected chain then shows up as a code other than 0 in the checked
    // text.
    auto out = run_output(fmt::format("kdig @127.0.0.1 -p {} +tls {} +time=2 +retry=0 "
                                      "www.skarn.test A 2>&1; echo rc=$?",
                                      port, c.verify));
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_NE(out.find("198.18."), std::string::npos) << out;
    ASSERT_TRUE(engine.stop());
  }
}


TEST_F(RunEngineTest, DnsOverHttpsAnswersGetAndPostOnItsPathWithTheConfiguredChain) {
  if (run_output("command -v kdig").empty()) GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
  if (run_output("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  auto cert = tls::testing::make_cert("dns.skarn.test", nullptr, -3600, 3600, false);
  fs::create_directories(dir_ / "tls");
  std::ofstream(dir_ / "tls" / "cert.pem", std::ios::binary) << cert.cert_pem;
  std::ofstream(dir_ / "tls" / "key.pem", std::ios::binary) << cert.key_pem;
  const std::string ca = (dir_ / "tls" / "cert.pem").string();
  struct Case {
    std::string entry;  // the doh entry's keys after addr
    std::string kdig;   // kdig's options checking the chain
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"      ca-cert: tls/cert.pem\n      ca-key: tls/key.pem\n      hostname: dns.skarn.test\n",
       fmt::format("+tls-ca={} +tls-hostname=dns.skarn.test", ca)},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap(log::Level::Debug);
    auto mixed = free_port();
    auto port = free_port();
    EngineThread engine(profile(mixed) + fmt::format("dns:\n  enable: true\n  enhanced-mode: fake-ip\n"
                                                     "  fake-ip-range: 198.18.0.1/16\n"
                                                     "  nameserver: [\"udp://127.0.0.1:9\"]\n"
                                                     "  listen:\n    doh:\n      addr: 127.0.0.1:{}\n{}",
                                                     port, c.entry),
                        dir_);
    ASSERT_TRUE(eventually([&] { return cap.sink().has(fmt::format("DoH server listening on: 127.0.0.1:{}", port)); }))
        << c.entry;
    EXPECT_EQ(cap.sink().contains("using custom key and cert for DoH"), !c.entry.empty());
    // POST (kdig's default) and GET get the same fake address.
    std::vector<std::string> answers;
    // Both methods are asked of the same running engine, since a fake address can only be compared
    // within the run that handed it out.
    for (std::string method : {"", "+https-get"}) {
      auto out = run_output(fmt::format("kdig @127.0.0.1 -p {} +https {} {} +time=2 +retry=0 "
                                        "www.skarn.test A 2>&1; echo rc=$?",
                                        port, method, c.kdig));
      EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
      auto at = out.find("198.18.");
      ASSERT_NE(at, std::string::npos) << out;
      // Cuts the address out of kdig's text, from its first digits up to the next blank, tab or
      // newline, so that the two methods' answers can be compared directly.
      answers.push_back(out.substr(at, out.find_first_of(" \t\n", at) - at));
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_TRUE(cap.sink().contains("got dns request [DoH]"));
    ASSERT_TRUE(engine.stop());
  }
}

// The HTTP side of the DoH listener: only "/dns-query" answers DNS, the
// configured hostname must be the request's authority, and a request that
// is not a DNS message gets the matching status.
TEST_F(RunEngineTest, DnsOverHttpsRefusesOtherPathsHostsAndBodiesWithTheirStatus) {
  if (run_output("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  log::ScopedCapture cap;
  auto mixed = free_port();
  auto port = free_port();
  EngineThread engine(profile(mixed) + fmt::format("dns:\n  enable: true\n  enhanced-mode: fake-ip\n"
                                                   "  fake-ip-range: 198.18.0.1/16\n"
                                                   "  nameserver: [\"udp://127.0.0.1:9\"]\n"
                                                   "  listen:\n    doh:\n      addr: 127.0.0.1:{}\n"
                                                   "      hostname: dns.skarn.test\n",
                                                   port),
                      dir_);
  ASSERT_TRUE(eventually([&] { return cap.sink().has(fmt::format("DoH server listening on: 127.0.0.1:{}", port)); }));
  // "www.skarn.test A", id 0, in unpadded base64url.
  auto query = dns::wire::Message::query(*dns::wire::Name::from_text("www.skarn.test"), dns::wire::RecordType::A);
  query.header.id = 0;
  auto bytes = dns::wire::encode_message(query);
  ASSERT_TRUE(bytes);
  // The same encoded message serves as the GET parameter here and, in raw form, as the POST body
  // written to "query.bin", so a difference in status comes from the request's form and not from
  // its question.
  const auto param = encoding::encode_base64(*bytes, encoding::Base64Alphabet::UrlSafeNoPad);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "query.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                             std::streamsize(bytes->size()));
  const std::string body = (dir_ / "query.bin").string();
  struct Case {
    std::string host;  // the URL's host, resolved to the listener
    std::string request;
    std::string status;
  };
  // The expected text is what curl prints: the status code, a blank, then the content type. A
  // refusal is expected to have no content type, so its text ends with the blank, as in "404 ".
  // The case with "ct" in front shows that a parameter without a value does not hide the dns one.
  const std::vector<Case> cases = {
      {"dns.skarn.test", "/dns-query?dns=" + param, "200 application/dns-message"},
      {"dns.skarn.test", "/dns-query?ct&dns=" + param, "200 application/dns-message"},
      {"dns.skarn.test", "-X POST -H 'content-type: application/dns-message' --data-binary @" + body + " /dns-query",
       "200 application/dns-message"},
      {"dns.skarn.test", "/resolve?dns=" + param, "404 "},
      {"other.skarn.test", "/dns-query?dns=" + param, "421 "},
      {"dns.skarn.test", "/dns-query", "400 "},
      {"dns.skarn.test", "/dns-query?dns=not*base64", "400 "},
      {"dns.skarn.test", "/dns-query?dns=AAAA", "400 "},
      {"dns.skarn.test", "-X POST -H 'content-type: text/plain' --data-binary @" + body + " /dns-query", "415 "},
      {"dns.skarn.test", "-X PUT --data-binary @" + body + " /dns-query", "405 "},
  };
  for (const auto& c : cases) {
    // The path goes last so that curl's options stay in front of the URL.
    auto split = c.request.rfind(' ');
    // Splits at the last blank. "-X PUT --data-binary @q /dns-query" gives the options "-X PUT
    // --data-binary @q" and the path "/dns-query", while a request without a blank is all path.
    // This needs paths that contain no blank themselves.
    auto options = split == std::string::npos ? std::string() : c.request.substr(0, split);
    auto path = split == std::string::npos ? c.request : c.request.substr(split + 1);
    // --resolve sends the case's host name to the loopback address, so the server sees that name
    // as the authority while no real lookup takes place. -k is needed because this profile
    // configures no certificate that curl could check. The doubled braces reach curl as single
    // ones.
    auto out = run_output(fmt::format("curl -sk --http2 --max-time 5 --resolve {0}:{1}:127.0.0.1 -o /dev/null "
                                      "-w '%{{http_code}} %{{content_type}}' {2} 'https://{0}:{1}{3}' 2>&1",
                                      c.host, port, options, path));
    EXPECT_EQ(out, c.status) << c.host << " " << c.request;
  }
  ASSERT_TRUE(engine.stop());
}

}  // namespace
}  // namespace skarn::app::engine

namespace skarn::app::engine {
namespace {

// Arguments rather than lambda captures: they live in the coroutine frame.
asio::awaitable<void> exchange_into(std::shared_ptr<dns::DnsClient> client, dns::wire::Message query,
                                    std::optional<Result<dns::wire::Message>>& slot) {
  // The slot is a reference into the caller's storage, which must neither move nor go away before
  // the exchange has finished.
  slot = co_await client->exchange(std::move(query));
}

// Our DoH3 upstream client against the engine's DoH3 listener: the query
// is answered from the fake-IP pool, the certificate is checked unless
// skip-verify, and an HTTP error status comes back as an error.
TEST_F(RunEngineTest, DnsOverHttp3AnswersOurClientAndChecksItsCertificate) {
  auto cert = tls::testing::make_cert("dns.skarn.test", nullptr, -3600, 3600, false);
  fs::create_directories(dir_ / "tls");
  std::ofstream(dir_ / "tls" / "cert.pem", std::ios::binary) << cert.cert_pem;
  std::ofstream(dir_ / "tls" / "key.pem", std::ios::binary) << cert.key_pem;
  log::ScopedCapture cap(log::Level::Debug);
  auto mixed = free_port();
  auto port = free_port();
  EngineThread engine(profile(mixed) + fmt::format("dns:\n  enable: true\n  enhanced-mode: fake-ip\n"
                                                   "  fake-ip-range: 198.18.0.1/16\n"
                                                   "  nameserver: [\"udp://127.0.0.1:9\"]\n"
                                                   "  listen:\n    doh3:\n      addr: 127.0.0.1:{}\n"
                                                   "      ca-cert: tls/cert.pem\n      ca-key: tls/key.pem\n"
                                                   "      hostname: dns.skarn.test\n",
                                                   port),
                      dir_);
  ASSERT_TRUE(eventually([&] { return cap.sink().has(fmt::format("DoH3 dns server listening on: 127.0.0.1:{}", port)); }));
  EXPECT_TRUE(cap.sink().contains("using custom key and cert for DoH3"));

  // trust adds the test's certificate to the accepted roots, and skip turns the check off. The
  // pairs used below are (true, false), which must connect, (false, false), which must be refused,
  // and (false, true), which must connect unchecked.
  auto tls_config = [&](bool trust, bool skip) {
    auto material = tls::load_tls_material("doh3", skip, std::nullopt,
                                           trust ? std::optional<std::string>(cert.cert_pem) : std::nullopt,
                                           std::nullopt);
    return tls::load_client_certificate(tls::load_ca_roots(material), std::nullopt, std::nullopt).value();
  };
  // The name is used both as the HTTP host and as the TLS server name, while the address is fixed
  // to the engine's listener. A client for another name therefore reaches the same server and
  // differs only in what it asks for.
  auto client = [&](std::string name, std::shared_ptr<const tls::TlsClientConfig> config) {
    dns::DnsClientOptions o;
    o.net = dns::NetKind::DoH3;
    o.server = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
    o.host = name;
    o.server_name = name;
    o.proxy = proxy::direct::DirectHandler::create();
    o.tls = std::move(config);
    return dns::DnsClient::create(std::move(o));
  };
  asio::io_context ioc;
  auto ask = [&](const std::shared_ptr<dns::DnsClient>& c) {
    auto q = dns::wire::Message::query(*dns::wire::Name::from_text("www.skarn.test"), dns::wire::RecordType::A);
    return runtime::sync_wait(ioc, c->exchange(std::move(q)));
  };

  auto trusted = client("dns.skarn.test", tls_config(true, false));
  EXPECT_EQ(trusted->id(), fmt::format("DoH3#dns.skarn.test:{}", port));
  std::vector<asio::ip::address> seen;
  for (int i = 0; i < 2; ++i) {  // the second query reuses the connection
    auto answer = ask(trusted);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    auto addresses = answer->answer_addresses();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].to_v4().to_uint() & 0xFFFF0000u, asio::ip::make_address_v4("198.18.0.0").to_uint());
    seen.push_back(addresses[0]);
  }
  // The fake address belongs to the name, so asking twice must give the same one; it is also the
  // value that the later clients' answers are compared with.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(cap.sink().contains("got dns request [DoH3]"));
  // Many names at once on the one connection, each with its own answer.
  {
    constexpr int kNames = 40;
    // Sized once and not changed while the exchanges run, because each coroutine holds a reference
    // to its element.
    std::vector<std::optional<Result<dns::wire::Message>>> answers(kNames);
    for (int i = 0; i < kNames; ++i) {
      auto q = dns::wire::Message::query(*dns::wire::Name::from_text(fmt::format("n{}.skarn.test", i)),
                                         dns::wire::RecordType::A);
      asio::co_spawn(ioc, exchange_into(trusted, std::move(q), answers[i]), asio::detached);
    }
    // Until every answer is in: the connection's own tasks (its driver,
    // its receiver) keep the loop busy for as long as it stays open.
    auto all_answered = [&] {
      return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
    };
    // A loop that has run out of work or was stopped does not run handlers again until it is
    // restarted, and the waits above used this same one.
    ioc.restart();
    while (!all_answered() && ioc.run_one() != 0) {
    }
    std::set<asio::ip::address> distinct;
    for (int i = 0; i < kNames; ++i) {
      ASSERT_TRUE(answers[i] && answers[i]->ok()) << i << ": " << (answers[i] ? answers[i]->error().display() : "");
      auto addresses = (*answers[i])->answer_addresses();
      ASSERT_EQ(addresses.size(), 1u);
      distinct.insert(addresses[0]);
    }
    // Each name gets a fake address of its own, so 40 names must give 40 addresses; one answer
    // delivered to two of the waiting queries would leave fewer.
    EXPECT_EQ(distinct.size(), std::size_t(kNames));
  }

  // Without the CA the self-made certificate is refused, unless skip-verify.
  auto untrusted = ask(client("dns.skarn.test", tls_config(false, false)));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos) << untrusted.error().display();
  auto skipped = ask(client("dns.skarn.test", tls_config(false, true)));
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  // Another client asking for the same name gets the same fake address, so the answer came from
  // the same pool and only the certificate check was different.
  EXPECT_EQ(skipped->answer_addresses(), std::vector{seen[0]});

  // A packaged HTTP/3 client as a black-box peer: GET with the message in
  // the "dns" parameter on the path, and another path refused.
  if (run_output("command -v gtlsclient").empty()) {
    std::cerr << "gtlsclient (ngtcp2-client) is not installed: the packaged peer is left out\n";
  } else {
    auto q = dns::wire::Message::query(*dns::wire::Name::from_text("www.skarn.test"), dns::wire::RecordType::A);
    q.header.id = 0;
    auto bytes = dns::wire::encode_message(q);
    ASSERT_TRUE(bytes);
    const auto param = encoding::encode_base64(*bytes, encoding::Base64Alphabet::UrlSafeNoPad);
    for (std::string path : {"/dns-query", "/resolve"}) {
      // The path begins with a slash, so this gives "got/dns-query" and "got/resolve", and the two
      // downloads cannot mix.
      const fs::path got = dir_ / ("got" + path);
      fs::create_directories(got);
      // The outer limit of ten seconds ends a client whose streams do not close. The body goes to
      // a file in the download directory, and the status and headers are read from the printed
      // text.
      auto out = run_output(fmt::format("timeout 10 gtlsclient --exit-on-all-streams-close --no-quic-dump "
                                        "--no-http-dump --download={} --sni=dns.skarn.test 127.0.0.1 {} "
                                        "'https://dns.skarn.test:{}{}?dns={}' 2>&1",
                                        got.string(), port, port, path, param));
      if (path == "/resolve") {
        EXPECT_NE(out.find("[:status: 404]"), std::string::npos) << out;
        continue;
      }
      EXPECT_NE(out.find("[:status: 200]"), std::string::npos) << out;
      EXPECT_NE(out.find("[content-type: application/dns-message]"), std::string::npos) << out;
      std::vector<std::uint8_t> body;
      // The client chooses the file's name, so the body is found by going through the directory,
      // which was made for this one request.
      for (const auto& file : fs::directory_iterator(got)) {
        std::ifstream in(file.path(), std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
      }
      auto answer = dns::wire::decode_message(body);
      ASSERT_TRUE(answer) << out;
      EXPECT_EQ(answer->answer_addresses(), std::vector{seen[0]});
    }
  }

  // Another authority than the configured hostname gets 421.
  auto misdirected = ask(client("other.skarn.test", tls_config(false, true)));
  // This client skips the certificate check on purpose. Otherwise the connection would be refused
  // for the wrong name, and the HTTP status would not be reached.
  ASSERT_FALSE(misdirected.ok());
  EXPECT_EQ(misdirected.error().display(), "dns error: DoH3 server answered HTTP status 421");

  ASSERT_TRUE(engine.stop());
  EXPECT_TRUE(cap.sink().has("dns listener is closed"));
  // The listener's socket is released.
  asio::ip::udp::socket again(ioc);
  boost::system::error_code ec;
  again.open(asio::ip::udp::v4(), ec);
  // Binding the same UDP port succeeds only if the engine has closed its socket, which a log line
  // alone would not prove.
  again.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace skarn::app::engine
