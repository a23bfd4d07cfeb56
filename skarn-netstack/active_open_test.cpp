// The protocol engine on its own (as a WireGuard device drives it) opening
// a connection outward to the kernel's TCP through a TUN device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "skarn-netstack/testing/tun_harness.h"
#include "skarn-netstack/tcp/interface.h"

namespace skarn::netstack {
namespace {

using namespace tcp;

// The engine's device straight over the TUN descriptor.
class TunFdDevice final : public Device {
 public:
  explicit TunFdDevice(int fd) : fd_(fd) {}
  size_t mtu() const override { return 1500; }
  bool receive(Packet& out) override {
    out.resize(2048);
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n <= 0) return false;
    out.resize(size_t(n));
    return true;
  }
  bool can_transmit() override { return true; }
  Packet buffer(size_t len) override { return Packet(len); }
  void transmit(Packet&& p) override { (void)!::write(fd_, p.data(), p.size()); }
  void release(Packet&&) override {}

 private:
  int fd_;
};

Micros now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(ActiveOpen, ConnectsToAKernelServerAndGetsItsDataEchoed) {
  std::string why = testing::namespaces_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << "active-open kernel test skipped: " << why;
  std::string error;
  auto ns = testing::TunNamespace::create("ao", &error);
  ASSERT_TRUE(ns) << error;

  // The kernel side: an echo server on 10.1.0.2:7000 inside the namespace.
  std::thread server([&] {
    if (!ns->enter_on_this_thread()) return;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    inet_pton(AF_INET, "10.1.0.2", &a.sin_addr);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return;
    int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(c, buf.data() + off, size_t(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
    shutdown(c, SHUT_WR);
    close(c);
    close(l);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Interface iface(InterfaceConfig{{}, true, 99});
  SocketSet sockets;
  TunFdDevice dev(ns->tun_fd());
  TcpSettings settings;
  settings.keep_alive = 28 * kSeconds;
  settings.timeout = 60 * kSeconds;
  auto sock = std::make_unique<TcpSocket>(settings);
  SocketAddr local, remote;
  ASSERT_TRUE(packet::IpAddr::parse("10.1.0.1", local.ip));
  ASSERT_TRUE(packet::IpAddr::parse("10.1.0.2", remote.ip));
  local.port = uint16_t(40000 + iface.random32() % 20000);
  remote.port = 7000;
  ASSERT_TRUE(sock->connect(remote, local, iface.random32()));
  auto h = sockets.add(std::move(sock));

  std::vector<uint8_t> data(4 << 20);
  std::mt19937 rng(5);
  for (auto& b : data) b = uint8_t(rng());
  std::vector<uint8_t> echoed;
  size_t sent = 0;
  bool closed = false;
  std::vector<uint8_t> buf(65536);
  auto deadline = now_us() + 30 * kSeconds;
  while (now_us() < deadline) {
    TcpSocket& s = *sockets.get(h);
    if (s.may_send() && sent < data.size()) sent += s.send_slice({data.data() + sent, data.size() - sent});
    if (!closed && sent == data.size() && s.send_queued() == 0) {
      s.close();
      closed = true;
    }
    size_t n;
    while ((n = s.recv_slice(buf)) > 0) echoed.insert(echoed.end(), buf.begin(), buf.begin() + n);
    if (s.state() == TcpState::TimeWait || s.state() == TcpState::Closed) break;
    iface.poll(now_us(), dev, sockets);
    auto delay = iface.poll_delay(now_us(), sockets);
    pollfd p{ns->tun_fd(), POLLIN, 0};
    int timeout_ms = delay ? int(std::min<Micros>(*delay / 1000, 100)) : 100;
    if (!delay || *delay > 0) ::poll(&p, 1, timeout_ms);
  }
  server.join();
  TcpSocket& s = *sockets.get(h);
  EXPECT_FALSE(s.reset());
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  EXPECT_TRUE(s.state() == TcpState::TimeWait || s.state() == TcpState::Closed)
      << state_name(s.state());
}

}  // namespace
}  // namespace skarn::netstack
