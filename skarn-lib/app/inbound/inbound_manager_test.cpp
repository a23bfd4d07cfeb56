/*
 * Runs an InboundManager on a loop thread and checks it from outside, by probing ports, reading
 * captured log lines and asking for its table. Handlers come from injected builders, so starting,
 * failing, restarting and stopping are tested apart from build_inbound. Most tests start the
 * listeners, poll until the effect shows, and then call stop_and_wait while the loop still runs.
 * The last test stands apart and checks only how peer addresses are normalized.
 */
#include "skarn-lib/app/inbound/inbound_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "skarn-lib/app/engine/testing_listener.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/session/socks_addr.h"
#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::app::inbound {
namespace {

namespace asio = boost::asio;
using app::testing::accepting_builder;
using app::testing::free_port;
using app::testing::port_open;

config::InboundOpts listener(std::string name, std::uint16_t port, bool allow_lan = false) {
  config::InboundOpts o;
  o.common.name = std::move(name);
  o.common.listen = config::BindAddress{config::BindAddress::Family::V4, {127, 0, 0, 1}};
  o.common.port = port;
  o.common.allow_lan = allow_lan;
  // Gives the entry the type name "mixed" that the first test reads back. The builders written in
  // this file do not look at the kind.
  o.kind = config::inbound::Mixed{true};
  return o;
}

// Runs the loop on a thread of its own so the test can probe the ports.
struct Loop {
  asio::io_context ioc;
  // Keeps run() from returning while no listener has been spawned yet.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Declared last because the thread starts in this initializer and uses the loop at once, so the
  // members above must already exist.
  std::thread thread{[this] { ioc.run(); }};
  ~Loop() {
    work.reset();
    // Ends run() even if handlers are still pending. The join has to follow before the members go,
    // as destroying a joinable std::thread terminates the process.
    ioc.stop();
    thread.join();
  }
  // For the test thread only: it blocks until the loop has run the coroutine, so a call from the
  // loop's own thread would wait for itself. The references captured below stay valid because this
  // frame does not return before done is set.
  void stop_and_wait(const InboundManagerPtr& m) {
    std::promise<void> done;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      m->stop();
      co_await m->wait_stopped();
      done.set_value();
    }, asio::detached);
    done.get_future().wait();
  }
};

TEST(InboundManager, StartsEveryListenerAndStopReleasesThePorts) {
  log::ScopedCapture cap;
  auto p1 = free_port(), p2 = free_port();
  auto m = InboundManager::create({listener("a", p1, true), listener("b", p2)}, accepting_builder(),
                                  runtime::CancellationToken());
  Loop loop;
  m->start_listeners(loop.ioc.get_executor());
  // The tasks run on the other thread, so the binds are polled for and not expected as soon as
  // start_listeners returns.
  ASSERT_TRUE(app::testing::eventually([&] { return port_open(p1) && port_open(p2); }));
  EXPECT_TRUE(cap.sink().has(fmt::format("a TCP listening at: 127.0.0.1:{}", p1)));
  // True because the first entry, "a", allows it; the false of "b" is not looked at.
  EXPECT_TRUE(m->get_allow_lan());
  auto info = m->listener_info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], (InboundEndpoint{"a", "mixed", p1, true}));

  loop.stop_and_wait(m);
  EXPECT_EQ(m->running_tasks(), 0u);
  EXPECT_FALSE(port_open(p1));
  EXPECT_FALSE(port_open(p2));
  EXPECT_TRUE(cap.sink().has("Inbound handler a is closed"));
  EXPECT_TRUE(cap.sink().has("Inbound handler b is closed"));
  EXPECT_FALSE(m->listener_info()[0].active);
}

// A QUIC server runs on its TCP side but binds UDP: its line says so.
TEST(InboundManager, TheListeningLineNamesTheTransportBound) {
  struct QuicLike final : app::testing::AcceptOnlyInbound {
    using AcceptOnlyInbound::AcceptOnlyInbound;
    // Only this answer differs from the base acceptor, so the port can still be probed while the
    // log line has to say UDP.
    bool tcp_side_binds_udp() const override { return true; }
  };
  log::ScopedCapture cap;
  auto port = free_port();
  InboundBuilder builder = [port](const config::InboundOpts&) -> Result<proxy::inbound::InboundHandlerPtr> {
    return proxy::inbound::InboundHandlerPtr(std::make_shared<QuicLike>(asio::ip::address_v4::loopback(), port));
  };
  auto m = InboundManager::create({listener("hy-in", port)}, builder, runtime::CancellationToken());
  Loop loop;
  m->start_listeners(loop.ioc.get_executor());
  ASSERT_TRUE(app::testing::eventually([&] { return port_open(port); }));
  EXPECT_TRUE(cap.sink().has(fmt::format("hy-in UDP listening at: 127.0.0.1:{}", port)));
  EXPECT_FALSE(cap.sink().contains("hy-in TCP listening at"));
  loop.stop_and_wait(m);
}

