// The device's TCP sockets as a session sees them, against a peer on the
// netstack's own TCP (the far side of the tunnel) on one io_context that the
// test drives.
#include "skarn-lib/proxy/wireguard/wireguard_device.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

#include "skarn-netstack/tcp/interface.h"
#include "skarn-netstack/tcp/test_wire.h"

namespace skarn::proxy::wireguard {
namespace {

namespace asio = boost::asio;
namespace tcp = netstack::tcp;

tcp::Micros steady_micros() {
  return tcp::Micros(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count());
}

// A device whose tunnel leads to a listening peer socket at 10.77.0.1:80,
// with one session stream opened to it; the test drives both sides.
struct TunnelToPeer {
  TunnelToPeer(std::uint32_t peer_seed, tcp::TcpSettings peer_settings) : peer_iface(tcp::InterfaceConfig{{}, true, peer_seed}) {
    peer_link.mtu_value = 1420;
    auto listener = std::make_unique<tcp::TcpSocket>(peer_settings);
    listening = listener->listen(site).ok();
    peer_handle = peer_sockets.add(std::move(listener));
    DeviceConfig config;
    config.ipv4 = IpAddr::v4(10, 77, 0, 2);
    device = std::make_shared<WireguardDevice>(asio::make_strand(ctx.get_executor()), config,
                                               [this](std::span<const uint8_t> bytes) {
                                                 peer_link.inbox.emplace_back(bytes.begin(), bytes.end());
                                                 return true;
                                               });
    asio::co_spawn(device->strand(), device->run(), asio::detached);
    stream = device->open_tcp(site);
  }
  ~TunnelToPeer() { close(); }
  // Called by a test before its own locals, which the session's coroutines
  // still refer to, go away.
  void close() {
    if (!device) return;
    device->stop();
    stream.reset();
    drain();
    device.reset();
    drain();
  }

  tcp::TcpSocket& peer() { return *peer_sockets.get(peer_handle); }
  void drain() {
    while (ctx.poll() > 0) {
    }
  }
  // One round: the engine side runs what is ready, the peer takes its turn
  // (`peer_turn`) and answers, its packets go back into the tunnel.
  template <typename PeerTurn>
  void round(PeerTurn peer_turn) {
    drain();
    peer_turn(peer());
    peer_iface.poll(steady_micros(), peer_link, peer_sockets);
    while (!peer_link.outbox.empty()) {
      netstack::Packet pkt = std::move(peer_link.outbox.front());
      peer_link.outbox.pop_front();
      asio::post(device->strand(), [device = device, bytes = std::vector<uint8_t>(pkt.begin(), pkt.end())]() mutable {
        device->input(std::move(bytes));
      });
    }
    drain();
  }
  void round() {
    round([](tcp::TcpSocket&) {});
  }

