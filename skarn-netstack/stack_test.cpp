#include "skarn-netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "skarn-lib/common/log.h"
#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/receive_queue.h"
#include "skarn-netstack/tcp/seq.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"
#include "skarn-netstack/tcp/test_packets.h"

namespace skarn::netstack {
namespace {

namespace asio = boost::asio;
using namespace packet;
using tcp::Micros;

constexpr auto sa = tcp::testing::socket_addr;
using tcp::testing::tcp_packet;

TcpSegment syn(uint32_t seq) {
  TcpSegment s;
  s.seq = seq;
  s.flags = tcp_flag::kSyn;
  s.window = 65535;
  s.mss = 1460;
  s.window_scale = 7;
  return s;
}

TcpSegment ack(uint32_t seq, uint32_t ackno, std::span<const uint8_t> payload = {},
               uint8_t extra = 0) {
  TcpSegment s;
  s.seq = seq;
  s.ack = ackno;
  s.flags = tcp_flag::kAck | extra;
  s.window = 2048;  // x 128
  s.payload = payload;
  return s;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Parsed {
  IpPacketView ip;
  TcpSegment tcp;
  Packet raw;
};

class StackTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Micros fake_now = 1000 * tcp::kSeconds;
  NetStack::Parts parts =
      NetStack::create(io.get_executor(), StackOptions{[this] { return fake_now; }, 7});
  SocketAddr client = sa("198.18.0.1", 40000);
  SocketAddr server = sa("93.184.216.34", 443);

  NetStack& stack() { return *parts.stack; }
  // Lets the stack's tasks run: a short while for timers, then on until no
  // handler is ready any more, so a loaded machine (or a sanitizer build)
  // never leaves a packet half-processed behind the test's next step.
  void settle() {
    io.restart();
    io.run_for(std::chrono::milliseconds(15));
    io.restart();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (io.poll() != 0 && std::chrono::steady_clock::now() < give_up) io.restart();
  }
  void send(Packet p) { ASSERT_TRUE(stack().send(std::move(p))); }
  std::vector<Packet> drain() {
    settle();
    std::vector<Packet> out;
    while (auto p = stack().try_next()) out.push_back(std::move(*p));
    return out;
  }
  std::vector<Parsed> drain_tcp() {
    std::vector<Parsed> out;
    for (auto& p : drain()) {
      Parsed x;
      x.raw = std::move(p);
      x.ip = *check_ip_packet(x.raw);
      if (x.ip.protocol != ip_protocol::kTcp) continue;
      auto t = parse_tcp(x.ip.payload, x.ip.src, x.ip.dst, true);
      EXPECT_TRUE(t);
      x.tcp = *t;
      out.push_back(std::move(x));
    }
    return out;
  }
  std::vector<TcpStream> accepted() {
    std::vector<TcpStream> out;
    while (auto s = parts.listener->try_accept()) out.push_back(std::move(*s));
    return out;
  }
  // Completes a handshake for `from`; returns the stream and the server ISS.
  std::pair<TcpStream, uint32_t> connect(const SocketAddr& from, const SocketAddr& to,
                                         uint32_t iss = 100) {
    send(tcp_packet(from, to, syn(iss)));
    auto out = drain_tcp();
    EXPECT_EQ(out.size(), 1u);
    uint32_t server_iss = out.empty() ? 0 : out[0].tcp.seq;
    send(tcp_packet(from, to, ack(iss + 1, server_iss + 1)));
    drain();
    auto streams = accepted();
    EXPECT_EQ(streams.size(), 1u);
    return {std::move(streams.at(0)), server_iss};
  }
};

TEST_F(StackTest, HandshakeDataBothWaysAndFinAfterBufferedData) {
  send(tcp_packet(client, server, syn(100)));
  auto out = drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_EQ(out[0].ip.src, server.ip);  // answered from the address the client dialled
  EXPECT_EQ(out[0].tcp.ack, 101u);
  uint32_t iss = out[0].tcp.seq;
  // A repeated SYN within 60 s reaches the same socket: no second stream.
  send(tcp_packet(client, server, syn(100)));
  out = drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.seq, iss);
  auto streams = accepted();
  ASSERT_EQ(streams.size(), 1u);
  TcpStream& s = streams[0];
  EXPECT_EQ(s.client(), client);
  EXPECT_EQ(s.destination(), server);

