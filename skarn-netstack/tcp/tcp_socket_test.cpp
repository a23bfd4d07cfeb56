#include "skarn-netstack/tcp/tcp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/packet/checksum.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/tcp/interface.h"
#include "skarn-netstack/tcp/test_packets.h"
#include "skarn-netstack/tcp/test_wire.h"

namespace skarn::netstack::tcp {
namespace {

using namespace packet;
using testing::QueueDevice;
using testing::Wire;

constexpr auto tcp_addr = testing::socket_addr;
constexpr auto build = testing::tcp_packet;

TcpSegment parse(const Packet& p) {
  auto ip = check_ip_packet(p);
  EXPECT_TRUE(ip);
  auto seg = parse_tcp(ip->payload, ip->src, ip->dst, true);
  EXPECT_TRUE(seg);
  return *seg;
}

TcpSettings plain_settings() {
  TcpSettings s;
  s.keep_alive = 28 * kSeconds;
  s.timeout = 60 * kSeconds;
  return s;
}

// A listening interface on the far side of a hand-driven client.
struct HandPeer : ::testing::TestWithParam<bool> {
  bool v6 = GetParam();
  SocketAddr client = tcp_addr(v6 ? "fd00::2" : "10.0.0.2", 40000);
  SocketAddr server = tcp_addr(v6 ? "2001:db8::80" : "93.184.216.34", 443);
  Interface iface{InterfaceConfig{{}, true, 1}};
  SocketSet sockets;
  QueueDevice dev;
  SocketHandle h;
  Micros now = 1 * kSeconds;
  std::vector<uint8_t> payload_store;

  void SetUp() override {
    auto s = std::make_unique<TcpSocket>(plain_settings());
    ASSERT_TRUE(s->listen(server, client));
    h = sockets.add(std::move(s));
  }
  TcpSocket& sock() { return *sockets.get(h); }
  std::vector<TcpSegment> exchange(std::vector<TcpSegment> in, std::vector<Packet>* raw = nullptr) {
    for (auto& s : in) dev.inbox.push_back(build(client, server, s));
    iface.poll(now, dev, sockets);
    std::vector<TcpSegment> out;
    keep_.clear();
    while (!dev.outbox.empty()) {
      keep_.push_back(std::move(dev.outbox.front()));
      dev.outbox.pop_front();
    }
    for (auto& p : keep_) out.push_back(parse(p));
    if (raw) *raw = keep_;
    return out;
  }
  std::vector<Packet> keep_;

