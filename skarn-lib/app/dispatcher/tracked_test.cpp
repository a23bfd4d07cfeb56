/*
 * Checks that the wrappers around a proxy stream and a proxy datagram count the bytes that pass,
 * appear in a statistics manager while they live, and stop when that manager closes them. Most
 * stream cases use a real loopback connection: the fixture builds an unregistered wrapper, a test
 * registers it with a session and a rule, moves a known number of bytes, then compares the
 * tracker, the manager's totals, the per-user table and the flow table. Dropping the wrapper or
 * closing it by id takes it off the manager's list and books its bytes, and the tests check that
 * doing both books them once. The manager has no ticker, so time advances only when a test calls
 * tick().
 */
#include "skarn-lib/app/dispatcher/tracked.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <set>
#include <thread>

#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_datagram.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::dispatcher {
namespace {

using runtime::sync_wait;
namespace ip = asio::ip;

// Addresses and source app are fixed; the inbound user is the one part that varies, because it
// decides whether a connection gets per-user shares.
session::Session make_session(std::optional<std::string> user = std::nullopt) {
  session::Session s;
  s.source = *session::SocketAddr::parse("10.0.0.2:51000");
  s.destination = *session::SocksAddr::domain("example.org", 443);
  s.inbound_user = std::move(user);
  s.source_app = session::SourceApp{"com.example.app", "/opt/app/bin/app"};
  return s;
}

// One tracked stream over a real loopback connection; `peer` is the far end.
struct LoopbackFixture : ::testing::Test {
  asio::io_context ioc;
  std::shared_ptr<StatisticsManager> manager = StatisticsManager::create_without_ticker();
  ip::tcp::socket peer{ioc};
  std::unique_ptr<TrackedStream> stream;

  // Leaves the stream unregistered on purpose, so that a test can also exercise a wrapper the
  // manager has not been told about. The chain name is added before registration and later shows
  // up in the tracker and in the flow key.
  void SetUp() override {
    auto [a, b] = proxy::loopback_tcp_pair(ioc);
    peer = std::move(b);
    stream = std::make_unique<TrackedStream>(std::make_unique<proxy::SocketStream>(std::move(a)));
    stream->append_to_chain("DIRECT");
  }

  void register_stream(std::optional<std::string> user = std::nullopt) {
    sync_wait(ioc, stream->register_tracking(make_session(std::move(user)), manager,
                                             RuleInfo{"Match", ""}));
  }