  std::string req = "GET / HTTP/1.1\r\n\r\n";
  send(tcp_packet(client, server, ack(101, iss + 1)));
  send(tcp_packet(client, server, ack(101, iss + 1, bytes(req), tcp_flag::kPsh)));
  drain();
  std::vector<uint8_t> buf(100);
  auto r = s.try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + **r), req);
  EXPECT_FALSE(s.try_read(buf));  // empty before the peer's FIN: pending

  std::string body(5000, 'b');
  auto w = s.try_write(bytes(body));
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(**w, body.size());
  ASSERT_TRUE(s.shutdown());
  auto after = s.try_write(bytes(body));
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error().display(), "TCP stream write half closed");
  out = drain_tcp();
  std::string got;
  bool fin_after_data = false;
  for (auto& p : out) {
    got.append(p.tcp.payload.begin(), p.tcp.payload.end());
    if (p.tcp.has(tcp_flag::kFin)) fin_after_data = got.size() == body.size();
  }
  EXPECT_EQ(got, body);
  EXPECT_TRUE(fin_after_data);

  // The peer's FIN: once the ring is empty the stream reads end of stream.
  uint32_t fin_seq = 101 + uint32_t(req.size());
  send(tcp_packet(client, server, ack(fin_seq, iss + 2 + uint32_t(body.size()), {}, tcp_flag::kFin)));
  drain();
  r = s.try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);
}

TEST_F(StackTest, OneAckBothAcknowledgesDataAndReopensTheWindow) {
  auto [s, iss] = connect(client, server);
  // Three segments' worth: an ACK is due at once, and moving the bytes on
  // to the stream's ring reopens the window by as much. Both ride on one
  // packet; a separate window update would be a second.
  std::string data(4000, 'd');
  send(tcp_packet(client, server, ack(101, iss + 1, bytes(data), tcp_flag::kPsh)));
  auto out = drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, tcp_flag::kAck);
  EXPECT_EQ(out[0].tcp.ack, 101u + data.size());
  std::vector<uint8_t> buf(8192);
  auto r = s.try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + **r), data);
}

TEST_F(StackTest, WindowOffersOnlyWhatTheStreamCanStillHoldAndReopensAsItIsRead) {
  auto connected = connect(client, server);  // named apart: the lambdas below use both
  TcpStream& s = connected.first;
  const uint32_t iss = connected.second;
  auto byte_at = [](size_t offset) { return uint8_t(offset * 131 + (offset >> 12)); };
  constexpr size_t kSegment = 32000;
  std::vector<uint8_t> payload(kSegment);
  uint32_t acked = 101;
  uint16_t window = 0;
  // Sends segments from what was last acknowledged, regardless of the
  // window, as a peer that ignores it would; what lies beyond is refused.
  auto push = [&](size_t segments) {
    for (size_t i = 0; i < segments; ++i) {
      const size_t offset = size_t(acked - 101) + i * kSegment;
      for (size_t j = 0; j < kSegment; ++j) payload[j] = byte_at(offset + j);
      send(tcp_packet(client, server, ack(101 + uint32_t(offset), iss + 1, payload)));
    }
    for (auto& p : drain_tcp()) {
      if (tcp::seq_le(acked, p.tcp.ack)) acked = p.tcp.ack, window = p.tcp.window;
    }
  };
  // Nothing is read: the stream takes what its queue holds, and no more in
  // the socket behind it, and says so with a closed window.
  push(1);
  const uint16_t open_window = window;
  for (int round = 0; round < 20 && window != 0; ++round) push(24);
  const size_t held = acked - 101;
  EXPECT_EQ(window, 0u);
  EXPECT_LE(held, ReceiveQueue::kDefaultCapacity);
  EXPECT_GT(held, ReceiveQueue::kDefaultCapacity - 2 * kSegment);

  // Reading over half of it reopens the window with no packet from the
  // peer; then everything arrives, intact and in order.
  std::vector<uint8_t> buf(1 << 16);
  size_t read = 0;
  bool intact = true;
  // Reads until the stack has nothing more for the stream.
  auto read_all = [&] {
    for (;;) {
      bool any = false;
      while (auto r = s.try_read(buf)) {
        ASSERT_TRUE(*r);
        for (size_t i = 0; i < **r; ++i) intact = intact && buf[i] == byte_at(read + i);
        read += **r;
        any = true;
      }
      if (!any) return;
      settle();
    }
  };
  read_all();
  EXPECT_EQ(read, held);
  auto update = drain_tcp();
  ASSERT_FALSE(update.empty());
  EXPECT_EQ(update.back().tcp.ack, acked);
  EXPECT_GT(update.back().tcp.window, open_window / 2);
  for (int round = 0; round < 20 && acked - 101 < 3 * ReceiveQueue::kDefaultCapacity; ++round) {
    push(24);
    read_all();
  }
  EXPECT_GE(size_t(acked - 101), 3 * ReceiveQueue::kDefaultCapacity);
  EXPECT_EQ(read, size_t(acked - 101));
  EXPECT_TRUE(intact);
}