  // A fresh listening socket for the next connection, from a new client port.
  void renew() {
    sockets.remove(h);
    client.port += 1;
    auto s = std::make_unique<TcpSocket>(plain_settings());
    ASSERT_TRUE(s->listen(server, client));
    h = sockets.add(std::move(s));
  }
  // Completes the handshake without options; the client offers `window`.
  // Returns the server's first data sequence number.
  uint32_t establish(uint16_t window) {
    TcpSegment syn;
    syn.seq = 1;
    syn.flags = tcp_flag::kSyn;
    syn.window = 65535;
    auto out = exchange({syn});
    EXPECT_EQ(out.size(), 1u);
    TcpSegment ack = client_ack(out.empty() ? 0 : out[0].seq + 1, window);
    exchange({ack});
    EXPECT_EQ(sock().state(), TcpState::Established);
    return ack.ack;
  }
  // A pure ACK from the client, which has sent nothing beyond its SYN.
  static TcpSegment client_ack(uint32_t ack_no, uint16_t window) {
    TcpSegment ack;
    ack.seq = 2;
    ack.ack = ack_no;
    ack.flags = tcp_flag::kAck;
    ack.window = window;
    return ack;
  }
  void queue(size_t n) {
    payload_store.assign(n, 'd');
    EXPECT_EQ(sock().send_slice(payload_store), n);
  }
  // Advances to the socket's next timer and polls.
  std::vector<TcpSegment> next_timer() {
    auto delay = iface.poll_delay(now, sockets);
    EXPECT_TRUE(delay);
    now += delay ? std::max<Micros>(*delay, 1) : kSeconds;
    return exchange({});
  }
};

TEST_P(HandPeer, HandshakeDataBothWaysAndOrderlyClose) {
  TcpSegment syn;
  syn.seq = 1000;
  syn.flags = tcp_flag::kSyn;
  syn.window = 65535;
  syn.mss = 1400;
  syn.window_scale = 7;
  syn.sack_permitted = true;
  syn.timestamp = {{5, 0}};
  auto out = exchange({syn});
  ASSERT_EQ(out.size(), 1u);
  TcpSegment synack = out[0];
  EXPECT_EQ(synack.flags, tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_EQ(synack.ack, 1001u);
  EXPECT_EQ(synack.mss, v6 ? 1440 : 1460);
  EXPECT_EQ(synack.window_scale, 3);  // 256 KiB needs a shift of 3
  EXPECT_TRUE(synack.sack_permitted);
  ASSERT_TRUE(synack.timestamp);
  EXPECT_EQ(synack.timestamp->second, 5u);
  EXPECT_EQ(sock().state(), TcpState::SynReceived);

  // A retransmitted SYN gets the same SYN-ACK again.
  out = exchange({syn});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, synack.seq);

  uint32_t s_iss = synack.seq;
  TcpSegment ack;
  ack.seq = 1001;
  ack.ack = s_iss + 1;
  ack.flags = tcp_flag::kAck;
  ack.window = 512;  // x 128
  ack.timestamp = {{6, synack.timestamp->first}};
  std::string hello = "hello, server";
  TcpSegment data = ack;
  data.flags |= tcp_flag::kPsh;
  data.payload = {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()};
  out = exchange({ack, data});
  EXPECT_EQ(sock().state(), TcpState::Established);
  EXPECT_TRUE(out.empty());  // the ACK is delayed
  now += 10 * kMillis;
  out = exchange({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, 1001u + hello.size());

  std::vector<uint8_t> got(64);
  size_t n = sock().recv_slice(got);
  EXPECT_EQ(std::string(got.begin(), got.begin() + n), hello);

  std::string reply = "hello, client";
  EXPECT_EQ(sock().send_slice({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}),
            reply.size());
  out = exchange({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), reply);
  EXPECT_EQ(out[0].seq, s_iss + 1);

  // The client closes after acknowledging; the server follows.
  TcpSegment fin = ack;
  fin.seq = 1001 + uint32_t(hello.size());
  fin.ack = s_iss + 1 + uint32_t(reply.size());
  fin.flags = tcp_flag::kAck | tcp_flag::kFin;
  out = exchange({fin});
  EXPECT_EQ(sock().state(), TcpState::CloseWait);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, fin.seq + 1);
  sock().close();
  out = exchange({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(tcp_flag::kFin));
  EXPECT_EQ(sock().state(), TcpState::LastAck);
  TcpSegment last = ack;
  last.seq = fin.seq + 1;
  last.ack = out[0].seq + 1;
  exchange({last});
  EXPECT_EQ(sock().state(), TcpState::Closed);
}

TEST_P(HandPeer, RefusesStrayAndUnexpectedSegments) {
  // A segment of another pair finds no socket: RST with its ACK number.
  SocketAddr other = client;
  other.port = 40001;
  TcpSegment stray;
  stray.seq = 7;
  stray.ack = 99;
  stray.flags = tcp_flag::kAck;
  dev.inbox.push_back(build(other, server, stray));
  iface.poll(now, dev, sockets);
  ASSERT_EQ(dev.outbox.size(), 1u);
  auto rst = parse(dev.outbox.front());
  dev.outbox.clear();
  EXPECT_EQ(rst.flags, tcp_flag::kRst);
  EXPECT_EQ(rst.seq, 99u);

  // The exact-pair listener ignores a SYN of another client.
  TcpSegment syn;
  syn.seq = 1;
  syn.flags = tcp_flag::kSyn;
  syn.window = 1000;
  dev.inbox.push_back(build(other, server, syn));
  iface.poll(now, dev, sockets);
  EXPECT_EQ(sock().state(), TcpState::Listen);
  dev.outbox.clear();

  // Established, an in-window RST that is not exact only draws a challenge
  // ACK; the exact one resets.
  auto out = exchange({syn});
  TcpSegment ack;
  ack.seq = 2;
  ack.ack = out[0].seq + 1;
  ack.flags = tcp_flag::kAck;
  ack.window = 1000;
  exchange({ack});
  ASSERT_EQ(sock().state(), TcpState::Established);
  TcpSegment r;
  r.seq = 10;
  r.flags = tcp_flag::kRst;
  out = exchange({r});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, tcp_flag::kAck);
  EXPECT_EQ(sock().state(), TcpState::Established);
  r.seq = 2;
  exchange({r});
  EXPECT_EQ(sock().state(), TcpState::Closed);
  EXPECT_TRUE(sock().reset());
}

TEST_P(HandPeer, ChecksTcpChecksumsUnlessTheDeviceDid) {
  TcpSegment syn;
  syn.seq = 1;
  syn.flags = tcp_flag::kSyn;
  syn.window = 1000;
  Packet bad = build(client, server, syn);
  bad.back() ^= 0x40;  // the last header byte (the urgent pointer) flipped
  dev.inbox.push_back(bad);
  iface.poll(now, dev, sockets);
  EXPECT_TRUE(dev.outbox.empty());
  EXPECT_EQ(sock().state(), TcpState::Listen);
  EXPECT_EQ(iface.stats().dropped, 1u);

  // A device that checked what it hands over (or whose sender is this
  // machine's kernel, which leaves TCP checksums to the device): no pass
  // over the bytes here, the same packet is taken.
  InterfaceConfig trusting{{}, true, 1};
  trusting.verify_tcp_checksum = false;
  Interface trusted(trusting);
  dev.inbox.push_back(bad);
  trusted.poll(now, dev, sockets);
  ASSERT_EQ(dev.outbox.size(), 1u);
  EXPECT_EQ(parse(dev.outbox.front()).flags, tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_EQ(sock().state(), TcpState::SynReceived);
}

TEST_P(HandPeer, AnOwedAckBeforeTheHandshakeEndsWaitsForTheSynAckRetransmission) {
  TcpSegment syn;
  syn.seq = 1000;
  syn.flags = tcp_flag::kSyn;
  syn.window = 65535;
  ASSERT_EQ(exchange({syn}).size(), 1u);
  ASSERT_EQ(sock().state(), TcpState::SynReceived);
  // An old segment owes the peer an ACK, which only the SYN-ACK can carry
  // while ours is unacknowledged: nothing is due before the retransmission
  // timer (a zero delay here had the poller spinning).
  TcpSegment old;
  old.seq = 500;
  old.flags = tcp_flag::kAck;
  old.window = 1000;
  EXPECT_TRUE(exchange({old}).empty());
  auto delay = iface.poll_delay(now, sockets);
  ASSERT_TRUE(delay);
  EXPECT_GT(*delay, 0);
  now += *delay;
  auto out = exchange({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_EQ(out[0].ack, 1001u);
  delay = iface.poll_delay(now, sockets);
  ASSERT_TRUE(delay);
  EXPECT_GT(*delay, 0);
}

TEST_P(HandPeer, InOrderDataGoesToTheDirectReceiverWhileTheBufferIsEmpty) {
  const uint32_t server_next = establish(65535);
  std::string direct;
  size_t room = 1000;  // the reader takes this much, the rest waits
  sock().set_direct_receiver([&](std::span<const uint8_t> d, Packet*) {
    size_t n = std::min(room, d.size());
    direct.append(d.begin(), d.begin() + n);
    room -= n;
    return n;
  });
  auto segment = [&](uint32_t seq, const std::string& text) {
    TcpSegment seg = client_ack(server_next, 65535);
    seg.seq = seq;
    seg.payload = {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    return seg;
  };
  std::string a(4000, 'a'), b(1000, 'b'), c(1000, 'c');
  exchange({segment(2, a)});
  EXPECT_EQ(direct, a.substr(0, 1000));
  ASSERT_EQ(sock().recv_queued(), 3000u);
  // With bytes waiting in the buffer, the next in-order ones queue behind
  // them, whatever room the reader has.
  room = 100000;
  exchange({segment(4002, b)});
  EXPECT_EQ(direct.size(), 1000u);
  std::string rest(sock().recv_queued(), '\0');
  ASSERT_EQ(sock().recv_slice({reinterpret_cast<uint8_t*>(rest.data()), rest.size()}), 4000u);
  EXPECT_EQ(rest, a.substr(1000) + b);
  // Out of order: held in the buffer, and the segment that fills the hole
  // joins it there, in order.
  exchange({segment(6002, c)});
  exchange({segment(5002, b)});
  EXPECT_EQ(direct.size(), 1000u);
  rest.assign(sock().recv_queued(), '\0');
  ASSERT_EQ(sock().recv_slice({reinterpret_cast<uint8_t*>(rest.data()), rest.size()}), 2000u);
  EXPECT_EQ(rest, b + c);
  // Empty again: the direct path takes over.
  exchange({segment(7002, a)});
  EXPECT_EQ(direct, a.substr(0, 1000) + a);
  EXPECT_EQ(sock().recv_queued(), 0u);
}

// A window for a 10 Gbit/s path: a 4 MiB receive buffer is offered through
// window scaling, and a 64 KB segment (one read of an offloading device)
// is taken whole and acknowledged at once with the window it leaves.
TEST_P(HandPeer, AFourMebibyteBufferIsOfferedScaledAndTakesASuperSegmentWhole) {
  constexpr size_t kBuffer = 4 << 20;
  sockets.remove(h);
  TcpSettings settings = plain_settings();
  settings.rx_buffer = kBuffer;
  auto s = std::make_unique<TcpSocket>(settings);
  ASSERT_TRUE(s->listen(server, client));
  h = sockets.add(std::move(s));
  TcpSegment syn;
  syn.seq = 1;
  syn.flags = tcp_flag::kSyn;
  syn.window = 65535;
  syn.window_scale = 7;
  auto out = exchange({syn});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].window_scale);
  EXPECT_EQ(*out[0].window_scale, 7);
  const uint32_t server_next = out[0].seq + 1;
  exchange({client_ack(server_next, 1024)});
  ASSERT_EQ(sock().state(), TcpState::Established);

  std::string super(65000, 's');
  TcpSegment seg = client_ack(server_next, 1024);
  seg.payload = {reinterpret_cast<const uint8_t*>(super.data()), super.size()};
  auto acks = exchange({seg});
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, 2u + 65000u);
  EXPECT_EQ(acks[0].window, (kBuffer - 65000) >> 7);
  EXPECT_EQ(sock().recv_queued(), 65000u);
}

TEST_P(HandPeer, RetransmitsUnacknowledgedDataOnTimeoutWithBackoff) {
  TcpSegment syn;
  syn.seq = 1;
  syn.flags = tcp_flag::kSyn;
  syn.window = 65535;
  auto out = exchange({syn});
  TcpSegment ack;
  ack.seq = 2;
  ack.ack = out[0].seq + 1;
  ack.flags = tcp_flag::kAck;
  ack.window = 65535;
  exchange({ack});
  uint8_t byte = 'x';
  sock().send_slice({&byte, 1});
  out = exchange({});
  ASSERT_EQ(out.size(), 1u);
  // Unanswered: resent after the initial 1 s RTO, then after 2 s.
  auto delay = iface.poll_delay(now, sockets);
  ASSERT_TRUE(delay);
  EXPECT_EQ(*delay, 1 * kSeconds);
  now += *delay;
  out = exchange({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, ack.ack);
  EXPECT_EQ(out[0].payload.size(), 1u);
  EXPECT_EQ(*iface.poll_delay(now, sockets), 2 * kSeconds);
  // Nothing heard for 60 s: the connection is aborted with RST.
  for (int i = 0; i < 20 && sock().state() != TcpState::Closed; ++i) {
    now += *iface.poll_delay(now, sockets);
    out = exchange({});
  }
  EXPECT_EQ(sock().state(), TcpState::Closed);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().has(tcp_flag::kRst));
}

// Three ACKs that repeat the cumulative ACK are a loss signal only while
// data is in flight under an open window; those that answer a probe of a
// closed window tell of flow control and must not set off a retransmission.
TEST_P(HandPeer, OnlyDuplicateAcksOfAnOpenWindowStartARecovery) {
  struct Case {
    const char* name;
    uint16_t window;
    uint64_t recoveries;
  };
  for (const Case& c : {Case{"answers to a zero-window probe", 0, 0}, Case{"open window", 65535, 1}}) {
    SCOPED_TRACE(c.name);
    renew();
    const uint32_t una = establish(c.window);
    queue(8000);
    auto out = exchange({});
    if (c.window == 0) {
      EXPECT_TRUE(out.empty());
      out = next_timer();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].payload.size(), 1u);
    } else {
      EXPECT_GE(out.size(), 4u);
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, una);
    const TcpSegment dup = client_ack(una, c.window);
    out = exchange({dup, dup, dup});
    const bool resent = std::any_of(out.begin(), out.end(),
                                    [&](const TcpSegment& s) { return s.seq == una && !s.payload.empty(); });
    EXPECT_EQ(sock().recoveries(), c.recoveries);
    EXPECT_EQ(resent, c.recoveries > 0);
  }
}

// A peer whose window stays closed answers every probe. The probes keep
// coming at a bounded interval (a quarter of the 60 s inactivity time-out),
// so the connection lives and a window that opens without an update from
// the peer is noticed soon; an ACK that moves resets the back-off.
TEST_P(HandPeer, ZeroWindowProbesStayWithinTheirCapAndResetWhenTheWindowOpens) {
  const uint32_t una = establish(0);
  queue(100000);
  const Micros cap = 15 * kSeconds;
  const Micros start = now;
  Micros last_probe = now, widest = 0;
  int probes = 0;
  while (now - start < 300 * kSeconds && sock().state() == TcpState::Established) {
    auto out = next_timer();
    for (const TcpSegment& s : out) {
      if (s.payload.empty()) continue;
      EXPECT_EQ(s.seq, una);
      EXPECT_EQ(s.payload.size(), 1u);
      widest = std::max(widest, now - last_probe);
      last_probe = now;
      ++probes;
    }
    if (!out.empty()) {
      EXPECT_TRUE(exchange({client_ack(una, 0)}).empty());
    }
  }
  EXPECT_EQ(sock().state(), TcpState::Established);
  EXPECT_LE(widest, cap);
  EXPECT_GE(probes, 300 / 15);
  EXPECT_EQ(sock().recoveries(), 0u);
  EXPECT_EQ(sock().timeouts(), 0u);  // probing is no retransmission time-out
  ASSERT_EQ(sock().state(), TcpState::Established);

  // The window opens, but the peer's update is lost: the next probe's
  // answer shows it, and the data follows at once from the window's edge.
  // The next probe (or nothing, after a bounded number of timers).
  auto next_probe = [&] {
    std::vector<TcpSegment> out;
    for (int i = 0; i < 100 && (out.empty() || out[0].payload.empty()); ++i) out = next_timer();
    return out;
  };
  auto out = next_probe();
  ASSERT_FALSE(out.empty());
  EXPECT_LE(now - last_probe, cap);
  out = exchange({client_ack(una, 65535)});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, una);
  size_t sent = 0;
  for (const TcpSegment& s : out) sent += s.payload.size();
  EXPECT_GT(sent, 1u);