  const NetSocketAddr site{IpAddr::v4(10, 77, 0, 1), 80};
  asio::io_context ctx;
  tcp::testing::QueueDevice peer_link;
  tcp::Interface peer_iface;
  tcp::SocketSet peer_sockets;
  tcp::SocketHandle peer_handle{};
  bool listening = false;
  std::shared_ptr<WireguardDevice> device;
  ProxyStreamPtr stream;
};

// The session writes 4 MiB in relay-sized chunks while the peer reads
// nothing for a while: its window closes, and the writer must be held back
// then instead of having its whole upload taken into the device's queues
// (a client that has handed over everything waits for the answer and sees
// no progress while the stack is still sending). Once the peer reads, every
// byte arrives in order.
TEST(WireguardDevice, AWriterStaysCloseToWhatThePeerReceivedAndEveryByteArrives) {
  tcp::TcpSettings peer_settings;
  peer_settings.rx_buffer = 32768;
  TunnelToPeer t(7, peer_settings);
  ASSERT_TRUE(t.listening);
  auto& stream = t.stream;
  auto& ctx = t.ctx;

  constexpr size_t kChunk = 64 << 10;
  constexpr size_t kTotal = 4 << 20;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 11));
  size_t written = 0;
  bool write_failed = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (written < kTotal) {
          auto r = co_await stream->write_some(asio::buffer(data.data() + written, std::min(kChunk, kTotal - written)));
          if (r.ec) {
            write_failed = true;
            co_return;
          }
          written += r.n;
        }
      },
      asio::detached);

  std::vector<uint8_t> received;
  std::vector<uint8_t> buf(65536);
  size_t most_ahead = 0;
  auto round = [&] {
    t.round();
    most_ahead = std::max(most_ahead, written - received.size());
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // The peer does not read: its buffer fills and the window closes.
  while (t.peer().recv_queued() < peer_settings.rx_buffer &&
         std::chrono::steady_clock::now() < give_up) {
    round();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(t.peer().recv_queued(), peer_settings.rx_buffer);
  for (int i = 0; i < 50; ++i) round();
  EXPECT_LT(written, kTotal / 4) << "the writer was not held back by the closed window";

  // Now the peer reads everything.
  while (received.size() < kTotal && !write_failed && std::chrono::steady_clock::now() < give_up) {
    round();
    size_t n;
    while ((n = t.peer().recv_slice(buf)) > 0) received.insert(received.end(), buf.begin(), buf.begin() + n);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_FALSE(write_failed);
  EXPECT_EQ(written, kTotal);
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == data);
  // The socket's send buffer, the chunk it took in part, and a few queued.
  EXPECT_LE(most_ahead, peer_settings.rx_buffer + WireguardDevice::kSocketBuffer + 6 * kChunk);
  t.close();
}

// The other direction: the peer sends 16 MiB while the session reads
// nothing. The device must stop taking the bytes once a bounded amount waits
// for the session, so that the socket's window closes and the peer is held
// back, instead of queueing the whole download in the engine. Once the
// session reads, every byte arrives in order.
TEST(WireguardDevice, ASlowReaderClosesTheWindowTowardsThePeerAndEveryByteArrives) {
  TunnelToPeer t(9, tcp::TcpSettings{});
  ASSERT_TRUE(t.listening);
  auto& stream = t.stream;
  auto& ctx = t.ctx;

  constexpr size_t kTotal = 16 << 20;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + (i >> 12));
  size_t handed = 0;  // given to the peer's socket
  auto peer_delivered = [&] { return handed - t.peer().send_queued(); };
  auto round = [&] {
    t.round([&](tcp::TcpSocket& p) {
      if (p.may_send() && handed < kTotal) handed += p.send_slice({data.data() + handed, kTotal - handed});
    });
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);

  // Nothing is read: run until the peer has made no progress for a while
  // (every byte it sent acknowledged, the rest waiting on a closed window).
  size_t last = 0;
  int still = 0;
  while (still < 200 && std::chrono::steady_clock::now() < give_up) {
    round();
    const size_t now_delivered = peer_delivered();
    still = now_delivered == last && handed > 0 ? still + 1 : 0;
    last = now_delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(still, 200) << "the peer kept sending";
  // The device socket's buffer, what waits for the reader, one chunk more.
  EXPECT_LE(last, WireguardDevice::kSocketBuffer + WireguardDevice::kStreamBytesAhead + 65535) << "the engine took the download into its queues";
  EXPECT_GT(last, 0u);

  // Now the session reads everything.
  std::vector<uint8_t> received;
  bool read_done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(16384);
        while (received.size() < kTotal) {
          auto r = co_await stream->read_some(asio::buffer(buf));
          if (r.ec || r.n == 0) break;
          received.insert(received.end(), buf.begin(), buf.begin() + r.n);
        }
        read_done = true;
      },
      asio::detached);
  while (!read_done && std::chrono::steady_clock::now() < give_up) {
    round();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == data);
  t.close();
}

}  // namespace
}  // namespace skarn::proxy::wireguard