TEST_F(StackTest, WaitingReadCompletesWithDataThenEndOfStream) {
  auto [s, iss] = connect(client, server);
  std::vector<std::string> reads;
  bool done = false;
  asio::co_spawn(
      io,
      [&, stream = &s]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64);
        for (;;) {
          auto n = co_await stream->read(buf);
          if (!n || *n == 0) break;
          reads.emplace_back(buf.begin(), buf.begin() + *n);
        }
        done = true;
      },
      asio::detached);
  settle();
  EXPECT_FALSE(done);
  send(tcp_packet(client, server, ack(101, iss + 1, bytes("abc"), tcp_flag::kPsh)));
  settle();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(done);
  send(tcp_packet(client, server, ack(104, iss + 1, {}, tcp_flag::kFin)));
  settle();
  EXPECT_TRUE(done);
}

// A writer waiting on a full send ring is woken once the client's ACKs
// freed an eighth of the ring, not at the first one; then everything it
// wrote arrives, intact and in order.
TEST_F(StackTest, WriterOnAFullRingWakesOnceAnEighthIsFreeAndNothingIsLost) {
  auto connected = connect(client, server);  // named apart: the lambdas below use both
  TcpStream& s = connected.first;
  const uint32_t iss = connected.second;
  auto byte_at = [](size_t offset) { return uint8_t(offset * 131 + (offset >> 12)); };
  std::vector<uint8_t> chunk(1 << 16);
  size_t written = 0;
  auto fill = [&] {
    for (;;) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(written + i);
      auto n = s.try_write(chunk);
      if (!n) return;
      ASSERT_TRUE(*n);
      written += **n;
    }
  };
  fill();
  const size_t ring = written + 1;  // the ring holds one byte less than it has
  bool woken = false;
  asio::co_spawn(
      io,
      [&, stream = &s]() -> asio::awaitable<void> {
        co_await stream->wait_writable();
        woken = true;
      },
      asio::detached);
  size_t received = 0;
  bool intact = true;
  // Takes what the stack sent and acknowledges it up to `upto` bytes.
  auto acknowledge = [&](size_t upto) {
    for (int round = 0; round < 1000 && received < upto; ++round) {
      for (auto& p : drain_tcp()) {
        const size_t offset = size_t(p.tcp.seq - (iss + 1));
        if (offset != received) continue;  // a retransmission of what came
        for (size_t i = 0; i < p.tcp.payload.size(); ++i) {
          intact = intact && p.tcp.payload[i] == byte_at(offset + i);
        }
        received += p.tcp.payload.size();
      }
      const uint32_t acked = iss + 1 + uint32_t(std::min(received, upto));
      send(tcp_packet(client, server, ack(101, acked)));
    }
    settle();
  };
  acknowledge(ring / 16);
  EXPECT_FALSE(woken);
  acknowledge(ring / 8 + 1);
  EXPECT_TRUE(woken);
  fill();
  acknowledge(written);
  EXPECT_EQ(received, written);
  EXPECT_TRUE(intact);
}