  // All of it is acknowledged and the window closes again: the first probe
  // follows after one RTO, not after the interval reached before.
  const uint32_t acked = una + uint32_t(sent);
  EXPECT_TRUE(exchange({client_ack(acked, 0)}).empty());
  const Micros closed_at = now;
  out = next_probe();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, acked);
  EXPECT_LE(now - closed_at, RttEstimator::kInitialRto);
}

INSTANTIATE_TEST_SUITE_P(Families, HandPeer, ::testing::Values(false, true));

// A link that offloads segmentation: new data leaves as one packet of
// several MSS (with only the pseudo-header's sum in the checksum field),
// and a single MSS or less as an ordinary packet.
struct OffloadCase {
  const char* name;
  size_t bytes;        // written by the application, in MSS units plus extra
  size_t mss_units;
  size_t peer_window;  // the peer's advertised window (no scaling)
  // Expected payload of each packet sent, in the same units.
  std::vector<std::pair<size_t, size_t>> packets;  // {mss units, extra bytes}
};

// A listening socket behind an interface on an offloading link, and the
// hand-driven client it talks to.
struct OffloadWire {
  explicit OffloadWire(bool v6) : v6(v6) {}
  bool v6;
  SocketAddr client = tcp_addr(v6 ? "fd00::2" : "10.0.0.2", 40000);
  SocketAddr server = tcp_addr(v6 ? "2001:db8::80" : "93.184.216.34", 443);
  Interface iface{InterfaceConfig{{}, true, 1, 64, 65535}};
  SocketSet sockets;
  QueueDevice dev;
  Micros now = 1 * kSeconds;
  size_t mss = v6 ? 1440 : 1460;

