/*
 * Lets a test stand where a device's network stack would be. Packets go into the engine through
 * skarn_packet_input, and what the engine sends back arrives in Host::capture, which queues it.
 * TunTcpClient builds its segments by hand and picks the answers to its own address and port out
 * of that queue, while the servers are real sockets at the far end of the engine's connections.
 * The queue is shared by the capturing thread and the test, under Host's mutex, and a wait on it
 * gives up after 10 s.
 */
#pragma once

// The host side of the packet-flow bridge for tests: a capture callback
// that plays the system's packet flow, hand-made IP packets, loopback
// servers and a TCP client driven packet by packet through the tun.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skarn-ffi/include/skarn.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"

namespace skarn::ffi::testing {

using Packet = std::vector<std::uint8_t>;
namespace pk = skarn::netstack::packet;
using Clock = std::chrono::steady_clock;

inline pk::SocketAddr addr(const char* ip, std::uint16_t port) {
  pk::SocketAddr a;
  // A text that does not parse fails the test but does not stop it.
  EXPECT_TRUE(pk::IpAddr::parse(ip, a.ip)) << ip;
  a.port = port;
  return a;
}

// The host side: every packet the engine hands out, with its IP version.
struct Host {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<Packet, std::uint32_t>> packets;

  // Static so that it can be passed as a C callback; `context` is the Host, which must outlive the
  // registration. The bytes are copied into the queue, so the engine's buffer is not needed after
  // the return.
  static void capture(const std::uint8_t* p, std::size_t n, std::uint32_t version, void* context) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard lock(host->mutex);
    host->packets.emplace_back(Packet(p, p + n), version);
    host->cv.notify_all();
  }
  // The first packet that `match` accepts within 10 s (others stay queued).
  std::optional<Packet> wait_for(const std::function<bool(const pk::IpPacketView&)>& match) {
    // The lock is held from the scan to the wait, so a packet that arrives in between cannot be
    // missed. `match` runs under this mutex and must not call back into the Host.
    std::unique_lock lock(mutex);
    // One deadline for the whole call: packets that don't match wake the loop but don't extend it.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (auto it = packets.begin(); it != packets.end(); ++it) {
        auto ip = pk::check_ip_packet(it->first);
        if (ip && match(*ip)) {
          // The version passed beside the packet must agree with the one in its header.
          EXPECT_EQ(it->second, ip->version);
          Packet p = std::move(it->first);
          packets.erase(it);
          return p;
        }
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // Whether a queued packet matches, without waiting.
  bool any(const std::function<bool(const pk::IpPacketView&)>& match) {
    std::lock_guard lock(mutex);
    for (const auto& [p, version] : packets) {
      auto ip = pk::check_ip_packet(p);
      if (ip && match(*ip)) return true;
    }
    return false;
  }
};

inline bool input(const Packet& p) { return skarn_packet_input(p.data(), p.size()); }

// `seg` is a copy, so setting the ports leaves the caller's segment alone. The lengths are worked
// out first because the IP header carries the total: "hello" over IPv4 without TCP options is 20 +
// 20 + 5 = 45 bytes. write_tcp needs both addresses because the TCP checksum covers them.
inline Packet tcp_packet(const pk::SocketAddr& from, const pk::SocketAddr& to, pk::TcpSegment seg) {
  seg.src_port = from.port;
  seg.dst_port = to.port;
  std::size_t tcp_len = pk::tcp_header_len(seg) + seg.payload.size();
  Packet p(pk::ip_header_len(from.ip.v6) + tcp_len);
  std::size_t hl = pk::write_ip_header(p.data(), {from.ip, to.ip, pk::ip_protocol::kTcp, 64, 0, true}, tcp_len);
  pk::write_tcp(p.data() + hl, seg, from.ip, to.ip);
  return p;
}

// A plain socket server on loopback, on a thread of its own.
struct Server {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  // The thread uses fd, so it is joined before the socket is closed.
  ~Server() {
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }
};

// Returns void because the ASSERT macros need it; the socket and its port are left in `s`.
inline void open_server(Server& s, bool v6, int type) {
  s.fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
  ASSERT_GE(s.fd, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads it back.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  if (type == SOCK_STREAM) ASSERT_EQ(::listen(s.fd, 4), 0);
  ASSERT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  s.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // A receive on this socket gives up after 10 s, so a UDP server that gets nothing still ends and
  // can be joined.
  timeval tv{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Accepts one connection, reads "hello", answers "world", reads to the end
// and closes; `received` holds what came.
inline void hello_world_server(Server& s, bool v6, std::string& received) {
  open_server(s, v6, SOCK_STREAM);
  // The thread holds references to `s` and `received`: both must outlive it, and the test may read
  // `received` only after the join.
  s.thread = std::thread([&s, &received] {
    int c = ::accept(s.fd, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[64];
    // TCP may deliver "hello" in pieces, so one read is not enough.
    while (received.size() < 5) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, std::size_t(n));
    }
    ssize_t w = ::write(c, "world", 5);
    (void)w;
    // Ends on the peer's close (0) as well as on a timeout or an error (-1).
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, std::size_t(n));
    }
    ::close(c);
  });
}

// Echoes a single datagram to its sender, then the thread ends; a second datagram gets no answer.
inline void udp_echo_server(Server& s) {
  open_server(s, false, SOCK_DGRAM);
  s.thread = std::thread([&s] {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(s.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) ::sendto(s.fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
}

inline std::optional<pk::TcpSegment> tcp_of(const Packet& p) {
  auto ip = pk::check_ip_packet(p);
  if (!ip || ip->protocol != pk::ip_protocol::kTcp) return std::nullopt;
  auto seg = pk::parse_tcp(ip->payload, ip->src, ip->dst, true);
  if (!seg) return std::nullopt;
  return *seg;
}

// With `with_payload` set, bare acknowledgements are passed over and stay in the queue.
inline auto tcp_to(const pk::SocketAddr& client, bool with_payload) {
  return [client, with_payload](const pk::IpPacketView& ip) {
    if (ip.protocol != pk::ip_protocol::kTcp || !(ip.dst == client.ip)) return false;
    auto seg = pk::parse_tcp(ip.payload, ip.src, ip.dst, false);
    return seg && seg->dst_port == client.port && (!with_payload || !seg->payload.empty());
  };
}

// A TCP client behind the tun, driven packet by packet: the handshake, data
// both ways, and the end the engine sends (FIN or RST).
class TunTcpClient {
 public:
  TunTcpClient(Host& host, pk::SocketAddr client, pk::SocketAddr server)
      : host_(host), client_(client), server_(server) {}

  // SYN, SYN-ACK, ACK; false when the engine does not answer.
  bool connect() {
    pk::TcpSegment syn;
    // A SYN takes up one sequence number. It is sent as 1000, so mine_, at 1001, is already right
    // for the first data byte.
    syn.seq = mine_ - 1;
    syn.flags = pk::tcp_flag::kSyn;
    syn.window = 65535;
    syn.mss = 1360;
    if (!input(tcp_packet(client_, server_, syn))) return false;
    auto synack = host_.wait_for(segment_with(pk::tcp_flag::kSyn | pk::tcp_flag::kAck));
    if (!synack) return false;
    // One past the engine's SYN, which also counts as one.
    their_ = tcp_of(*synack)->seq + 1;
    return input(tcp_packet(client_, server_, ack_segment(pk::tcp_flag::kAck)));
  }
  // Sends everything as one segment and neither waits for an acknowledgement nor resends, so the
  // data must fit in one packet. "hello" moves mine_ from 1001 to 1006.
  bool send(std::string_view data) {
    pk::TcpSegment seg = ack_segment(pk::tcp_flag::kAck | pk::tcp_flag::kPsh);
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    seg.payload = bytes;
    bool ok = input(tcp_packet(client_, server_, seg));
    mine_ += std::uint32_t(data.size());
    return ok;
  }
  // Collects payload until `n` bytes came (acknowledging each piece).
  std::string receive(std::size_t n) {
    // Pieces are taken whole, so the result can be longer than `n`; it is shorter when no payload
    // comes for 10 s.
    std::string got;
    while (got.size() < n) {
      auto p = host_.wait_for(tcp_to(client_, true));
      if (!p) break;
      auto seg = *tcp_of(*p);
      got.append(seg.payload.begin(), seg.payload.end());
      // The next byte expected: a segment at 5000 with 5 bytes is acknowledged with 5005. Without
      // the acknowledgement the engine would resend and in time stop at the full window.
      their_ = seg.seq + std::uint32_t(seg.payload.size());
      input(tcp_packet(client_, server_, ack_segment(pk::tcp_flag::kAck)));
    }
    return got;
  }
  // True once the engine ended the connection with a FIN or a RST.
  bool wait_end() {
    // Either flag is enough here, whereas segment_with wants all of its flags set.
    return host_.wait_for([this](const pk::IpPacketView& ip) {
      if (ip.protocol != pk::ip_protocol::kTcp || !(ip.dst == client_.ip)) return false;
      auto seg = pk::parse_tcp(ip.payload, ip.src, ip.dst, false);
      return seg && seg->dst_port == client_.port &&
             (seg->flags & (pk::tcp_flag::kFin | pk::tcp_flag::kRst)) != 0;
    }).has_value();
  }

 private:
  std::function<bool(const pk::IpPacketView&)> segment_with(std::uint8_t flags) {
    return [this, flags](const pk::IpPacketView& ip) {
      if (ip.protocol != pk::ip_protocol::kTcp || !(ip.dst == client_.ip)) return false;
      auto seg = pk::parse_tcp(ip.payload, ip.src, ip.dst, true);
      return seg && seg->dst_port == client_.port && (seg->flags & flags) == flags;
    };
  }
  pk::TcpSegment ack_segment(std::uint8_t flags) const {
    pk::TcpSegment seg;
    seg.seq = mine_;
    seg.ack = their_;
    seg.flags = flags;
    seg.window = 65535;
    return seg;
  }

  Host& host_;
  pk::SocketAddr client_;
  pk::SocketAddr server_;
  // Next sequence number to send; their_ is the next one expected from the engine and means
  // nothing before connect().
  std::uint32_t mine_ = 1001;
  std::uint32_t their_ = 0;
};

}  // namespace skarn::ffi::testing