TEST_F(StackTest, DroppedStreamDeliversItsDataBeforeTheFin) {
  auto [s, iss] = connect(client, server);
  std::string data(1000, 'd');
  ASSERT_TRUE(*s.try_write(bytes(data)));
  { TcpStream gone = std::move(s); }
  auto out = drain_tcp();
  std::string got;
  bool fin = false;
  for (auto& p : out) {
    got.append(p.tcp.payload.begin(), p.tcp.payload.end());
    fin = fin || p.tcp.has(tcp_flag::kFin);
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(fin);
}

// A stream relayed on another loop asks for its FIN while the stack's loop
// runs a poll cycle at the worst moment: right inside the shutdown call.
// The cycle its event brings must already see the request, or the socket,
// with nothing else to send or receive, never closes its half.
TEST_F(StackTest, ShutdownFromAnotherLoopFinsEvenWhenACycleRunsDuringIt) {
  auto [s, iss] = connect(client, server);
  s.use_on_other_loop();

  // Runs one whole poll cycle of the stack's loop (on its own thread) from
  // inside the shutdown call, at its trace line.
  struct CycleInsideShutdown : log::Sink {
    TcpStream* stream = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool in_cycle = false;
    int cycles = 0;
    bool timed_out = false;
    void write(const log::Record& r) override {
      if (r.message == "Woke up to poll sockets") {
        std::lock_guard lock(mutex);
        in_cycle = true;
      } else if (r.message.starts_with("Polling TCP sockets, next_poll")) {
        std::lock_guard lock(mutex);
        if (in_cycle) ++cycles;
        in_cycle = false;
        changed.notify_all();
      } else if (r.message == "TcpStream::poll_shutdown called, client side closing") {
        std::unique_lock lock(mutex);
        const int before = cycles;
        lock.unlock();
        ASSERT_TRUE(stream->flush());
        lock.lock();
        timed_out = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return cycles > before; });
      }
    }
  };
  log::ScopedCapture cap;
  auto sink = std::make_shared<CycleInsideShutdown>();
  sink->stream = &s;
  log::add_sink(sink);
  auto work = asio::make_work_guard(io);
  io.restart();
  std::thread stack_loop([this] { io.run(); });
  ASSERT_TRUE(s.shutdown());
  log::remove_sink(sink);
  work.reset();
  io.stop();
  stack_loop.join();
  ASSERT_FALSE(sink->timed_out) << "no poll cycle ran inside the shutdown";

  bool fin = false;
  for (auto& p : drain_tcp()) fin = fin || p.tcp.has(tcp_flag::kFin);
  EXPECT_TRUE(fin) << "no FIN after the shutdown";
}

TEST_F(StackTest, EachClientOfOneServerGetsItsOwnStream) {
  SocketAddr other = sa("198.18.0.9", 40000);
  auto [a, iss_a] = connect(client, server, 100);
  auto [b, iss_b] = connect(other, server, 500);
  send(tcp_packet(other, server, ack(501, iss_b + 1, bytes("from b"), tcp_flag::kPsh)));
  send(tcp_packet(client, server, ack(101, iss_a + 1, bytes("from a"), tcp_flag::kPsh)));
  drain();
  std::vector<uint8_t> buf(64);
  auto ra = a.try_read(buf);
  ASSERT_TRUE(ra && *ra);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + **ra), "from a");
  auto rb = b.try_read(buf);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + **rb), "from b");
  EXPECT_EQ(b.client(), other);
}