  std::vector<Packet> exchange(std::vector<TcpSegment> in) {
    for (auto& s : in) dev.inbox.push_back(build(client, server, s));
    iface.poll(now, dev, sockets);
    std::vector<Packet> out(dev.outbox.begin(), dev.outbox.end());
    dev.outbox.clear();
    return out;
  }
  SocketHandle listen() {
    auto s = std::make_unique<TcpSocket>(plain_settings());
    EXPECT_TRUE(s->listen(server, client));
    return sockets.add(std::move(s));
  }
  // The client's SYN, offering a full-sized MSS.
  TcpSegment syn(uint16_t window) const {
    TcpSegment s;
    s.seq = 1000;
    s.flags = tcp_flag::kSyn;
    s.window = window;
    s.mss = uint16_t(mss);
    return s;
  }
};

// The third parameter: the device takes packets in parts, their payload
// from the socket's buffer, instead of packets the interface copied it into.
struct OffloadPeer : ::testing::TestWithParam<std::tuple<bool, OffloadCase, bool>>, OffloadWire {
  OffloadPeer() : OffloadWire(std::get<0>(GetParam())) {}
  const OffloadCase& c = std::get<1>(GetParam());
  bool parts = std::get<2>(GetParam());
};

TEST_P(OffloadPeer, NewDataLeavesAsOneSuperSegment) {
  SocketHandle h = listen();
  auto out = exchange({syn(uint16_t(c.peer_window))});
  ASSERT_EQ(out.size(), 1u);
  // Its checksum is only partial too: read it unverified.
  auto synack_ip = check_ip_packet(out[0]);
  ASSERT_TRUE(synack_ip);
  auto synack = parse_tcp(synack_ip->payload, synack_ip->src, synack_ip->dst, false);
  ASSERT_TRUE(synack);
  uint32_t iss = synack->seq;
  TcpSegment ack;
  ack.seq = 1001;
  ack.ack = iss + 1;
  ack.flags = tcp_flag::kAck;
  ack.window = uint16_t(c.peer_window);
  exchange({ack});
  ASSERT_EQ(sockets.get(h)->state(), TcpState::Established);

  size_t total = c.mss_units * mss + c.bytes;
  std::vector<uint8_t> data(total);
  std::iota(data.begin(), data.end(), uint8_t(0));
  ASSERT_EQ(sockets.get(h)->send_slice(data), total);
  dev.takes_parts = parts;
  out = exchange({});
  EXPECT_EQ(dev.taken_in_parts, parts ? out.size() : 0u);
  ASSERT_EQ(out.size(), c.packets.size());
  size_t offset = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    size_t want = c.packets[i].first * mss + c.packets[i].second;
    auto ip = check_ip_packet(out[i]);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->payload.size() - kTcpHeaderLen, want) << "packet " << i;
    EXPECT_LE(out[i].size(), 65535u);
    // The checksum field holds the pseudo-header's sum: completing it over
    // the segment gives a segment that verifies.
    auto unverified = parse_tcp(ip->payload, ip->src, ip->dst, false);
    ASSERT_TRUE(unverified);
    EXPECT_EQ(unverified->seq, iss + 1 + offset);
    EXPECT_TRUE(std::equal(unverified->payload.begin(), unverified->payload.end(), data.begin() + offset));
    Packet done = out[i];
    size_t ip_len = done.size() - ip->payload.size();
    Checksum sum;
    sum.add(done.data() + ip_len, done.size() - ip_len);
    put16(done.data() + ip_len + 16, sum.finish());
    auto again = check_ip_packet(done);
    EXPECT_TRUE(parse_tcp(again->payload, again->src, again->dst, true)) << "packet " << i;
    offset += want;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OffloadPeer,
    ::testing::Combine(
        ::testing::Values(false, true),
        ::testing::Values(OffloadCase{"ExactlyOneMss", 0, 1, 65535, {{1, 0}}},
                          OffloadCase{"OneMssAndOneByte", 1, 1, 65535, {{1, 1}}},
                          OffloadCase{"LessThanOneMss", 100, 0, 65535, {{0, 100}}},
                          // The peer's window is smaller than one segment.
                          OffloadCase{"WindowBelowOneMss", 0, 4, 1000, {{0, 1000}}},
                          // The initial congestion window (10 MSS) bounds the flight.
                          OffloadCase{"InitialWindowInOnePacket", 0, 30, 65535, {{10, 0}}},
                          OffloadCase{"WindowBetweenMultiples", 0, 8, 5000, {{0, 5000}}}),
        ::testing::Values(false, true)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "V6" : "V4") + std::get<1>(info.param).name +
             (std::get<2>(info.param) ? "InParts" : "");
    });

