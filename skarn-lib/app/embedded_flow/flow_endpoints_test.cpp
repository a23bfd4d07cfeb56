/*
 * Exercises the engine's ends of a TCP and a UDP flow over real in-memory pipes, with the test
 * playing the host at the other end. The TCP tests share a fixture that wires one stream between
 * two pipes; the UDP test builds its own pair. Most steps drive one coroutine to its result on the
 * test's io_context. The cancel test instead spawns its read and polls, because it has to act
 * while that read is still waiting.
 */
#include "skarn-lib/app/embedded_flow/flow_endpoints.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::app::embedded_flow {
namespace {

// The io_context comes first because the pipes take its executor, and the stream comes last
// because it takes the pipes; destruction then runs the other way round. Each pipe holds 4
// entries, so a test can queue that many before anything reads.
struct StreamFixture : ::testing::Test {
  boost::asio::io_context ioc;
  std::shared_ptr<ChunkPipe> from_host = std::make_shared<ChunkPipe>(ioc.get_executor(), 4);
  std::shared_ptr<ChunkPipe> to_host = std::make_shared<ChunkPipe>(ioc.get_executor(), 4);
  AppleFlowStream stream{from_host, to_host, 65536};

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::sync_wait(ioc, std::move(work));
  }
};

TEST_F(StreamFixture, WriteHandsTheHostOneChunkAtMostAndRefusesAfterShutdown) {
  // 200000 bytes is more than three chunks of 65536, so one write has to stop at the chunk limit
  // and report 65536; the remainder stays with the caller.
  std::vector<std::uint8_t> big(200000, 7);
  auto wrote = run(stream.write_some(boost::asio::buffer(big)));
  ASSERT_TRUE(wrote.ok());
  EXPECT_EQ(wrote.n, 65536u);
  auto got = run(to_host->receive());
  ASSERT_FALSE(got.ec);
  EXPECT_EQ(got.value->size(), 65536u);

  ASSERT_FALSE(run(stream.shutdown()));
  auto after = run(stream.write_some(boost::asio::buffer(big)));
  EXPECT_EQ(after.ec.message(), "Apple flow write side is closed");
  EXPECT_EQ(after.ec, boost::system::errc::broken_pipe);
  // The host reads end of stream after what was queued.
  EXPECT_EQ(run(to_host->receive()).ec, boost::asio::error::eof);
  // This second eof comes from the pipe's own ended flag; the single marker was used up by the
  // receive before it.
  EXPECT_EQ(run(to_host->receive()).ec, boost::asio::error::eof);
}

TEST_F(StreamFixture, ReadsQueuedBytesInPiecesThenEndOfStream) {
  // Three chunks and the end marker fill the 4 slots exactly. A fifth entry would wait for room
  // that no reader is making yet.
  ASSERT_TRUE(run(from_host->send(Chunk{'a', 'b', 'c'})));
  ASSERT_TRUE(run(from_host->send(Chunk{})));  // skipped
  ASSERT_TRUE(run(from_host->send(Chunk{'d'})));
  ASSERT_TRUE(run(from_host->finish()));
  // Two bytes are fewer than the first chunk's three, so "abc" cannot be taken in one read and its
  // tail must survive until the next.
  char buf[2];
  std::string seen;
  for (;;) {
    auto r = run(stream.read_some(boost::asio::buffer(buf)));
    if (r.ec) {
      EXPECT_EQ(r.ec, boost::asio::error::eof);
      break;
    }
    seen.append(buf, r.n);
  }
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(run(stream.read_some(boost::asio::buffer(buf))).ec, boost::asio::error::eof);
}

TEST_F(StreamFixture, CancelAbortsOnlyThePendingReadAndKeepsTheStreamUsable) {
  std::optional<proxy::IoResult> result;
  char buf[8];
  // The read and its completion handler refer to buf and result on the test's stack, so both have
  // to outlive the operation.
  boost::asio::co_spawn(ioc, stream.read_some(boost::asio::buffer(buf)),
                        [&](std::exception_ptr, proxy::IoResult r) { result = r; });
  // poll() runs what is ready and returns, which takes the read as far as its wait without
  // blocking the test.
  ioc.poll();
  ASSERT_FALSE(result) << "nothing queued yet";
  stream.cancel();
  ioc.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ec, boost::asio::error::operation_aborted);
  // The next read gets the host's next chunk. (A cancelled wait leaves
  // Asio's channel without its buffer until it drains, so the read waits
  // first, as the relay's does.)
  std::optional<proxy::IoResult> again;
  boost::asio::co_spawn(ioc, stream.read_some(boost::asio::buffer(buf)),
                        [&](std::exception_ptr, proxy::IoResult r) { again = r; });
  ioc.poll();
  ASSERT_TRUE(run(from_host->send(Chunk{'o', 'k'})));
  ioc.poll();
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ(std::string(buf, again->n), "ok");
}

TEST_F(StreamFixture, DroppedHostReaderFailsTheEngineWrite) {
  // With the reader's end closed first, the pipe's send reports false, and the stream turns that
  // into broken_pipe.
  to_host->close_reader();
  std::uint8_t byte = 1;
  auto r = run(stream.write_some(boost::asio::buffer(&byte, 1)));
  EXPECT_EQ(r.ec, boost::asio::error::broken_pipe);
}

TEST(FlowDatagramSession, RefusesRepliesAboveTheLimitAndDeliversTheLimit) {
  boost::asio::io_context ioc;
  auto from_host = std::make_shared<DatagramPipe>(ioc.get_executor(), 4);
  auto to_host = std::make_shared<DatagramPipe>(ioc.get_executor(), 4);
  session::SocketAddr local(boost::asio::ip::make_address("127.0.0.1"), 50000);
  AppleFlowDatagramSession datagrams(from_host, to_host, 1500, local);
  session::UdpPacket big;
  // The limit is inclusive: 1501 bytes are refused and 1500 pass. The receive further down gets
  // the 1500-byte datagram first, so the refused one was never queued.
  big.data.assign(1501, 1);
  auto refused = runtime::sync_wait(ioc, datagrams.send(big));
  EXPECT_EQ(refused.message(), "Apple datagram exceeds configured payload limit");
  session::UdpPacket fits;
  fits.data.assign(1500, 2);
  fits.src_addr = session::SocketAddr(boost::asio::ip::make_address("10.0.0.1"), 53);
  EXPECT_FALSE(runtime::sync_wait(ioc, datagrams.send(fits)));
  auto got = runtime::sync_wait(ioc, to_host->receive());
  ASSERT_FALSE(got.ec);
  EXPECT_EQ(got.value->payload.size(), 1500u);
  EXPECT_EQ(got.value->peer.to_string(), "10.0.0.1:53");

  // Inbound, peer is the destination: it comes back as dst_addr, while the session's local address
  // fills src_addr.
  FlowDatagram in{{1, 2, 3}, session::SocketAddr(boost::asio::ip::make_address("10.0.0.2"), 443)};
  ASSERT_TRUE(runtime::sync_wait(ioc, from_host->send(std::move(in))));
  auto packet = runtime::sync_wait(ioc, datagrams.recv());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->src_addr.to_string(), "127.0.0.1:50000");
  EXPECT_EQ(packet->dst_addr.to_string(), "10.0.0.2:443");
  ASSERT_TRUE(runtime::sync_wait(ioc, from_host->finish()));
  EXPECT_FALSE(runtime::sync_wait(ioc, datagrams.recv()));
}

}  // namespace
}  // namespace skarn::app::embedded_flow