TEST_F(StackTest, SynTableAgingAndItsLimit) {
  // A SYN whose entry is 60 s old opens a new connection.
  send(tcp_packet(client, server, syn(100)));
  drain();
  ASSERT_EQ(accepted().size(), 1u);
  fake_now += 60 * tcp::kSeconds;
  send(tcp_packet(client, server, syn(100)));
  drain();
  EXPECT_EQ(accepted().size(), 1u);

  // 10,000 pending handshakes fill the table; the next new pair is dropped
  // silently, and an ACK of a pending pair frees a place.
  SocketAddr c = client;
  for (int i = 1; i < 10000; ++i) {
    c.port = uint16_t(1000 + i % 60000);
    c.ip.bytes[3] = uint8_t(i / 60000 + 2);
    send(tcp_packet(c, server, syn(1)));
  }
  size_t taken = 0;
  for (int i = 0; i < 400 && taken < 9999; ++i) {
    drain();
    taken += accepted().size();
  }
  EXPECT_EQ(taken, 9999u);
  log::ScopedCapture cap;
  SocketAddr late = sa("198.18.7.7", 7);
  send(tcp_packet(late, server, syn(1)));
  drain();
  EXPECT_TRUE(accepted().empty());
  EXPECT_FALSE(cap.sink().contains("late"));
  EXPECT_FALSE(cap->contains("error"));
  send(tcp_packet(c, server, ack(2, 12345)));  // any non-SYN segment of the pair
  send(tcp_packet(late, server, syn(1)));
  drain();
  EXPECT_EQ(accepted().size(), 1u);
}

TEST_F(StackTest, ListenerThatNeverTookItsSynFreesThePair) {
  // A SYN with a broken checksum creates a stream but the engine refuses
  // the segment; the listener goes, and so does its table entry.
  Packet bad = tcp_packet(client, server, syn(100));
  bad.back() ^= 0x5a;
  send(std::move(bad));
  drain();
  auto first = accepted();
  ASSERT_EQ(first.size(), 1u);
  std::vector<uint8_t> buf(8);
  auto r = first[0].try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);  // removed: end of stream
  send(tcp_packet(client, server, syn(100)));
  auto out = drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_EQ(accepted().size(), 1u);
}