// Over an offloading link, a stream's last bytes short of a large packet
// wait while half of one is in flight, and go with the next ACK; with less
// in flight (a request, an answer) they go at once. Every byte arrives in
// order either way.
TEST(OffloadHold, ShortTailWaitsForTheAckOfALargeFlight) {
  OffloadWire w(false);
  auto exchange = [&w](std::vector<TcpSegment> in) { return w.exchange(std::move(in)); };
  auto& sockets = w.sockets;
  const size_t mss = w.mss;
  SocketHandle h = w.listen();
  TcpSegment syn = w.syn(65535);
  syn.window_scale = 7;
  auto out = exchange({syn});
  ASSERT_EQ(out.size(), 1u);
  auto synack_ip = check_ip_packet(out[0]);
  ASSERT_TRUE(synack_ip);
  const uint32_t iss = parse_tcp(synack_ip->payload, synack_ip->src, synack_ip->dst, false)->seq;
  TcpSegment ack;
  ack.seq = 1001;
  ack.flags = tcp_flag::kAck;
  ack.window = 65535;
  ack.ack = iss + 1;
  exchange({ack});

  std::vector<uint8_t> data(200 * mss);
  std::iota(data.begin(), data.end(), uint8_t(0));
  size_t written = 0;
  size_t received = 0;
  auto write = [&](size_t units) {
    ASSERT_EQ(sockets.get(h)->send_slice({data.data() + written, units * mss}), units * mss);
    written += units * mss;
  };
  // What went out, checked against the data in order; its payload bytes.
  auto take = [&](const std::vector<Packet>& packets) {
    size_t bytes = 0;
    for (const auto& p : packets) {
      auto ip = check_ip_packet(p);
      auto seg = parse_tcp(ip->payload, ip->src, ip->dst, false);
      EXPECT_EQ(seg->seq, iss + 1 + received);
      EXPECT_TRUE(std::equal(seg->payload.begin(), seg->payload.end(), data.begin() + received));
      received += seg->payload.size();
      bytes += seg->payload.size();
    }
    return bytes;
  };
  // An ACK per two segments, as a receiver sends them, so that the
  // congestion window grows as it would.
  size_t acked = 0;
  auto ack_up_to = [&](size_t bytes) {
    std::vector<TcpSegment> acks;
    while (acked < bytes) {
      acked = std::min(bytes, acked + 2 * mss);
      ack.ack = iss + 1 + uint32_t(acked);
      acks.push_back(ack);
    }
    return exchange(acks);
  };
  // Slow start to a flight of 40 segments, each flight all that was
  // written: a short tail with little in flight goes at once.
  write(10);
  EXPECT_EQ(take(exchange({})), 10 * mss);
  write(20);
  EXPECT_EQ(take(ack_up_to(10 * mss)), 20 * mss);
  write(40);
  EXPECT_EQ(take(ack_up_to(30 * mss)), 40 * mss);
  // 30 segments in flight after these ACKs, more than half of a large
  // packet (44 segments), and room for 20 more: 5 written wait.
  write(5);
  EXPECT_EQ(take(ack_up_to(40 * mss)), 0u);
  // The next ACKs bring them, once less than half a large packet flies.
  EXPECT_EQ(take(ack_up_to(50 * mss)), 5 * mss);
  EXPECT_EQ(received, written);
  // Nothing in flight once all is acknowledged: a short write goes at once.
  ack_up_to(received);
  write(3);
  EXPECT_EQ(take(exchange({})), 3 * mss);
}

