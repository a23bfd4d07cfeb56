#include "skarn-lib/proxy/tun/tun_runner.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/tun/packet_flow.h"
#include "skarn-netstack/packet/checksum.h"

namespace skarn::proxy::tun {
namespace {

void ignore_packet(const std::uint8_t*, std::size_t, std::uint32_t, void*) {}

class NoSink final : public proxy::inbound::SessionSink {
 public:
  asio::awaitable<void> dispatch_stream(session::Session, proxy::ProxyStreamPtr) override { co_return; }
  asio::awaitable<void> dispatch_datagram(session::Session, proxy::inbound::InboundDatagramPtr datagram) override {
    for (;;) {
      auto packet = co_await datagram->recv();
      if (!packet) co_return;
    }
  }
};

// Takes the tun's datagrams, counting them; while `held`, takes none (a
// session whose outbound is still connecting), until release().
class CountingSink final : public proxy::inbound::SessionSink {
 public:
  explicit CountingSink(asio::any_io_executor executor, bool held)
      : gate_(executor, held ? asio::steady_timer::time_point::max() : asio::steady_timer::time_point::min()) {}
  asio::awaitable<void> dispatch_stream(session::Session, proxy::ProxyStreamPtr) override { co_return; }
  asio::awaitable<void> dispatch_datagram(session::Session, proxy::inbound::InboundDatagramPtr datagram) override {
    (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    for (;;) {
      auto packet = co_await datagram->recv();
      if (!packet) co_return;
      ++taken;
    }
  }
  void release() { gate_.cancel(); }
  std::size_t taken = 0;

 private:
  asio::steady_timer gate_;
};

config::TunOptions packet_flow_options(bool enable = true) {
  config::TunOptions o;
  o.enable = enable;
  o.device_id = std::string(packet_flow::kDeviceId);
  o.dns_hijack = true;
  return o;
}

// Runs the loop until `done` holds, at most 10 s.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

class TunRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { packet_flow::uninstall(); }
  std::unique_ptr<TunRunner> runner(config::TunOptions options = packet_flow_options(),
                                    proxy::inbound::SessionSinkPtr sink = std::make_shared<NoSink>()) {
    return std::make_unique<TunRunner>(std::move(options), std::move(sink), TunHooks{}, runtime::CancellationToken());
  }
  asio::io_context io;
  log::ScopedCapture capture{log::Level::Info};
};

TEST_F(TunRunnerTest, ShutdownWithoutTrafficLogsItsThreeLinesInOrder) {
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto r = runner();
  r->run(io.get_executor());
  ASSERT_TRUE(run_until(io, [] { return packet_flow::ready(); }));
  r->shutdown();
  runtime::sync_wait(io, r->join());
  auto lines = capture.sink().messages();
  auto shutting = index_of(lines, "shutting down tun runner");
  auto stop = index_of(lines, "tun stop signal received");
  auto exited = index_of(lines, "tun runner exited");
  EXPECT_LT(shutting, stop);
  EXPECT_LT(stop, exited);
  EXPECT_LT(exited, lines.size());
  for (const auto& l : capture.sink().lines()) EXPECT_NE(l.level, log::Level::Error) << l.message;
  EXPECT_FALSE(packet_flow::ready());
}

TEST_F(TunRunnerTest, UninstallEndsTheRunnerAndASecondRunnerFindsNoBridge) {
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto first = runner();
  first->run(io.get_executor());
  ASSERT_TRUE(run_until(io, [] { return packet_flow::ready(); }));
  // The queue was taken: a second runner cannot have it.
  auto second = runner();
  second->run(io.get_executor());
  runtime::sync_wait(io, second->join());
  EXPECT_TRUE(capture->has(
      "tun initialization error: operation error: packet-flow bridge is not installed or is already in use"));
  EXPECT_TRUE(packet_flow::ready());  // the failed runner left the flag alone

  packet_flow::uninstall();
  EXPECT_FALSE(packet_flow::ready());
  runtime::sync_wait(io, first->join());
  EXPECT_TRUE(capture->has("tun runner error: operation error: tun stopped unexpectedly 1"));
}

TEST_F(TunRunnerTest, DisabledRunnerStartsNothing) {
  auto r = runner(packet_flow_options(false));
  r->run(io.get_executor());
  runtime::sync_wait(io, r->join());
  r->shutdown();
  EXPECT_TRUE(capture->has("tun is disabled, skipping"));
  EXPECT_TRUE(capture->has("shutting down tun runner"));
}

// An ICMP echo request from 10.0.0.2 to 10.0.0.1 carrying `sequence`.
std::vector<std::uint8_t> echo_request(std::uint16_t sequence) {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                                 8,    0, 0, 0,  0, 1, std::uint8_t(sequence >> 8), std::uint8_t(sequence)};
  auto put = [&](std::size_t at, std::uint16_t sum) {
    p[at] = std::uint8_t(sum >> 8);
    p[at + 1] = std::uint8_t(sum);
  };
  put(10, netstack::packet::internet_checksum({p.data(), 20}));
  put(22, netstack::packet::internet_checksum({p.data() + 20, 8}));
  return p;
}

// A UDP datagram from 10.0.0.2:4000 to 10.0.0.1:9 carrying `sequence`
// (no UDP checksum, as IPv4 allows).
std::vector<std::uint8_t> udp_datagram(std::uint16_t sequence) {
  std::vector<std::uint8_t> p = {0x45, 0,    0, 30, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1, 0x0f, 0xa0,
                                 0,    9,    0, 10, 0, 0, std::uint8_t(sequence >> 8), std::uint8_t(sequence)};
  const std::uint16_t sum = netstack::packet::internet_checksum({p.data(), 20});
  p[10] = std::uint8_t(sum >> 8);
  p[11] = std::uint8_t(sum);
  return p;
}

// The host of a pulled flow: a packet socket plays its device, and its
// pull, run on whatever thread the engine calls it from, reads it dry.
struct PulledHost {
  int device = -1;  // the end the engine waits on
  int system = -1;  // the end the test writes the system's packets to
  std::size_t per_pull = 0;  // the most a pull reads, as a host's batch; 0: all there is
  std::thread::id pulled_on;
  std::vector<std::uint16_t> replies;  // echo replies' sequence numbers, in order