TEST_F(StackTest, ListenerWhoseSynWaitsBehindAFullOutputIsKept) {
  // 4096 stray segments fill the output with RSTs nobody reads yet.
  SocketAddr stray = sa("198.18.9.9", 1);
  for (int i = 0; i < 4096; ++i) {
    stray.port = uint16_t(1 + i);
    send(tcp_packet(stray, server, ack(1, 1)));
  }
  settle();
  send(tcp_packet(client, server, syn(100)));
  settle();
  auto streams = accepted();
  ASSERT_EQ(streams.size(), 1u);
  auto out = drain_tcp();  // reading the output frees room; the SYN is served
  ASSERT_GE(out.size(), 4096u);
  out = drain_tcp();
  bool synack = false;
  for (auto& p : out) synack = synack || p.tcp.flags == (tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_TRUE(synack);
  std::vector<uint8_t> buf(8);
  EXPECT_FALSE(streams[0].try_read(buf));  // still open
}

TEST_F(StackTest, RefusesBadPacketsWithTheSpecifiedErrors) {
  log::ScopedCapture cap;
  // SYN to port 0.
  send(tcp_packet(client, sa("93.184.216.34", 0), syn(1)));
  drain();
  EXPECT_TRUE(accepted().empty());
  EXPECT_TRUE(cap->contains("listen error: "));
  // IGMP is ignored with a debug line; the sink succeeds.
  Packet igmp(28, 0);
  write_ip_header(igmp.data(), {client.ip, server.ip, 2, 1, 0, false}, 8);
  EXPECT_TRUE(stack().send(igmp));
  EXPECT_TRUE(cap->has("tun IP packet ignored (protocol: IGMP)"));
  // Three bytes fail with an invalid-data error; the next packet is fine.
  auto r = stack().send(Packet{0x45, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_code(), std::make_error_code(std::errc::bad_message));
  send(tcp_packet(client, server, syn(1)));
  drain();
  EXPECT_EQ(accepted().size(), 1u);
  // A TCP header too short to parse.
  Packet shortp(30, 0);
  write_ip_header(shortp.data(), {client.ip, server.ip, ip_protocol::kTcp, 64, 0, true}, 10);
  send(std::move(shortp));
  drain();
  EXPECT_TRUE(cap->contains("invalid TCP err: truncated TCP header, src_ip: 198.18.0.1"));
}

TEST_F(StackTest, AnswersEchoInBothFamiliesThroughTheTcpSide) {
  for (bool v6 : {false, true}) {
    IpAddr src, dst;
    IpAddr::parse(v6 ? "fd00::2" : "198.18.0.1", src);
    IpAddr::parse(v6 ? "2001:db8::1" : "1.1.1.1", dst);
    uint8_t proto = v6 ? ip_protocol::kIcmpv6 : ip_protocol::kIcmp;
    std::vector<uint8_t> msg = {uint8_t(v6 ? 128 : 8), 0, 0, 0, 0, 1, 0, 1};
    Checksum c;
    if (v6) add_pseudo_header(c, src, dst, proto, uint32_t(msg.size()));
    c.add(msg);
    put16(msg.data() + 2, c.finish());
    Packet p(ip_header_len(v6) + msg.size());
    size_t hl = write_ip_header(p.data(), {src, dst, proto, 64, 0, false}, msg.size());
    std::copy(msg.begin(), msg.end(), p.begin() + hl);
    send(std::move(p));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u) << v6;
    auto ip = check_ip_packet(out[0]);
    EXPECT_EQ(ip->src, dst);
    EXPECT_EQ(ip->payload[0], v6 ? 129 : 0);
    EXPECT_FALSE(parts.udp->try_recv());
  }
}

TEST_F(StackTest, UdpInAndOut) {
  log::ScopedCapture cap;
  auto udp_packet = [&](uint16_t len_field) {
    std::vector<uint8_t> data = {1, 2, 3, 4};
    Packet p;
    build_udp_packet(client, sa("8.8.8.8", 53), data, p);
    put16(p.data() + 20 + 4, len_field);
    return p;
  };
  send(udp_packet(7));
  send(udp_packet(12));
  settle();
  auto d = parts.udp->try_recv();
  ASSERT_TRUE(d);
  EXPECT_TRUE(cap->contains("invalid err: malformed UDP length, src_ip: 198.18.0.1"));
  EXPECT_EQ(d->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(d->src_addr, client);
  EXPECT_EQ(d->dst_addr.port, 53);

  StackDatagram mixed{{9}, sa("8.8.8.8", 53), sa("fd00::2", 5000)};
  auto r = parts.udp->send(mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "UDP socket only supports IPv4 and IPv6");

  ASSERT_TRUE(parts.udp->send({{9}, sa("8.8.8.8", 53), client}));
  ASSERT_TRUE(parts.udp->send({{9}, sa("2001:db8::1", 53), sa("fd00::2", 5000)}));
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][8], 20);                     // TTL
  EXPECT_EQ(get16(out[0].data() + 6), 0x4000);  // DF
  EXPECT_EQ(out[1][7], 20);                     // hop limit

  // A full UDP queue drops silently while TCP output keeps coming out, and
  // the two sources alternate.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(parts.udp->send({{9}, server, client}));
  EXPECT_TRUE(parts.udp->send({{9}, server, client}));
  send(tcp_packet(client, server, syn(1)));
  send(tcp_packet(sa("198.18.0.2", 1), server, syn(1)));
  settle();
  std::vector<int> protos;
  for (int i = 0; i < 4; ++i) protos.push_back((*check_ip_packet(*stack().try_next())).protocol);
  EXPECT_NE(protos[0], protos[1]);
  EXPECT_EQ(protos[0], protos[2]);
  EXPECT_EQ(protos[1], protos[3]);
  size_t rest = 0;
  while (stack().try_next()) ++rest;
  EXPECT_EQ(rest, 4096u - 2u);
}