// Two interfaces connected by a lossy wire, with a virtual clock.
struct Link {
  Interface a{InterfaceConfig{{}, true, 11}};
  Interface b{InterfaceConfig{{}, true, 22}};
  SocketSet sa, sb;
  QueueDevice da, db;
  Wire ab, ba;
  Micros now = 1 * kSeconds;

  void step() {
    a.poll(now, da, sa);
    ab.carry(da, db);
    now += 50;  // half a round trip each way
    b.poll(now, db, sb);
    ba.carry(db, da);
    now += 50;
    a.poll(now, da, sa);
    // Jump to the next timer when nothing is in flight.
    if (da.inbox.empty() && db.inbox.empty() && da.outbox.empty() && db.outbox.empty()) {
      auto d1 = a.poll_delay(now, sa), d2 = b.poll_delay(now, sb);
      Micros d = 100 * kMillis;
      if (d1) d = std::min(d, *d1);
      if (d2) d = std::min(d, *d2);
      now += std::max<Micros>(d, 1);
    }
  }
};

struct Transfer {
  double loss;
  double reorder;
  size_t bytes;
  bool features;  // window scale, SACK, timestamps
  bool store = false;  // the downloading side sends from its writer's memory
};

// A writer's memory that holds the whole download; it checks that the
// socket reads only what it took and gives back the front in order.
class WholeSendStore final : public SendStore {
 public:
  explicit WholeSendStore(const std::vector<uint8_t>& data) : data_(data) {}
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(size_t offset, size_t n) const override {
    EXPECT_LE(released + offset + n, taken);
    return {{data_.data() + released + offset, n}, {}};
  }
  void release(size_t n) override {
    released += n;
    EXPECT_LE(released, taken);
  }
  size_t taken = 0;
  size_t released = 0;

 private:
  const std::vector<uint8_t>& data_;
};

class LinkTransfer : public ::testing::TestWithParam<Transfer> {};

