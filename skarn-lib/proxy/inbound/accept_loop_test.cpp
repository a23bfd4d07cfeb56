/*
 * Runs the accept loop on real loopback sockets and checks whom it admits, where it hands
 * connections on, and how it ends or outlasts errors. Where the loop runs on an engine thread, the
 * test first waits until the port answers and then acts as the client, while the callback records
 * what arrives. That wait opens a connection of its own, which the loop accepts too, so counts are
 * lower bounds or are compared with an earlier value. The held-address and bind tests instead
 * drive an io_context by hand on the test's own thread.
 */
#include "skarn-lib/proxy/inbound/accept_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/resource.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>

#include "skarn-lib/proxy/inbound/listener_handover.h"
#include "skarn-lib/proxy/inbound/socket_options.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/utils/sanitizers.h"

namespace skarn::proxy::inbound {
namespace {

namespace ip = boost::asio::ip;

TEST(AcceptLoop, LanRuleAndCanonicalAddresses) {
  const auto lo = ip::make_address("127.0.0.1");
  EXPECT_TRUE(lan_rule_admits(false, lo, lo));
  EXPECT_TRUE(lan_rule_admits(false, ip::make_address("::ffff:127.0.0.1"), lo));
  // Sharing a network prefix is not enough: with allow-LAN off the two IPs must be equal.
  EXPECT_FALSE(lan_rule_admits(false, ip::make_address("192.168.1.5"), ip::make_address("192.168.1.2")));
  EXPECT_TRUE(lan_rule_admits(true, ip::make_address("192.168.1.5"), ip::make_address("192.168.1.2")));
  EXPECT_EQ(session::SocketAddr(ip::make_address("::ffff:10.0.0.1"), 80).canonical().to_string(), "10.0.0.1:80");
  EXPECT_EQ(session::SocketAddr(ip::make_address("::1"), 80).canonical().to_string(), "[::1]:80");
}

// What the callback saw of one connection. The options are read inside the callback because the
// socket closes when it returns.
struct Accepted {
  session::SocketAddr peer;
  int keepalive = 0, idle = 0, interval = 0, count = 0, nodelay = 0;
};

// If the call fails, the result stays 0, which none of the values expected below equals, so a
// failed read shows up as a failed check.
int get_int(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(AcceptLoop, RefusesOtherHostsKeepsAcceptingAndTunesSockets) {
  log::ScopedCapture cap;
  std::mutex mutex;
  std::vector<Accepted> accepted;
  testing::EngineThread engine;  // stopped before what its tasks touch goes
  const auto port = testing::free_port();
  // The loop takes its options and callback by reference; the spawned lambda holds shared pointers
  // to both, so they last as long as the loop runs.
  auto options = std::make_shared<AcceptLoopOptions>(
      AcceptLoopOptions{session::SocketAddr(ip::make_address("127.0.0.1"), port), false, "skarn::test"});
  auto on_accepted = std::make_shared<OnAccepted>([&](ip::tcp::socket socket, session::SocketAddr peer) {
    const int fd = socket.native_handle();
    std::lock_guard lock(mutex);
    accepted.push_back({peer, get_int(fd, SOL_SOCKET, SO_KEEPALIVE), get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                        get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), get_int(fd, IPPROTO_TCP, TCP_KEEPCNT),
                        get_int(fd, IPPROTO_TCP, TCP_NODELAY)});
  });
  boost::asio::co_spawn(
      engine.context(),
      [options, on_accepted]() -> asio::awaitable<void> { co_await run_accept_loop(*options, *on_accepted); },
      boost::asio::detached);
  ASSERT_TRUE(testing::wait_for_tcp(port));

  // A client from 127.0.0.2 is another host for a listener on 127.0.0.1.
  const int foreign = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake through the backlog, so this succeeds although the loop
  // then refuses the peer.
  ASSERT_EQ(::connect(foreign, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // A second probe after the foreign client shows that a refusal does not end the loop.
  EXPECT_TRUE(testing::wait_for_tcp(port));
  ::close(foreign);
  // The refusal and both probes are each handled in their own time on a
  // loaded machine: wait for all three, not for a fixed while.
  bool refused = false;
  // At most 2000 turns of 10 ms, about 20 seconds, and it stops as soon as the refusal is found.
  for (int i = 0; i < 2000 && !refused; ++i) {
    {
      std::lock_guard lock(mutex);
      // The log is searched only once both probes are recorded, so leaving with `refused` set
      // means all three connections were handled.
      if (accepted.size() >= 2)
        for (const auto& m : cap.sink().messages())
          refused |= m.starts_with("Connection from 127.0.0.2:") && m.ends_with(" is not allowed");
    }
    if (!refused) usleep(10000);
  }
  EXPECT_TRUE(refused);
  // The engine is still running, so the list is read under the lock.
  std::lock_guard lock(mutex);
  ASSERT_GE(accepted.size(), 1u);
  for (const auto& a : accepted) {
    // Also proves that the refused client never reached the callback: its entry would read
    // 127.0.0.2.
    EXPECT_EQ(a.peer.ip.to_string(), "127.0.0.1");
    EXPECT_EQ(a.keepalive, 1);
    // Together with the next two values: 10 s idle, then 3 probes 1 s apart, so a silent dead peer
    // is dropped after about 13 s.
    EXPECT_EQ(a.idle, 10);
    EXPECT_EQ(a.interval, 1);
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(a.nodelay, 1);
  }
}

// With the host's connection loops installed, each accepted connection is
// moved to the next loop and served there, off the listener's thread.
asio::awaitable<void> greet_and_note_thread(ip::tcp::socket socket, std::mutex* mutex,
                                            std::vector<std::thread::id>* threads) {
  {
    // The inner scope releases the lock before the co_await, so it is not held across a
    // suspension. Noting the thread before sending means that a client with its greeting already
    // has its entry in the list.
    std::lock_guard lock(*mutex);
    threads->push_back(std::this_thread::get_id());
  }
  // Static, because the buffer only points at the bytes. Two of the three are sent, leaving out
  // the terminator.
  static constexpr char kHello[] = "hi";
  co_await socket.async_send(asio::buffer(kHello, 2), asio::use_awaitable);
}

TEST(AcceptLoop, HandsEachConnectionToTheNextConnectionLoop) {
  auto loops = std::make_shared<runtime::ConnectionLoops>(2);
  testing::EngineThread engine;
  runtime::InstalledConnectionLoops installed(loops, engine.context().get_executor());
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  const auto port = testing::free_port();
  auto options = std::make_shared<AcceptLoopOptions>(
      AcceptLoopOptions{session::SocketAddr(ip::make_address("127.0.0.1"), port), false, "skarn::test"});
  auto on_accepted = std::make_shared<OnAccepted>([&](ip::tcp::socket socket, session::SocketAddr) {
    // Fetched before the move: within one call the order of argument evaluation is unspecified,
    // and the executor could be read from a moved-from socket.
    auto ex = socket.get_executor();
    boost::asio::co_spawn(ex, greet_and_note_thread(std::move(socket), &mutex, &threads), boost::asio::detached);
  });
  boost::asio::co_spawn(
      engine.context(),
      [options, on_accepted]() -> asio::awaitable<void> { co_await run_accept_loop(*options, *on_accepted); },
      boost::asio::detached);
  ASSERT_TRUE(testing::wait_for_tcp(port));
  std::promise<std::thread::id> listener_promise;
  // A posted handler runs on the engine's thread, which is the one the listener runs on; the get()
  // below waits for it.
  boost::asio::post(engine.context(), [&] { listener_promise.set_value(std::this_thread::get_id()); });
  const auto listener_thread = listener_promise.get_future().get();
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char got[2] = {};
    // Waits for both bytes, so each connection has been served before the next one opens.
    EXPECT_EQ(::recv(fd, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    ::close(fd);
  }
  std::lock_guard lock(mutex);
  ASSERT_GE(threads.size(), 4u);  // and the listening check's own connection
  std::set<std::thread::id> distinct(threads.begin(), threads.end());
  // At least four connections taking turns over two loops must reach both threads.
  EXPECT_EQ(distinct.size(), 2u);
  EXPECT_FALSE(distinct.contains(listener_thread));
}

TEST(AcceptLoop, DualStackPeerIsPlainIpv4) {
  std::atomic<bool> seen{false};
  std::string peer_text;
  testing::EngineThread engine;
  const auto port = testing::free_port();
  auto options = std::make_shared<AcceptLoopOptions>(
      AcceptLoopOptions{session::SocketAddr(ip::make_address("::"), port), true, "skarn::test"});
  auto on_accepted = std::make_shared<OnAccepted>([&](ip::tcp::socket, session::SocketAddr peer) {
    // Written before the flag is set, and the test reads it only after seeing the flag.
    peer_text = peer.ip.to_string();
    seen = true;
  });
  boost::asio::co_spawn(
      engine.context(),
      [options, on_accepted]() -> asio::awaitable<void> { co_await run_accept_loop(*options, *on_accepted); },
      boost::asio::detached);
  // The probe itself is the client whose address is checked; no other connection is made.
  if (!testing::wait_for_tcp(port, 1000)) GTEST_SKIP() << "no dual-stack listener on this host";
  for (int i = 0; i < 100 && !seen; ++i) usleep(10000);
  ASSERT_TRUE(seen);
  EXPECT_EQ(peer_text, "127.0.0.1");
}

// A blocking connect to 127.0.0.1:`port`: the descriptor, or -1 when refused.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success means only that the kernel queued the connection; no one need have accepted it. The
  // caller closes the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(AcceptLoop, AStoppedLoopOnAHeldAddressLeavesItsPortListeningForTheNext) {
  // The loop advances only inside poll() and run_one(), so between those calls nothing accepts.
  boost::asio::io_context ioc;
  // Never out of work between the loops, so it runs each one that follows.
  auto work = boost::asio::make_work_guard(ioc);
  const auto port = testing::free_port();
  const AcceptLoopOptions options{session::SocketAddr(ip::make_address("127.0.0.1"), port), false, "skarn::test"};
  int accepted = 0;
  const OnAccepted on_accepted = [&](ip::tcp::socket, session::SocketAddr) { ++accepted; };
  // One loop, started and then stopped by `stop`; `ended` when it has.
  auto start = [&](boost::asio::cancellation_signal& stop, bool& ended) {
    boost::asio::co_spawn(ioc, run_accept_loop(options, on_accepted),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr, Result<void>) {
                            // Runs whether the loop returned or threw. By then its frame's locals
                            // are destroyed, so the socket has already been offered for parking.
                            ended = true;
                          }));
    ioc.poll();  // bound and waiting for a connection
  };
  auto stop_loop = [&](boost::asio::cancellation_signal& stop, bool& ended) {
    // Ends the pending accept. The work guard lets run_one() block for the next handler instead of
    // returning at once from a stopped context.
    stop.emit(boost::asio::cancellation_type::terminal);
    while (!ended) ioc.run_one();
  };

  boost::asio::cancellation_signal stop_first, stop_second;
  bool first_ended = false, second_ended = false;
  start(stop_first, first_ended);
  {
    // Held while the loop runs, as a reload holds the ports it keeps.
    const ListenerHold hold({options.addr.tcp()});
    // The hold must exist before the stop, because the loop offers its socket for parking as it
    // ends.
    stop_loop(stop_first, first_ended);
    // Nothing accepts now, yet the port is not refused: the client waits
    // in the backlog and the next loop on the address takes it.
    const int waiting = connect_loopback(port);
    ASSERT_GE(waiting, 0) << "refused while held";
    // The poll inside may already accept the waiting client; the wait below then does not run a
    // turn.
    start(stop_second, second_ended);
    while (accepted == 0) ioc.run_one();
    ::close(waiting);
  }
  {
    // Its socket parked again, then the hold ends with nothing taking it.
    const ListenerHold hold({options.addr.tcp()});
    stop_loop(stop_second, second_ended);
    const int parked = connect_loopback(port);
    EXPECT_GE(parked, 0) << "refused while held";
    if (parked >= 0) ::close(parked);
  }
  // The second hold is gone and no loop took the socket, so the port must refuse again.
  EXPECT_EQ(connect_loopback(port), -1) << "a hold that ended left its port open";
}

TEST(AcceptLoop, BindFailureIsTheListenersError) {
  boost::asio::io_context ioc;
  // Port 0 lets the kernel choose, and this constructor also binds and listens, so the address is
  // in use before the loop tries it.
  ip::tcp::acceptor taken(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const AcceptLoopOptions options{session::SocketAddr(taken.local_endpoint()), false, "skarn::test"};
  const OnAccepted on_accepted = [](ip::tcp::socket, session::SocketAddr) {};
  Result<void> r;
  boost::asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { r = co_await run_accept_loop(options, on_accepted); },
                        boost::asio::detached);
  // Returns because the failed bind ends the coroutine and leaves no work; a loop that did bind
  // would block here.
  ioc.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_code(), std::errc::address_in_use);
}

// Out of descriptors, accept fails every turn of the loop until some are
// free: the failure is written once per interval, not once per turn, and
// the connection waiting in the backlog is served once descriptors return.
TEST(AcceptLoop, DescriptorExhaustionIsLoggedOncePerInterval) {
#if SKARN_ASAN || SKARN_TSAN
  GTEST_SKIP() << "not meaningful under a sanitizer: its runtime needs descriptors too";
#endif
  log::ScopedCapture cap;
  std::atomic<int> served{0};
  testing::EngineThread engine;
  const auto port = testing::free_port();
  auto options = std::make_shared<AcceptLoopOptions>(
      AcceptLoopOptions{session::SocketAddr(ip::make_address("127.0.0.1"), port), false, "skarn::test"});
  auto on_accepted = std::make_shared<OnAccepted>([&](ip::tcp::socket, session::SocketAddr) { ++served; });
  boost::asio::co_spawn(
      engine.context(),
      [options, on_accepted]() -> asio::awaitable<void> { co_await run_accept_loop(*options, *on_accepted); },
      boost::asio::detached);
  ASSERT_TRUE(testing::wait_for_tcp(port));
  // Later progress is measured from this count, as the readiness probe is a connection too.
  const int ready = served.load();

  // Every descriptor below a lowered limit taken, but one for the client.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, so it can be raised again without privileges; the minimum
  // keeps a limit already below 512.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Ends with the first failed open. New descriptors take the lowest free number, so by then the
  // range below the limit is full.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  // Takes the one descriptor just freed. The accepted side needs another in this same process, so
  // accept fails while this client waits in the backlog.
  const int client = connect_loopback(port);
  ASSERT_GE(client, 0);

  auto& limit = accept_failure_lines();
  // The limiter is shared by the whole process, so only the growth from here counts.
  const auto held_before = limit.held_total();
  const auto lines = [&] {
    std::size_t n = 0;
    // The port in the prefix leaves out lines about other listeners.
    for (const auto& m : cap->messages()) n += m.starts_with(fmt::format("failed to accept socket on 127.0.0.1:{}: ", port));
    return n;
  };
  // Five more failed turns after the first line (100 ms apart).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each repeated failure adds one held line, so five take about 500 ms; the deadline only bounds
  // a run in which they do not come.
  while (limit.held_total() < held_before + 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::size_t written = lines();
  // With these closed, the loop's next accept after its 100 ms pause can take the waiting client.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_GE(limit.held_total(), held_before + 5);
  // At least six failed turns, one written and five held, must have left a single line.
  EXPECT_EQ(written, 1u) << "one line for the whole exhaustion";
  EXPECT_TRUE(cap->contains("Too many open files"));
  const auto served_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (served.load() == ready && std::chrono::steady_clock::now() < served_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(served.load(), ready) << "the waiting connection is served";
  ::close(client);
}

}  // namespace
}  // namespace skarn::proxy::inbound