  static std::size_t pull(void* context) {
    auto* host = static_cast<PulledHost*>(context);
    host->pulled_on = std::this_thread::get_id();
    std::size_t handed = 0;
    std::uint8_t buffer[2048];
    while (host->per_pull == 0 || handed < host->per_pull) {
      ssize_t n = ::recv(host->device, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) return handed;
      if (packet_flow::input(buffer, std::size_t(n))) ++handed;
    }
    return handed;
  }
  static void output(const std::uint8_t* packet, std::size_t length, std::uint32_t, void* context) {
    auto* host = static_cast<PulledHost*>(context);
    if (length == 28 && packet[20] == 0) host->replies.push_back(std::uint16_t(packet[26] << 8 | packet[27]));
  }
  void send(std::uint16_t sequence) {
    auto p = echo_request(sequence);
    ASSERT_EQ(::send(system, p.data(), p.size(), 0), ssize_t(p.size()));
  }
};

TEST_F(TunRunnerTest, ReadsAPulledHostsDeviceOnItsOwnThreadWhenItBecomesReadable) {
  PulledHost host;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  host.device = ends[0];
  host.system = ends[1];
  EXPECT_FALSE(packet_flow::set_pull(std::span<const int>(ends, 1), &PulledHost::pull, &host));  // nothing installed
  ASSERT_TRUE(packet_flow::install(&PulledHost::output, &host));
  EXPECT_FALSE(packet_flow::set_pull(std::span<const int>(ends, 1), nullptr, &host));
  EXPECT_FALSE(packet_flow::set_pull({}, &PulledHost::pull, &host));
  const int closed_descriptor = ::dup(ends[0]);
  ASSERT_GE(closed_descriptor, 0);
  ::close(closed_descriptor);
  EXPECT_FALSE(packet_flow::set_pull(std::span<const int>(&closed_descriptor, 1), &PulledHost::pull, &host));
  ASSERT_TRUE(packet_flow::set_pull(std::span<const int>(ends, 1), &PulledHost::pull, &host));

  // Packets the device held before the stack was up, then ones that come
  // while it sleeps, several at a time: each is read and answered, in order.
  host.send(1);
  host.send(2);
  auto r = runner();
  r->run(io.get_executor());
  ASSERT_TRUE(run_until(io, [&] { return host.replies.size() == 2; }));
  for (std::uint16_t sequence = 3; sequence <= 5; ++sequence) host.send(sequence);
  ASSERT_TRUE(run_until(io, [&] { return host.replies.size() == 5; }));
  host.send(6);
  ASSERT_TRUE(run_until(io, [&] { return host.replies.size() == 6; }));
  EXPECT_EQ(host.replies, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(host.pulled_on, std::this_thread::get_id());  // the engine's loop, no thread of the host's

  // An uninstall drops the pull: the engine no longer calls into the old host.
  packet_flow::uninstall();
  EXPECT_EQ(packet_flow::take_pull_set(1), -1);
  EXPECT_EQ(packet_flow::pull_now(), 0u);
  runtime::sync_wait(io, r->join());
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(TunRunnerTest, APulledDeviceWhoseQueueIsFullIsReadToTheEndWithoutALaterArrival) {
  // A full queue drops what comes next, so no arrival announces the rest:
  // every packet it kept must still be read, a batch per pull.
  PulledHost host;
  host.per_pull = 16;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  host.device = ends[0];
  host.system = ends[1];
  ASSERT_TRUE(packet_flow::install(&PulledHost::output, &host));
  ASSERT_TRUE(packet_flow::set_pull(std::span<const int>(ends, 1), &PulledHost::pull, &host));
  auto r = runner();
  r->run(io.get_executor());
  ASSERT_TRUE(run_until(io, [] { return packet_flow::ready(); }));
  std::uint16_t kept = 0;
  for (;; ++kept) {
    auto p = echo_request(kept);
    if (::send(host.system, p.data(), p.size(), MSG_DONTWAIT) < 0) break;
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(kept, 2 * host.per_pull);
  EXPECT_TRUE(run_until(io, [&] { return host.replies.size() == kept; }));
  EXPECT_EQ(host.replies.size(), kept);
  r->shutdown();
  runtime::sync_wait(io, r->join());
  ::close(ends[0]);
  ::close(ends[1]);
}

// A host whose device never runs dry while it lasts, as under a flood of
// small packets: each pull hands in one more batch of echo requests until
// `total` went in. Its device descriptor is never read.
struct FloodedHost {
  static constexpr std::size_t kBatch = 64;
  std::size_t total = 0;
  std::size_t handed = 0;
  std::size_t handed_at_first_reply = 0;
  std::size_t replies = 0;
  // The first `datagrams` packets are UDP datagrams instead.
  std::size_t datagrams = 0;

  static std::size_t pull(void* context) {
    auto* host = static_cast<FloodedHost*>(context);
    std::size_t n = 0;
    for (; n < kBatch && host->handed < host->total; ++n, ++host->handed) {
      const auto sequence = std::uint16_t(host->handed);
      auto p = host->handed < host->datagrams ? udp_datagram(sequence) : echo_request(sequence);
      (void)packet_flow::input(p.data(), p.size());
    }
    return n;
  }
  static void output(const std::uint8_t* packet, std::size_t length, std::uint32_t, void* context) {
    auto* host = static_cast<FloodedHost*>(context);
    if (length != 28 || packet[20] != 0) return;
    if (host->replies++ == 0) host->handed_at_first_reply = host->handed;
  }
};

// A runner whose device is a FloodedHost, its sessions given to `sink`;
// it is shut down at the end of the test.
class FloodedRunnerTest : public TunRunnerTest {
 protected:
  void start(proxy::inbound::SessionSinkPtr sink) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    ASSERT_TRUE(packet_flow::install(&FloodedHost::output, &host));
    ASSERT_TRUE(packet_flow::set_pull(std::span<const int>(ends, 1), &FloodedHost::pull, &host));
    r = runner(packet_flow_options(), std::move(sink));
    r->run(io.get_executor());
  }
  void TearDown() override {
    if (r) {
      r->shutdown();
      runtime::sync_wait(io, r->join());
    }
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
    TunRunnerTest::TearDown();
  }
  FloodedHost host;
  int ends[2] = {-1, -1};
  std::unique_ptr<TunRunner> r;
};

TEST_F(FloodedRunnerTest, APulledDeviceThatNeverRunsDryLeavesTheLoopToTheStacksOtherWork) {
  // Replies leave through the stack's output, which runs on the same loop
  // as the pulls: it must get its turn while the device still has packets,
  // not only once the flood ends (a busy device's datagrams were otherwise
  // all dropped in the queues behind it).
  host.total = 200 * FloodedHost::kBatch;
  start(std::make_shared<NoSink>());
  ASSERT_TRUE(run_until(io, [&] { return host.handed == host.total && host.replies > 0; }));
  EXPECT_GT(host.replies, 0u);
  EXPECT_LT(host.handed_at_first_reply, host.total);
}

TEST_F(FloodedRunnerTest, APulledDeviceIsLeftUnreadWhileTheStacksDatagramsWaitForTheirReader) {
  // A flood of datagrams outruns their reader, which takes one per turn of
  // the loop: what it cannot take stays in the device, whose queue drops
  // it there for nothing, instead of being read on the loop (the reader's
  // turns) only to be dropped or kept in memory.
  host.total = host.datagrams = 15000;
  auto sink = std::make_shared<CountingSink>(io.get_executor(), false);
  start(sink);
  constexpr std::size_t kTaken = 3000;
  ASSERT_TRUE(run_until(io, [&] { return sink->taken >= kTaken; }));
  // Besides what the reader took, little was read: what the queues between
  // the device and it hold (the stack's 1024 datagrams, the session's
  // channel), a pull's batch beyond them, and what a pause of the whole
  // loop (a loaded machine) had dropped as if the reader stalled. Reading
  // on would have read the whole flood.
  EXPECT_LT(host.handed, 2 * sink->taken);
  // The device is read again as the reader catches up: the flood goes on.
  EXPECT_TRUE(run_until(io, [&] { return host.handed == host.total; }));
}

TEST_F(FloodedRunnerTest, DatagramsASessionCannotTakeNeverHoldUpTheDevicesOtherPackets) {
  // The session takes no datagram (its outbound still connects) while more
  // come than the stack holds: the device must still be read, or no TCP
  // connection of the tunnel moves until the session does. What it
  // cannot take is dropped.
  host.datagrams = 5000;
  host.total = host.datagrams + 100;
  auto sink = std::make_shared<CountingSink>(io.get_executor(), true);
  start(sink);
  EXPECT_TRUE(run_until(io, [&] { return host.replies == 100; }));
  EXPECT_EQ(sink->taken, 0u);
  // Once the session moves, it gets what was kept for it.
  sink->release();
  EXPECT_TRUE(run_until(io, [&] { return sink->taken > 0; }));
}

TEST(PacketFlowBridge, ThePullSetBelongsToOneInstallAndIsTakenOnce) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  const auto pull = [](void*) -> std::size_t { return 0; };
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto first = packet_flow::take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto second = packet_flow::take();
  ASSERT_TRUE(second);
  ASSERT_TRUE(packet_flow::set_pull(std::span<const int>(ends, 1), pull, nullptr));
  EXPECT_EQ(packet_flow::take_pull_set(first->generation), -1);  // the earlier runner, still ending
  const int set = packet_flow::take_pull_set(second->generation);
  EXPECT_GE(set, 0);
  EXPECT_EQ(packet_flow::take_pull_set(second->generation), -1);  // taken once
  if (set >= 0) ::close(set);
  packet_flow::uninstall();
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(PacketFlowBridge, TheReadyFlagBelongsToOneInstall) {
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto first = packet_flow::take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(packet_flow::mark_ready(first->generation));
  EXPECT_TRUE(packet_flow::ready());
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  EXPECT_FALSE(packet_flow::ready());
  EXPECT_TRUE(first->receiver->closed());  // the old runner sees its stream end
  EXPECT_FALSE(packet_flow::mark_ready(first->generation));
  auto second = packet_flow::take();
  ASSERT_TRUE(second);
  EXPECT_FALSE(packet_flow::take());  // taken once
  EXPECT_TRUE(packet_flow::mark_ready(second->generation));
  packet_flow::clear_ready(first->generation);  // the old runner ends
  EXPECT_TRUE(packet_flow::ready());
  packet_flow::clear_ready(second->generation);
  EXPECT_FALSE(packet_flow::ready());
  packet_flow::uninstall();
}

}  // namespace
}  // namespace skarn::proxy::tun