  // Moves `n` bytes each way: the tracked side writes `up`, the peer `down`.
  void exchange(std::size_t up, std::size_t down) {
    // The steps run strictly one after the other: each side writes its whole block before the
    // other starts to read. Amounts must therefore fit in the loopback sockets' buffers, or the
    // write would wait for a reader that has not started yet.
    std::vector<char> out(up, 'u'), back(down, 'd');
    sync_wait(ioc, [&]() -> asio::awaitable<void> {
      auto w = co_await proxy::write_all(*stream, asio::buffer(out));
      EXPECT_TRUE(w.ok());
      std::vector<char> got(up);
      co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
      co_await asio::async_write(peer, asio::buffer(back), asio::use_awaitable);
      std::vector<char> in(down);
      auto r = co_await proxy::read_exact(*stream, asio::buffer(in));
      EXPECT_TRUE(r.ok());
    }());
  }
};

TEST_F(LoopbackFixture, CountersEqualTheBytesMoved) {
  register_stream("alice");
  // The tracker is shared: the test keeps its own reference and reads the counters directly, next
  // to the manager's totals.
  auto tracker = stream->tracker();
  ASSERT_TRUE(tracker);
  exchange(300000, 120000);

  EXPECT_EQ(tracker->upload.load(), 300000u);
  EXPECT_EQ(tracker->download.load(), 120000u);
  EXPECT_EQ(tracker->user_upload.load(), 300000u);
  EXPECT_EQ(tracker->user_download.load(), 120000u);
  EXPECT_EQ(manager->upload_total(), 300000u);
  EXPECT_EQ(manager->download_total(), 120000u);
  // Each tick turns the bytes since the previous one into the speed: the first sees 300000, the
  // second sees none and reports 0.
  manager->tick();
  EXPECT_EQ(manager->upload_speed(), 300000u);
  manager->tick();
  EXPECT_EQ(manager->upload_speed(), 0u);  // a second without traffic

  EXPECT_EQ(manager->connection_count(), 1u);
  EXPECT_EQ(tracker->chain->names(), (std::vector<std::string>{"DIRECT"}));
  EXPECT_EQ(tracker->rule, "Match");

  // The capture has to exist before the reset, since the untrack line is logged while the stream
  // is being destroyed.
  log::ScopedCapture cap;
  std::string id = id_string(tracker->id);
  stream.reset();
  EXPECT_TRUE(cap.sink().has("untrack connection: " + id));
  EXPECT_EQ(manager->connection_count(), 0u);
  // With the connection gone, its bytes are still found under the user's name and in one flow
  // entry, so ending a connection must book its counters before it leaves the list.
  EXPECT_EQ(manager->user_traffic("alice"), (UserTraffic{300000, 120000}));
  manager->inspect_flows([](const FlowTable& flows) {
    ASSERT_EQ(flows.size(), 1u);
    const FlowEntry& e = flows.entries().begin()->second;
    EXPECT_EQ(e.upload, 300000u);
    EXPECT_EQ(e.download, 120000u);
    EXPECT_EQ(flows.entries().begin()->first.chain, (std::vector<std::string>{"DIRECT"}));
  });
}

TEST_F(LoopbackFixture, WithoutInboundUserThePerUserSharesStayZero) {
  register_stream();
  exchange(1000, 500);
  EXPECT_EQ(stream->tracker()->user_upload.load(), 0u);
  EXPECT_EQ(stream->tracker()->user_download.load(), 0u);
  stream.reset();
  // The user table must stay empty here: a connection without a user adds no entry, not even one
  // holding zeros.
  EXPECT_TRUE(manager->user_traffic().empty());
}

TEST_F(LoopbackFixture, CloseByIdFailsTheNextWriteAndRecordsOnce) {
  register_stream("bob");
  exchange(4000, 1000);
  auto tracker = stream->tracker();
  std::string id = id_string(tracker->id);

  log::ScopedCapture cap;
  EXPECT_TRUE(manager->close(tracker->id));
  // The first close removed the entry, so the same id is no longer found and the second call
  // reports false.
  EXPECT_FALSE(manager->close(tracker->id));
  EXPECT_EQ(manager->connection_count(), 0u);
  // The user's bytes move to the user table on close, not lost.
  EXPECT_EQ(manager->user_traffic("bob"), (UserTraffic{4000, 1000}));

  char byte = 'x';
  // The refusal happens in the wrapper: the peer socket is still open, yet the write fails with
  // broken_pipe and moves 0 bytes. The "connection closed" line is looked for after this write.
  auto w = sync_wait(ioc, stream->write_some(asio::buffer(&byte, 1)));
  EXPECT_EQ(w.ec, asio::error::broken_pipe);
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(cap.sink().has("connection closed: " + id));
  auto r = sync_wait(ioc, stream->read_some(asio::buffer(&byte, 1)));
  EXPECT_EQ(r.ec, asio::error::broken_pipe);

  stream.reset();  // its end finds no entry: nothing recorded twice
  manager->inspect_flows([](const FlowTable& flows) {
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows.entries().begin()->second.upload, 4000u);
    EXPECT_EQ(flows.entries().begin()->second.download, 1000u);
  });
  EXPECT_EQ(manager->user_traffic("bob"), (UserTraffic{4000, 1000}));
}

