#include "skarn-lib/proxy/hysteria2/hysteria2_sockets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::proxy::hysteria2 {
namespace {

std::vector<uint8_t> numbered(std::size_t index, std::size_t size) {
  std::vector<uint8_t> d(size, uint8_t(index * 3 + 1));
  d[0] = uint8_t(index);
  return d;
}

// A run bigger than one batch holds (a train of 40 with a short last
// one, then a lone marker): every datagram comes out unscrambled, whole
// and in order over several batches, none lost between them.
TEST(SalamanderSocket, RunsAndBatchesCarryEveryDatagram) {
  asio::io_context ioc;
  const Udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto plain_sender = quic::UdpPacketSocket::bind(ioc.get_executor(), loopback);
  auto plain_receiver = quic::UdpPacketSocket::bind(ioc.get_executor(), loopback);
  ASSERT_TRUE(plain_sender.ok() && plain_receiver.ok());
  SalamanderSocket sender(*plain_sender, "obfs-secret");
  SalamanderSocket receiver(*plain_receiver, "obfs-secret");
  const auto to = receiver.local_endpoint();
  quic::ReceiveBatch batch;
  // A first batch read lets the kernel hand over later trains whole.
  ASSERT_FALSE(sender.try_send(numbered(0, 20), to));
  ASSERT_FALSE(runtime::sync_wait(ioc, receiver.receive_batch(batch)));
  ASSERT_EQ(batch.size(), 1u);

  constexpr std::size_t kCount = 40;
  constexpr std::size_t kSegment = 1200;
  std::vector<uint8_t> run;
  std::vector<std::vector<uint8_t>> want;
  for (std::size_t i = 0; i < kCount; ++i) {
    want.push_back(numbered(i, i + 1 < kCount ? kSegment : 99));
    run.insert(run.end(), want.back().begin(), want.back().end());
  }
  std::size_t sent = 0;
  ASSERT_FALSE(sender.try_send_run(run, kSegment, to, sent));
  EXPECT_EQ(sent, kCount);
  want.push_back(numbered(kCount, 10));
  ASSERT_FALSE(sender.try_send(want.back(), to));

  std::vector<std::vector<uint8_t>> got;
  bool done = false;
  auto collect = [&]() -> asio::awaitable<void> {
    while (got.size() < want.size()) {
      auto ec = co_await receiver.receive_batch(batch);
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      EXPECT_LE(batch.size(), quic::ReceiveBatch::kSlots);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch.sender(i), sender.local_endpoint());
        got.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
      }
    }
    done = true;
  };
  asio::co_spawn(ioc, collect(), asio::detached);
  // Everything is queued already: a lost datagram shows as a wait that
  // never ends, cut off here.
  ioc.restart();
  while (!done && ioc.run_one_for(std::chrono::seconds(20)) != 0) {
  }
  ASSERT_TRUE(done) << got.size() << " of " << want.size() << " datagrams came";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace skarn::proxy::hysteria2