// The payload comes out whole whether the stack's pool keeps the packet's
// buffer (it is copied out) or not (it is moved to the buffer's front).
TEST_F(StackTest, UdpPayloadFromExactAndPooledBuffers) {
  struct Case {
    SocketAddr from, to;
    size_t reserve;
  };
  const Case cases[] = {
      {client, sa("8.8.8.8", 53), 0},
      {client, sa("8.8.8.8", 53), 4096},
      {sa("fd00::2", 5000), sa("2001:db8::1", 53), 0},
      {sa("fd00::2", 5000), sa("2001:db8::1", 53), 4096},
  };
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 1);
  for (const auto& c : cases) {
    Packet built;
    build_udp_packet(c.from, c.to, payload, built);
    Packet p;
    p.reserve(std::max(c.reserve, built.size()));
    p.assign(built.begin(), built.end());
    send(std::move(p));
    settle();
    auto d = parts.udp->try_recv();
    ASSERT_TRUE(d) << c.to.to_string() << " reserve " << c.reserve;
    EXPECT_EQ(d->data, payload);
    EXPECT_EQ(d->src_addr, c.from);
    EXPECT_EQ(d->dst_addr, c.to);
  }
}

TEST_F(StackTest, DatagramsNotTakenYetAreBoundedAndTheInputWaitsUntilHalfOfThemAreTaken) {
  // A reader that pauses between its reads is not taken for a stalled one.
  StackOptions options{[this] { return fake_now; }, 7};
  options.udp_reader_stalled = std::chrono::hours(1);
  parts = NetStack::create(io.get_executor(), std::move(options));
  auto datagram = [&] {
    Packet p;
    build_udp_packet(client, server, std::vector<uint8_t>{1}, p);
    return p;
  };
  constexpr size_t kBound = StackChannels::kUdpInboundCapacity;
  bool room = false;
  auto wait_room = [&] {
    room = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await stack().input_room(); room = true; }, asio::detached);
    settle();
  };
  wait_room();
  EXPECT_TRUE(room);  // nothing queued
  for (size_t i = 0; i < kBound + 10; ++i) send(datagram());  // the last 10 dropped
  wait_room();
  EXPECT_FALSE(room);
  for (size_t i = 0; i + 1 < kBound / 2; ++i) ASSERT_TRUE(parts.udp->try_recv());
  settle();
  EXPECT_FALSE(room);
  ASSERT_TRUE(parts.udp->try_recv());
  settle();
  EXPECT_TRUE(room);
  size_t rest = 0;
  while (parts.udp->try_recv()) ++rest;
  EXPECT_EQ(rest, kBound / 2);
}

TEST_F(StackTest, BatchesOf32WithOneDeviceReadyEach) {
  log::ScopedCapture cap;
  for (int i = 0; i < 40; ++i) {
    SocketAddr c = client;
    c.port = uint16_t(2000 + i);
    send(tcp_packet(c, server, ack(1, 1)));
  }
  settle();
  EXPECT_TRUE(cap->has("Received 32 packets from inbound channel"));
  EXPECT_TRUE(cap->has("Received 8 packets from inbound channel"));
}

TEST_F(StackTest, DroppingTheStackEndsThePollTaskQuietly) {
  log::ScopedCapture cap;
  auto [s, iss] = connect(client, server);
  parts.stack.reset();
  settle();
  EXPECT_FALSE(parts.listener->running());
  EXPECT_FALSE(cap->contains("Error in TCP listener"));
  std::vector<uint8_t> buf(8);
  auto r = s.try_read(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);
  EXPECT_FALSE(parts.udp->try_recv());
}

TEST_F(StackTest, DroppingTheListenerAbortsThePollTask) {
  log::ScopedCapture cap;
  parts.listener.reset();
  settle();
  EXPECT_TRUE(cap->has("TcpListener dropped"));
  EXPECT_FALSE(cap->contains("Error in TCP listener"));
  // With the task gone, TCP input has nowhere to go: a broken-pipe error.
  auto r = stack().send(tcp_packet(client, server, syn(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_code(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_TRUE(cap->has("Failed to send TCP packet: channel closed"));
  // UDP still reaches its socket.
  Packet u;
  build_udp_packet(client, sa("8.8.8.8", 53), std::vector<uint8_t>{1}, u);
  EXPECT_TRUE(stack().send(std::move(u)));
}

}  // namespace
}  // namespace skarn::netstack