TEST_F(LoopbackFixture, CloseWakesAPendingRead) {
  register_stream();
  auto id = stream->tracker()->id;
  auto result = sync_wait(ioc, [&]() -> asio::awaitable<proxy::IoResult> {
    // The timer lives in the coroutine's frame, so it outlasts the pending read. 20 ms lets the
    // read start waiting first; if close() did not wake it, sync_wait would not return, since the
    // peer sends nothing.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    later.async_wait([&](auto) { manager->close(id); });
    char buf[16];
    co_return co_await stream->read_some(asio::buffer(buf));  // the peer never sends
  }());
  EXPECT_EQ(result.ec, asio::error::broken_pipe);
}

TEST_F(LoopbackFixture, CloseAllAndCloseMatchingMoveUserShares) {
  register_stream("carol");
  exchange(10, 20);
  // The returned number is how many connections were closed. Dropping the stream afterwards must
  // leave the user's 10 and 20 bytes as they are, not turn them into 20 and 40.
  EXPECT_EQ(manager->close_all(), 1u);
  EXPECT_EQ(manager->user_traffic("carol"), (UserTraffic{10, 20}));
  stream.reset();
  EXPECT_EQ(manager->user_traffic("carol"), (UserTraffic{10, 20}));
}

TEST_F(LoopbackFixture, EndOfStreamCountsNothing) {
  register_stream();
  // Shutting down only the sending half gives the tracked side a clean end of stream: the error is
  // eof with 0 bytes, so neither the tracker nor the total may move.
  peer.shutdown(ip::tcp::socket::shutdown_send);
  char buf[64];
  auto r = sync_wait(ioc, stream->read_some(asio::buffer(buf)));
  EXPECT_EQ(r.ec, asio::error::eof);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(stream->tracker()->download.load(), 0u);
  EXPECT_EQ(manager->download_total(), 0u);
}

TEST_F(LoopbackFixture, UntrackedWrapperPassesThroughAndIsNeverListed) {
  exchange(5000, 5000);
  EXPECT_FALSE(stream->tracker());
  EXPECT_EQ(manager->connection_count(), 0u);
  EXPECT_EQ(manager->upload_total(), 0u);
  EXPECT_EQ(manager->close_all(), 0u);
  exchange(10, 10);  // close_all never reaches it
}

TEST_F(LoopbackFixture, DroppedOnAnotherThread) {
  register_stream("dave");
  exchange(100, 100);
  // The stream is destroyed on a thread that does not run the io_context, so untracking must not
  // depend on one. The join makes the destruction finish before the checks below read the manager.
  std::thread([s = std::move(stream)]() mutable { s.reset(); }).join();
  EXPECT_EQ(manager->connection_count(), 0u);
  EXPECT_EQ(manager->user_traffic("dave"), (UserTraffic{100, 100}));
}

// Records what it was asked to write.
class RecordingStream final : public proxy::ProxyStream {
 public:
  // Size of each write in call order; every write is accepted whole, so a count that differs from
  // the request would come from the wrapper.
  std::vector<std::size_t> writes;
  asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer) override {
    co_return proxy::IoResult{asio::error::eof, 0};
  }
  asio::awaitable<proxy::IoResult> write_some(asio::const_buffer b) override {
    writes.push_back(b.size());
    co_return proxy::IoResult{{}, b.size()};
  }
  asio::awaitable<proxy::ErrorCode> shutdown() override { co_return proxy::ErrorCode{}; }
  void cancel() override {}
};

TEST(TrackedStreamTest, VectoredWriteWritesTheFirstNonEmptyBuffer) {
  asio::io_context ioc;
  auto manager = StatisticsManager::create_without_ticker();
  auto inner = std::make_unique<RecordingStream>();
  // Taken before ownership moves into the stream; it stays valid for as long as `s` lives.
  auto* rec = inner.get();
  TrackedStream s(std::move(inner));
  sync_wait(ioc, s.register_tracking(make_session(), manager));
  char ten[10] = {}, twenty[20] = {};
  // Sizes 0, 10 and 20: the empty one is skipped, the 10 bytes are written and counted, and the 20
  // are left for the caller's next call. Stopping at the empty buffer would report 0 bytes, which
  // looks like no progress.
  std::vector<asio::const_buffer> bufs{asio::const_buffer(), asio::buffer(ten), asio::buffer(twenty)};
  auto r = sync_wait(ioc, s.write_some_vectored(bufs));
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(rec->writes, (std::vector<std::size_t>{10}));
  EXPECT_EQ(s.tracker()->upload.load(), 10u);
}