TEST_P(LinkTransfer, MovesDataBothWaysIntactAndClosesCleanly) {
  const Transfer t = GetParam();
  Link link;
  link.ab.loss = link.ba.loss = t.loss;
  link.ab.reorder = link.ba.reorder = t.reorder;
  TcpSettings settings = plain_settings();
  settings.window_scale = settings.sack = settings.timestamps = t.features;
  SocketAddr ca = tcp_addr("10.7.0.2", 50000), cb = tcp_addr("10.9.9.9", 80);
  auto server = std::make_unique<TcpSocket>(settings);
  ASSERT_TRUE(server->listen(cb));
  auto hb = link.sb.add(std::move(server));
  auto client = std::make_unique<TcpSocket>(settings);
  ASSERT_TRUE(client->connect(cb, ca, 0xfffff000));  // wraps the sequence space
  auto ha = link.sa.add(std::move(client));

  std::vector<uint8_t> up(t.bytes), down(t.bytes);
  std::iota(up.begin(), up.end(), uint8_t(1));
  for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 7 + (i >> 9));
  auto store = std::make_shared<WholeSendStore>(down);
  if (t.store) link.sb.get(hb)->set_send_store(store);
  std::vector<uint8_t> got_up, got_down;
  size_t sent_up = 0, sent_down = 0;
  bool closed_a = false, closed_b = false;
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < 2000000; ++i) {
    TcpSocket& A = *link.sa.get(ha);
    TcpSocket& B = *link.sb.get(hb);
    if (A.may_send() && sent_up < up.size()) {
      sent_up += A.send_slice({up.data() + sent_up, up.size() - sent_up});
    }
    if (B.may_send() && sent_down < down.size()) {
      if (t.store) {
        // The writer fills its memory in 100 KB steps, as a relay would.
        size_t n = B.send_take(std::min<size_t>(100000, down.size() - sent_down));
        store->taken += n;
        sent_down += n;
      } else {
        sent_down += B.send_slice({down.data() + sent_down, down.size() - sent_down});
      }
    }
    size_t n;
    while ((n = A.recv_slice(buf)) > 0) got_down.insert(got_down.end(), buf.begin(), buf.begin() + n);
    while ((n = B.recv_slice(buf)) > 0) got_up.insert(got_up.end(), buf.begin(), buf.begin() + n);
    if (!closed_a && sent_up == up.size() && A.send_queued() == 0) {
      A.close();
      closed_a = true;
    }
    if (!closed_b && sent_down == down.size() && B.send_queued() == 0) {
      B.close();
      closed_b = true;
    }
    bool done_a = A.state() == TcpState::TimeWait || A.state() == TcpState::Closed;
    bool done_b = B.state() == TcpState::TimeWait || B.state() == TcpState::Closed;
    if (done_a && done_b) break;
    link.step();
  }
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up);
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
  TcpSocket& A = *link.sa.get(ha);
  TcpSocket& B = *link.sb.get(hb);
  EXPECT_FALSE(A.reset());
  EXPECT_FALSE(B.reset());
  EXPECT_TRUE(A.state() == TcpState::TimeWait || A.state() == TcpState::Closed)
      << state_name(A.state());
  EXPECT_TRUE(B.state() == TcpState::TimeWait || B.state() == TcpState::Closed)
      << state_name(B.state());
  if (t.loss > 0) {
    EXPECT_GT(A.retransmits() + B.retransmits(), 0u);
  }
  // Virtual time used, as a sanity bound on recovery (no RTO storms).
  EXPECT_LT(link.now, 120 * kSeconds);
  if (t.store) EXPECT_EQ(store->released, down.size());
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, LinkTransfer,
    ::testing::Values(Transfer{0, 0, 3 << 20, true}, Transfer{0.01, 0.01, 2 << 20, true},
                      Transfer{0.05, 0.02, 1 << 20, true}, Transfer{0.05, 0.02, 1 << 20, false},
                      Transfer{0.2, 0.05, 128 << 10, true}, Transfer{0, 0, 3 << 20, true, true},
                      Transfer{0.05, 0.02, 1 << 20, true, true}, Transfer{0.2, 0.05, 128 << 10, false, true}));

TEST(TcpSocket, ZeroWindowIsProbedAndReopens) {
  Link link;
  TcpSettings settings = plain_settings();
  settings.rx_buffer = 4096;
  SocketAddr ca = tcp_addr("10.7.0.2", 50000), cb = tcp_addr("10.9.9.9", 80);
  auto server = std::make_unique<TcpSocket>(settings);
  ASSERT_TRUE(server->listen(cb));
  auto hb = link.sb.add(std::move(server));
  auto client = std::make_unique<TcpSocket>(plain_settings());
  ASSERT_TRUE(client->connect(cb, ca, 1));
  auto ha = link.sa.add(std::move(client));
  std::vector<uint8_t> data(20000, 0xab);
  size_t sent = 0;
  for (int i = 0; i < 2000; ++i) {
    auto& A = *link.sa.get(ha);
    if (A.may_send()) sent += A.send_slice({data.data() + sent, data.size() - sent});
    link.step();
  }
  auto& B = *link.sb.get(hb);
  EXPECT_EQ(B.recv_queued(), 4096u);  // full; the sender waits on a zero window
  // Several seconds pass with the window closed: probes keep the link alive.
  Micros until = link.now + 10 * kSeconds;
  while (link.now < until) link.step();
  EXPECT_EQ(link.sa.get(ha)->state(), TcpState::Established);
  size_t received = 0;
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 200000 && received < data.size(); ++i) {
    auto& A = *link.sa.get(ha);
    if (sent < data.size()) sent += A.send_slice({data.data() + sent, data.size() - sent});
    received += link.sb.get(hb)->recv_slice(buf);
    link.step();
  }
  EXPECT_EQ(received, data.size());
}

// An actively opened socket whose buffer the peer filled: once the reader
// takes the bytes, the opened window is announced at once, whatever the
// peer's initial sequence number (ours advertised its SYN's window before
// it knew that number).
TEST(TcpSocket, AnActiveOpenAnnouncesTheWindowItsReaderOpened) {
  const SocketAddr local = tcp_addr("10.7.0.2", 50000), remote = tcp_addr("10.9.9.9", 80);
  for (uint32_t peer_iss : {0x10000000u, 0x90000000u, 0xffffff00u}) {
    SCOPED_TRACE(peer_iss);
    Interface iface{InterfaceConfig{{}, true, 3}};
    SocketSet sockets;
    QueueDevice dev;
    TcpSettings settings = plain_settings();
    settings.rx_buffer = 4096;
    settings.window_scale = settings.sack = settings.timestamps = false;
    auto socket = std::make_unique<TcpSocket>(settings);
    ASSERT_TRUE(socket->connect(remote, local, 1000));
    const SocketHandle h = sockets.add(std::move(socket));
    Micros now = 1 * kSeconds;
    auto poll = [&](std::vector<TcpSegment> in) {
      std::vector<Packet> raw;
      for (auto& seg : in) dev.inbox.push_back(build(remote, local, seg));
      iface.poll(now, dev, sockets);
      std::vector<TcpSegment> out;
      while (!dev.outbox.empty()) {
        raw.push_back(std::move(dev.outbox.front()));
        dev.outbox.pop_front();
      }
      for (auto& p : raw) out.push_back(parse(p));
      return out;
    };
    auto out = poll({});
    ASSERT_EQ(out.size(), 1u);  // the SYN
    TcpSegment synack;
    synack.seq = peer_iss;
    synack.ack = 1001;
    synack.flags = tcp_flag::kSyn | tcp_flag::kAck;
    synack.window = 65535;
    poll({synack});
    ASSERT_EQ(sockets.get(h)->state(), TcpState::Established);
    std::vector<uint8_t> bytes(4096, 'p');
    TcpSegment data;
    data.seq = peer_iss + 1;
    data.ack = 1001;
    data.flags = tcp_flag::kAck | tcp_flag::kPsh;
    data.window = 65535;
    data.payload = bytes;
    out = poll({data});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().window, 0u);
    std::vector<uint8_t> buf(8192);
    EXPECT_EQ(sockets.get(h)->recv_slice(buf), 4096u);
    out = poll({});
    ASSERT_EQ(out.size(), 1u) << "no window update";
    EXPECT_EQ(out[0].ack, peer_iss + 1 + 4096);
    EXPECT_EQ(out[0].window, 4096u);
  }
}