TEST(InboundManager, FailedBindIsLoggedTheOthersServe) {
  log::ScopedCapture cap;
  asio::io_context holder;
  // Port 0 lets the system pick a free port, and the open acceptor keeps it taken, so the
  // manager's bind to it has to fail.
  asio::ip::tcp::acceptor taken(holder, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto busy = taken.local_endpoint().port();
  auto good = free_port();
  auto m = InboundManager::create({listener("busy", busy), listener("good", good)}, accepting_builder(),
                                  runtime::CancellationToken());
  Loop loop;
  m->start_listeners(loop.ioc.get_executor());
  // The exit line is written after the loop has logged and recorded its failure, so both can be
  // checked once it is there.
  ASSERT_TRUE(app::testing::eventually([&] { return cap.sink().has("Inbound handler busy has exited"); }));
  EXPECT_TRUE(cap.sink().contains("handler busy tcp listen failed: "));
  EXPECT_TRUE(port_open(good));
  auto info = m->listener_info();
  EXPECT_FALSE(info[0].active);
  EXPECT_TRUE(info[1].active);
  // The host learns which one is down and why, to tell its user.
  auto failed = m->failed_listeners();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "busy");
  EXPECT_EQ(failed[0].port, busy);
  EXPECT_EQ(failed[0].error_number, EADDRINUSE);
  EXPECT_FALSE(failed[0].reason.empty());
  // Once the port is free again, a restart brings the listener up and the
  // record goes.
  taken.close();
  // Atomic, as the loop's thread writes it and the test's thread reads it.
  std::atomic<bool> restarted = false;
  asio::co_spawn(loop.ioc, [&]() -> asio::awaitable<void> {
    co_await m->restart_listeners(loop.ioc.get_executor());
    restarted = true;
  }, asio::detached);
  // The flag alone is not enough: restart_listeners completes once the new tasks are spawned,
  // which may be before the port is bound.
  ASSERT_TRUE(app::testing::eventually([&] { return restarted && port_open(busy); }));
  EXPECT_TRUE(m->failed_listeners().empty());
  loop.stop_and_wait(m);
}

// The engine starts its listeners from its own loop, where a bind that
// fails at once reports before start_listeners returns: recording it must
// not wait on the table start_listeners holds.
TEST(InboundManager, ABindFailingInsideTheStartOnTheLoopIsRecorded) {
  asio::io_context holder;
  asio::ip::tcp::acceptor taken(holder, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto busy = taken.local_endpoint().port();
  auto m = InboundManager::create({listener("busy", busy)}, accepting_builder(), runtime::CancellationToken());
  Loop loop;
  std::promise<void> started;
  // Posting makes start_listeners run on the loop's thread, where co_spawn can enter the task at
  // once, inside the call and under the table's lock.
  asio::post(loop.ioc, [&] {
    m->start_listeners(loop.ioc.get_executor());
    started.set_value();
  });
  // A deadlock between the start and the failure record would show here as a timeout after 20
  // seconds.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(app::testing::eventually([&] { return m->failed_listeners().size() == 1; }));
  EXPECT_EQ(m->failed_listeners()[0].error_number, EADDRINUSE);
  loop.stop_and_wait(m);
}

TEST(InboundManager, UnbuildableAndSidelessEntriesStayDown) {
  log::ScopedCapture cap;
  InboundBuilder builder = [](const config::InboundOpts& o) -> Result<proxy::inbound::InboundHandlerPtr> {
    if (o.common.name == "none") return SkarnError::other("no inbound for none");
    // Neither TCP nor UDP.
    return proxy::inbound::InboundHandlerPtr(
        std::make_shared<app::testing::AcceptOnlyInbound>(asio::ip::address_v4::loopback(), 2, false));
  };
  auto m = InboundManager::create({listener("none", 1), listener("sideless", 2)}, builder,
                                  runtime::CancellationToken());
  Loop loop;
  m->start_listeners(loop.ioc.get_executor());
  // Both entries are turned away on this thread inside start_listeners, one by the builder's error
  // and one for having no side, so nothing has to be polled.
  EXPECT_TRUE(cap.sink().has("no listener for sideless"));
  EXPECT_EQ(m->running_tasks(), 0u);
  EXPECT_FALSE(m->listener_info()[0].active);
}

TEST(InboundManager, NoListenersAnswersAllowLanFalse) {
  auto m = InboundManager::create({}, accepting_builder(), runtime::CancellationToken());
  asio::io_context ioc;
  // With an empty table this spawns nothing, so the running count stays zero and the wait below
  // completes at once.
  m->start_listeners(ioc.get_executor());
  EXPECT_FALSE(m->get_allow_lan());
  runtime::sync_wait(ioc, m->wait_stopped());  // nothing to wait for
}

TEST(InboundManager, CanonicalizesMappedPeers) {
  auto mapped = asio::ip::make_address("::ffff:10.1.2.3");
  auto out = session::SocketAddr(asio::ip::tcp::endpoint(mapped, 99)).canonical().tcp();
  EXPECT_EQ(out.address(), asio::ip::make_address("10.1.2.3"));
  EXPECT_EQ(out.port(), 99);
  // A genuine IPv6 address must pass unchanged, including the scope id 1 after the percent sign,
  // which a link-local address needs to name its interface.
  auto v6 = asio::ip::udp::endpoint(asio::ip::make_address("fe80::1%1"), 5);
  EXPECT_EQ(session::SocketAddr(v6).canonical().udp(), v6);
}

}  // namespace
}  // namespace skarn::app::inbound