// The ids' random bytes come in batches: ids on either side of a batch's
// end are still distinct random (version 4) ids.
TEST(TrackedStreamTest, IdsAreDistinctRandomUuidsAcrossBatches) {
  asio::io_context ioc;
  auto manager = StatisticsManager::create_without_ticker();
  std::set<std::string> seen;
  constexpr int kIds = 200;
  for (int i = 0; i < kIds; ++i) {
    TrackedStream s(std::make_unique<RecordingStream>());
    sync_wait(ioc, s.register_tracking(make_session(), manager));
    const ConnectionId id = s.tracker()->id;
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based) << id_string(id);
    EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122) << id_string(id);
    // The set drops duplicates, so its size reaches 200 only if no id was repeated.
    seen.insert(id_string(id));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds));
}

TEST(TrackedStreamTest, StartBeforeEpochReportsZero) {
  TrackerInfo t;
  // A day before the epoch is -86400000 ms; cast straight to an unsigned count it would become a
  // huge number, so the result is held at 0.
  t.start = std::chrono::system_clock::time_point(-std::chrono::hours(24));
  EXPECT_EQ(t.start_millis(), 0u);
}

TEST(TrackedDatagramTest, CountsPayloadsAndEndsAfterClose) {
  asio::io_context ioc;
  auto manager = StatisticsManager::create_without_ticker();
  auto peer = proxy::loopback_udp_socket(ioc);
  auto peer_addr = session::SocksAddr(peer.local_endpoint());
  TrackedDatagram dgram(std::make_unique<proxy::SocketDatagram>(proxy::loopback_udp_socket(ioc)));
  dgram.append_to_chain("DIRECT");
  sync_wait(ioc, dgram.register_tracking(make_session("erin"), manager));
  auto tracker = dgram.tracker();

  sync_wait(ioc, [&]() -> asio::awaitable<void> {
    std::vector<char> payload(100, 'p');
    for (int i = 0; i < 3; ++i) {
      auto s = co_await dgram.send_to(asio::buffer(payload), peer_addr);
      EXPECT_TRUE(s.ok());
      char buf[2048];
      ip::udp::endpoint from;
      auto n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      // The peer echoes half of each packet, which keeps the two directions apart: three rounds
      // give 3 x 100 = 300 bytes up and 3 x 50 = 150 down.
      co_await peer.async_send_to(asio::buffer(buf, n / 2), from, asio::use_awaitable);
      session::SocksAddr got_from;
      auto r = co_await dgram.recv_from(asio::buffer(buf), got_from);
      EXPECT_EQ(r.n, 50u);
      EXPECT_EQ(got_from, peer_addr);
    }
  }());
  EXPECT_EQ(tracker->upload.load(), 300u);
  EXPECT_EQ(tracker->download.load(), 150u);

  log::ScopedCapture cap;
  manager->close(tracker->id);
  char buf[16];
  session::SocksAddr from;
  auto r = sync_wait(ioc, dgram.recv_from(asio::buffer(buf), from));
  // Unlike a closed stream, whose reads fail with broken_pipe, a closed datagram ends its receive
  // side with eof; sends still get broken_pipe.
  EXPECT_EQ(r.ec, asio::error::eof);
  auto s = sync_wait(ioc, dgram.send_to(asio::buffer(buf), peer_addr));
  EXPECT_EQ(s.ec, asio::error::broken_pipe);
  EXPECT_EQ(tracker->upload.load(), 300u);  // the refused packet is not counted
  EXPECT_EQ(manager->user_traffic("erin"), (UserTraffic{300, 150}));
}

}  // namespace
}  // namespace skarn::app::dispatcher