TEST(TcpSocket, KeepAliveHoldsAnIdleConnectionAndSilenceAbortsIt) {
  Link link;
  SocketAddr ca = tcp_addr("10.7.0.2", 50000), cb = tcp_addr("10.9.9.9", 80);
  auto server = std::make_unique<TcpSocket>(plain_settings());
  ASSERT_TRUE(server->listen(cb));
  auto hb = link.sb.add(std::move(server));
  auto client = std::make_unique<TcpSocket>(plain_settings());
  ASSERT_TRUE(client->connect(cb, ca, 1));
  auto ha = link.sa.add(std::move(client));
  Micros until = link.now + 200 * kSeconds;
  while (link.now < until) link.step();
  EXPECT_EQ(link.sa.get(ha)->state(), TcpState::Established);
  EXPECT_EQ(link.sb.get(hb)->state(), TcpState::Established);
  link.ab.loss = link.ba.loss = 1.0;  // the wire goes dead
  until = link.now + 61 * kSeconds;
  while (link.now < until) link.step();
  EXPECT_EQ(link.sa.get(ha)->state(), TcpState::Closed);
  EXPECT_EQ(link.sb.get(hb)->state(), TcpState::Closed);
}

}  // namespace
}  // namespace skarn::netstack::tcp

namespace skarn::netstack::tcp {
namespace {

// A connected pair over a Link, with helpers to move bytes one way.
struct Pair {
  Link link;
  SocketHandle ha, hb;
  explicit Pair(TcpSettings settings = plain_settings()) {
    SocketAddr ca = tcp_addr("10.7.0.2", 50000), cb = tcp_addr("10.9.9.9", 80);
    auto server = std::make_unique<TcpSocket>(settings);
    EXPECT_TRUE(server->listen(cb));
    hb = link.sb.add(std::move(server));
    auto client = std::make_unique<TcpSocket>(settings);
    EXPECT_TRUE(client->connect(cb, ca, 1));
    ha = link.sa.add(std::move(client));
    for (int i = 0; i < 20; ++i) link.step();
  }
  TcpSocket& a() { return *link.sa.get(ha); }
  TcpSocket& b() { return *link.sb.get(hb); }
  // Sends `n` bytes from a to b; returns the virtual time it took.
  Micros move(size_t n) {
    std::vector<uint8_t> data(n, 0x42), buf(65536);
    size_t sent = 0, got = 0;
    Micros start = link.now, arrived = start;
    for (int i = 0; i < 200000 && got < n; ++i) {
      if (sent < n) sent += a().send_slice({data.data() + sent, n - sent});
      Micros before = link.now;  // a step may end by jumping to the next timer
      link.step();
      got += b().recv_slice(buf);
      arrived = before;
    }
    EXPECT_EQ(got, n);
    return arrived - start;
  }
};

bool is_data(const Packet& p) {
  auto ip = check_ip_packet(p);
  auto seg = parse_tcp(ip->payload, ip->src, ip->dst, false);
  return seg && !seg->payload.empty();
}

TEST(LossRecovery, ReorderedSegmentUndoesTheWindowReduction) {
  Pair p;
  p.move(300000);  // grow the window
  size_t cwnd_before = p.a().cwnd();
  uint64_t first = p.link.ab.carried;
  int seen = 0;
  // One data segment comes a round trip late: the SACKs behind it trigger a
  // retransmission, but the original still arrives first.
  p.link.ab.hold_for = [&](uint64_t index, const Packet& pkt) {
    if (index < first || !is_data(pkt)) return 0;
    return ++seen == 3 ? 1 : 0;
  };
  p.move(200000);
  EXPECT_EQ(p.a().recoveries(), 1u);
  EXPECT_EQ(p.a().undos(), 1u);
  EXPECT_GT(p.a().reordering(), 3);  // more tolerant from now on
  EXPECT_GE(p.a().cwnd(), cwnd_before);
}

TEST(LossRecovery, TailLossIsRepairedByAProbeBeforeTheTimer) {
  Pair p;
  p.move(1000);  // an RTT sample
  uint64_t first = p.link.ab.carried;
  // Ten segments; the last one is lost once.
  size_t last_seen = 0;
  p.link.ab.drop_if = [&](uint64_t index, const Packet& pkt) {
    if (index < first || !is_data(pkt)) return false;
    return ++last_seen == 10;
  };
  Micros took = p.move(10 * 1448);
  EXPECT_EQ(p.a().timeouts(), 0u);
  EXPECT_GE(p.a().retransmits(), 1u);
  EXPECT_LT(took, RttEstimator::kMinRto);
}

}  // namespace
}  // namespace skarn::netstack::tcp
