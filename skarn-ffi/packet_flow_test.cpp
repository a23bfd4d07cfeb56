// The packet path through the exported C functions only: a capture callback
// plays the host, hand-made IP packets go in through skarn_packet_input and
// the engine's packets come back through the callback.
#include "skarn-ffi/include/skarn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/proxy/tun/packet_flow.h"
#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/packet/checksum.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"
#include "skarn-ffi/testing/tun_test_peers.h"

namespace {

using namespace skarn::ffi::testing;

// One packet read into a buffer the engine lends, as a host's reader does.
bool input_lent(const Packet& p) {
  std::uint8_t* data = nullptr;
  SkarnPacketBuffer* buffer = skarn_packet_buffer_lend_v1(65536 + 256, &data);
  if (!buffer) return false;
  std::copy(p.begin(), p.end(), data);
  return skarn_packet_buffer_input_v1(buffer, p.size(), false);
}

// One client connection handled packet by packet; with `lent` every packet
// goes in through a lent buffer.
void hello_world_connection(Host& host, const pk::SocketAddr& client, const pk::SocketAddr& server,
                            std::size_t mtu, bool lent = false) {
  auto input = [lent](const Packet& p) { return lent ? input_lent(p) : skarn::ffi::testing::input(p); };
  auto ours = [&](std::uint8_t flags_needed) {
    return [&, flags_needed](const pk::IpPacketView& ip) {
      if (ip.protocol != pk::ip_protocol::kTcp || !(ip.dst == client.ip)) return false;
      auto seg = pk::parse_tcp(ip.payload, ip.src, ip.dst, true);
      return seg && seg->dst_port == client.port && (seg->flags & flags_needed) == flags_needed;
    };
  };
  pk::TcpSegment syn;
  syn.seq = 1000;
  syn.flags = pk::tcp_flag::kSyn;
  syn.window = 65535;
  syn.mss = 1360;
  ASSERT_TRUE(input(tcp_packet(client, server, syn)));
  auto synack_packet = host.wait_for(ours(pk::tcp_flag::kSyn | pk::tcp_flag::kAck));
  ASSERT_TRUE(synack_packet) << "no SYN-ACK";
  auto synack = *tcp_of(*synack_packet);
  EXPECT_EQ(synack.ack, 1001u);
  ASSERT_TRUE(synack.mss);
  // The device carries the MTU the host asked for.
  EXPECT_EQ(*synack.mss, mtu - (client.ip.v6 ? 60 : 40));
  std::uint32_t their = synack.seq + 1;
  std::uint32_t mine = 1001;

  pk::TcpSegment ack;
  ack.seq = mine;
  ack.ack = their;
  ack.flags = pk::tcp_flag::kAck;
  ack.window = 65535;
  ASSERT_TRUE(input(tcp_packet(client, server, ack)));
  static const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  pk::TcpSegment data = ack;
  data.flags = pk::tcp_flag::kAck | pk::tcp_flag::kPsh;
  data.payload = hello;
  ASSERT_TRUE(input(tcp_packet(client, server, data)));
  mine += 5;

  std::string got;
  while (got.size() < 5) {
    auto p = host.wait_for(tcp_to(client, true));
    ASSERT_TRUE(p) << "no data from the server";
    auto seg = *tcp_of(*p);
    got.append(seg.payload.begin(), seg.payload.end());
    their = seg.seq + std::uint32_t(seg.payload.size());
  }
  EXPECT_EQ(got, "world");

  pk::TcpSegment fin;
  fin.seq = mine;
  fin.ack = their;
  fin.flags = pk::tcp_flag::kAck | pk::tcp_flag::kFin;
  fin.window = 65535;
  ASSERT_TRUE(input(tcp_packet(client, server, fin)));
  auto their_fin = host.wait_for(ours(pk::tcp_flag::kFin));
  ASSERT_TRUE(their_fin) << "no FIN from the engine";
  auto fin_seg = *tcp_of(*their_fin);
  pk::TcpSegment last;
  last.seq = mine + 1;
  last.ack = fin_seg.seq + 1;
  last.flags = pk::tcp_flag::kAck;
  last.window = 65535;
  ASSERT_TRUE(input(tcp_packet(client, server, last)));
}

Packet udp_packet(const pk::SocketAddr& from, const pk::SocketAddr& to, const Packet& data) {
  Packet p;
  pk::build_udp_packet(from, to, data, p, 64);
  return p;
}

// A query for `name` A, id 0x4242, as a resolver library sends it.
Packet dns_query(const std::string& name) {
  Packet q = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(std::uint8_t(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

auto udp_to(const pk::SocketAddr& client) {
  return [client](const pk::IpPacketView& ip) {
    if (ip.protocol != pk::ip_protocol::kUdp || !(ip.dst == client.ip)) return false;
    auto u = pk::parse_udp(ip.payload);
    return u && u->dst_port == client.port;
  };
}

class PacketFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("skarn-packet-flow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (engine_.joinable()) stop();
    skarn_uninstall_packet_flow();
    std::filesystem::remove_all(dir_);
  }
  // Starts the engine on a thread and waits for the ready flag.
  void start(std::uint32_t mtu, std::string profile = "rules:\n  - MATCH,DIRECT\n") {
    engine_ = std::thread([this, mtu, profile] {
      char* r = skarn_start_packet_flow_with_mode(profile.c_str(), "", dir_.c_str(), mtu, SKARN_ROUTING_DIRECT, 1);
      result_ = r ? r : "<null>";
      skarn_free_string(r);
    });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!skarn_packet_flow_ready() && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(skarn_packet_flow_ready());
  }
  void stop() {
    skarn_shutdown();
    if (engine_.joinable()) engine_.join();
    EXPECT_EQ(result_, "");
  }
  std::filesystem::path dir_;
  std::thread engine_;
  std::string result_ = "<running>";
};

TEST_F(PacketFlow, InputIsRefusedOutsideAnInstallAndBoundedInside) {
  static const std::uint8_t one[1] = {0x45};
  EXPECT_FALSE(skarn_packet_input(one, 1));
  EXPECT_FALSE(skarn_packet_flow_ready());
  EXPECT_FALSE(skarn_install_packet_flow(nullptr, nullptr));
  EXPECT_FALSE(skarn_packet_input(one, 1));  // a null install changed nothing
  Host host;
  ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host));
  EXPECT_FALSE(skarn_packet_flow_ready());
  Packet big(65536, 0x45);
  EXPECT_FALSE(skarn_packet_input(big.data(), 65536));
  EXPECT_FALSE(skarn_packet_input(big.data(), 0));
  EXPECT_FALSE(skarn_packet_input(nullptr, 20));
  // A TCP packet whose checksum is wrong is dropped at the door, unless the
  // host's system vouches for it (as for one whose checksum it left partial).
  pk::TcpSegment syn;
  syn.flags = pk::tcp_flag::kSyn;
  Packet bad = tcp_packet(addr("10.0.0.2", 40009), addr("127.0.0.1", 9), syn);
  bad[20 + 16] ^= 0xff;
  EXPECT_FALSE(skarn_packet_input(bad.data(), bad.size()));
  EXPECT_TRUE(skarn_packet_input_verified_v1(bad.data(), bad.size()));
  EXPECT_TRUE(skarn_packet_input(big.data(), 65535));
  // A lent buffer is handed in on the same terms, and is spent either way.
  std::uint8_t* data = reinterpret_cast<std::uint8_t*>(1);
  EXPECT_EQ(skarn_packet_buffer_lend_v1(0, &data), nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(skarn_packet_buffer_lend_v1(69633, &data), nullptr);
  EXPECT_EQ(skarn_packet_buffer_lend_v1(1500, nullptr), nullptr);
  SkarnPacketBuffer* buffer = skarn_packet_buffer_lend_v1(69632, &data);
  ASSERT_NE(buffer, nullptr);
  std::copy(bad.begin(), bad.end(), data);
  EXPECT_FALSE(skarn_packet_buffer_input_v1(buffer, bad.size(), false));
  // A buffer given back is the next one lent: no memory is taken anew.
  buffer = skarn_packet_buffer_lend_v1(1500, &data);
  std::uint8_t* const first = data;
  skarn_packet_buffer_return_v1(buffer);
  skarn_packet_buffer_return_v1(nullptr);
  buffer = skarn_packet_buffer_lend_v1(69632, &data);
  EXPECT_EQ(data, first);
  EXPECT_FALSE(skarn_packet_buffer_input_v1(buffer, 69633, true));  // more than it holds
  buffer = skarn_packet_buffer_lend_v1(bad.size(), &data);
  std::copy(bad.begin(), bad.end(), data);
  EXPECT_TRUE(skarn_packet_buffer_input_v1(buffer, bad.size(), true));
  for (int i = 3; i < 4096; ++i) ASSERT_TRUE(skarn_packet_input(one, 1)) << i;
  EXPECT_FALSE(skarn_packet_input(one, 1));  // the 4097th waits for room
  buffer = skarn_packet_buffer_lend_v1(1, &data);
  *data = 0x45;
  EXPECT_FALSE(skarn_packet_buffer_input_v1(buffer, 1, false));
  EXPECT_FALSE(skarn_packet_buffer_input_v1(nullptr, 1, false));
  skarn_uninstall_packet_flow();
  EXPECT_FALSE(skarn_packet_input(one, 1));
  buffer = skarn_packet_buffer_lend_v1(1, &data);
  *data = 0x45;
  EXPECT_FALSE(skarn_packet_buffer_input_v1(buffer, 1, false));  // no bridge
}

// The engine reads a host's device itself only for an install that set
// its descriptors and pull, and never after an uninstall.
TEST_F(PacketFlow, APullIsSetOnlyForAnInstallAndGoesWithIt) {
  static std::size_t pulls = 0;
  const auto pull = [](void*) -> std::size_t { return ++pulls; };
  int descriptors[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, descriptors), 0);
  const int negative[1] = {-1};
  EXPECT_FALSE(skarn_set_packet_pull_v1(descriptors, 2, pull, nullptr));  // no install
  Host host;
  ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host));
  const struct {
    const int* descriptors;
    std::size_t count;
    SkarnPacketPullCallback pull;
    bool set;
  } rows[] = {
      {nullptr, 2, pull, false}, {descriptors, 0, pull, false}, {descriptors, 2, nullptr, false},
      {negative, 1, pull, false}, {descriptors, 2, pull, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    EXPECT_EQ(skarn_set_packet_pull_v1(row.descriptors, row.count, row.pull, nullptr), row.set);
  }
  EXPECT_EQ(skarn::proxy::tun::packet_flow::pull_now(), 1u);
  skarn_uninstall_packet_flow();
  EXPECT_EQ(skarn::proxy::tun::packet_flow::pull_now(), 0u);
  EXPECT_EQ(pulls, 1u);
  ::close(descriptors[0]);
  ::close(descriptors[1]);
}

// A batch is taken on the terms of the one-packet inputs, packet by packet,
// up to the queue's bound, and spends every lent buffer in it.
TEST_F(PacketFlow, BatchInputTakesEachPacketOnTheTermsOfItsOneByOneInput) {
  static const std::uint8_t one[1] = {0x45};
  const SkarnInputPacket single{one, 1, nullptr, false};
  EXPECT_EQ(skarn_packet_input_batch_v1(&single, 1), 0u);  // no install
  EXPECT_EQ(skarn_packet_input_batch_v1(nullptr, 3), 0u);
  Host host;
  ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host));
  pk::TcpSegment syn;
  syn.flags = pk::tcp_flag::kSyn;
  Packet bad = tcp_packet(addr("10.0.0.2", 40009), addr("127.0.0.1", 9), syn);
  bad[20 + 16] ^= 0xff;
  Packet big(65536, 0x45);
  auto lent = [](const Packet& p) {
    std::uint8_t* data = nullptr;
    SkarnPacketBuffer* buffer = skarn_packet_buffer_lend_v1(69632, &data);
    std::copy(p.begin(), p.end(), data);
    return buffer;
  };
  struct Case {
    const char* what;
    SkarnInputPacket packet;
    bool queued;
  };
  const Case cases[] = {
      {"a wrong checksum", {bad.data(), bad.size(), nullptr, false}, false},
      {"a wrong checksum the system vouches for", {bad.data(), bad.size(), nullptr, true}, true},
      {"a lent wrong checksum", {nullptr, bad.size(), lent(bad), false}, false},
      {"a lent one vouched for", {nullptr, bad.size(), lent(bad), true}, true},
      {"more than its lent buffer holds", {nullptr, 69633, lent(bad), true}, false},
      {"an empty one", {one, 0, nullptr, true}, false},
      {"a null one", {nullptr, 20, nullptr, true}, false},
      {"one above 65535 bytes", {big.data(), 65536, nullptr, true}, false},
      {"the largest", {big.data(), 65535, nullptr, false}, true},
  };
  std::vector<SkarnInputPacket> batch;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    batch.push_back(c.packet);
    expected += c.queued;
    // Each alone, as it would go in by itself: the lent ones only in the batch below.
    if (!c.packet.buffer) EXPECT_EQ(skarn_packet_input_batch_v1(&c.packet, 1), c.queued ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(skarn_packet_input_batch_v1(batch.data(), batch.size()), expected);
  // Up to the bound of 4096 waiting packets; the rest of a batch is dropped,
  // its lent buffers spent all the same.
  const std::size_t queued = 2 + expected;
  std::vector<SkarnInputPacket> fill(4096 - queued - 1, single);
  EXPECT_EQ(skarn_packet_input_batch_v1(fill.data(), fill.size()), fill.size());
  Packet small = {0x45};
  const SkarnInputPacket last[3] = {single, {nullptr, 1, lent(small), true}, single};
  EXPECT_EQ(skarn_packet_input_batch_v1(last, 3), 1u);
  EXPECT_FALSE(skarn_packet_input(one, 1));
}

// In fake-IP mode over the default range the first names would take the
// device's own address and its DNS server's: they go to none.
TEST_F(PacketFlow, FakeAddressesPassOverTheDevicesOwnAndItsDnsServer) {
  Host host;
  ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host));
  ASSERT_NO_FATAL_FAILURE(start(1500,
                                "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  default-nameserver: [127.0.0.1]\n"
                                "  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n"));
  std::uint16_t port = 40100;
  for (const Packet& expected : {Packet{198, 18, 0, 3}, Packet{198, 18, 0, 4}}) {
    const std::string name = std::string("n") + std::to_string(port) + ".shop.test";
    SCOPED_TRACE(name);
    auto client = addr("198.18.0.1", port++);
    ASSERT_TRUE(input(udp_packet(client, addr("198.18.0.2", 53), dns_query(name))));
    auto answer = host.wait_for(udp_to(client));
    ASSERT_TRUE(answer);
    auto u = *pk::parse_udp(pk::check_ip_packet(*answer)->payload);
    ASSERT_GE(u.data.size(), 16u);
    EXPECT_EQ(u.data[7], 1);  // one answer
    Packet tail(u.data.end() - 4, u.data.end());
    EXPECT_EQ(tail, expected);
  }
  skarn_uninstall_packet_flow();
}

TEST_F(PacketFlow, TcpUdpAndDnsThroughTheEngine) {
  Host host;
  ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host));
  constexpr std::uint32_t kMtu = 1400;
  ASSERT_NO_FATAL_FAILURE(start(kMtu));

  // A packet that is no IP packet is dropped; the tun carries on.
  static const std::uint8_t junk[3] = {0x45, 0, 1};
  EXPECT_TRUE(skarn_packet_input(junk, 3));

  struct TcpCase {
    bool v6;
    const char* client;
    std::uint16_t port;
    const char* server;
    bool lent;  // the host reads into the engine's buffers
  };
  for (const TcpCase& c : {TcpCase{false, "10.0.0.2", 40001, "127.0.0.1", false},
                           TcpCase{true, "fd00::2", 40002, "::1", false},
                           TcpCase{false, "10.0.0.2", 40006, "127.0.0.1", true}}) {
    SCOPED_TRACE(std::string(c.v6 ? "IPv6 TCP" : "IPv4 TCP") + (c.lent ? ", lent buffers" : ""));
    Server server;
    std::string received;
    hello_world_server(server, c.v6, received);
    hello_world_connection(host, addr(c.client, c.port), addr(c.server, server.port), kMtu, c.lent);
    server.thread.join();
    EXPECT_EQ(received, "hello");
  }
  {
    SCOPED_TRACE("lent buffers come back to be lent again");
    // The tun hands the buffers the stack is done with back as it takes
    // the next packets in: a junk packet read into a lent buffer keeps it
    // taking, until one comes from the spares instead of anew.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool recycled = false;
    while (!recycled && Clock::now() < deadline) {
      const auto anew = skarn::proxy::tun::packet_flow::buffers_lent_anew();
      ASSERT_TRUE(input_lent(Packet(junk, junk + 3)));
      recycled = skarn::proxy::tun::packet_flow::buffers_lent_anew() == anew;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(recycled);
  }
  {
    SCOPED_TRACE("UDP echo");
    Server echo;
    udp_echo_server(echo);
    auto client = addr("10.0.0.2", 40003);
    ASSERT_TRUE(input(udp_packet(client, addr("127.0.0.1", echo.port), {'p', 'i', 'n', 'g'})));
    auto reply = host.wait_for(udp_to(client));
    ASSERT_TRUE(reply);
    auto ip = *pk::check_ip_packet(*reply);
    EXPECT_EQ(ip.ttl, 20);
    EXPECT_EQ((*reply)[6] & 0x40, 0x40);  // don't fragment
    EXPECT_EQ(ip.src, addr("127.0.0.1", 0).ip);
    auto u = *pk::parse_udp(ip.payload);
    EXPECT_EQ(u.src_port, echo.port);
    EXPECT_EQ(std::string(u.data.begin(), u.data.end()), "ping");
  }
  {
    SCOPED_TRACE("multicast, then DNS over UDP");
    auto mdns_client = addr("10.0.0.2", 5353);
    ASSERT_TRUE(input(udp_packet(mdns_client, addr("224.0.0.251", 5353), dns_query("printer.local"))));
    auto client = addr("10.0.0.2", 40004);
    ASSERT_TRUE(input(udp_packet(client, addr("203.0.113.9", 53), dns_query("localhost"))));
    auto answer = host.wait_for(udp_to(client));
    ASSERT_TRUE(answer);
    auto ip = *pk::check_ip_packet(*answer);
    EXPECT_EQ(ip.src, addr("203.0.113.9", 0).ip);
    auto u = *pk::parse_udp(ip.payload);
    EXPECT_EQ(u.src_port, 53);
    ASSERT_GE(u.data.size(), 12u);
    EXPECT_EQ(u.data[0], 0x42);
    EXPECT_EQ(u.data[2] & 0x80, 0x80);  // a response
    EXPECT_EQ(u.data[3] & 0x0f, 0);     // NOERROR
    EXPECT_EQ(u.data[7], 1);            // one answer
    Packet tail(u.data.end() - 4, u.data.end());
    EXPECT_EQ(tail, (Packet{127, 0, 0, 1}));
    // Nothing came for the multicast query, which went in first.
    EXPECT_FALSE(host.any(udp_to(mdns_client)));
  }
  {
    SCOPED_TRACE("DNS over TCP");
    auto client = addr("10.0.0.2", 40005);
    auto server = addr("203.0.113.9", 53);
    pk::TcpSegment syn;
    syn.seq = 5000;
    syn.flags = pk::tcp_flag::kSyn;
    syn.window = 65535;
    ASSERT_TRUE(input(tcp_packet(client, server, syn)));
    auto synack = host.wait_for(tcp_to(client, false));
    ASSERT_TRUE(synack);
    auto sa = *tcp_of(*synack);
    Packet framed = dns_query("localhost");
    framed.insert(framed.begin(), {std::uint8_t(framed.size() >> 8), std::uint8_t(framed.size())});
    pk::TcpSegment data;
    data.seq = 5001;
    data.ack = sa.seq + 1;
    data.flags = pk::tcp_flag::kAck | pk::tcp_flag::kPsh;
    data.window = 65535;
    data.payload = framed;
    ASSERT_TRUE(input(tcp_packet(client, server, data)));
    std::string got;
    while (got.size() < 2 || got.size() < 2 + (std::size_t(std::uint8_t(got[0])) << 8 | std::uint8_t(got[1]))) {
      auto p = host.wait_for(tcp_to(client, true));
      ASSERT_TRUE(p) << "no DNS answer over TCP";
      auto seg = *tcp_of(*p);
      got.append(seg.payload.begin(), seg.payload.end());
    }
    EXPECT_EQ(std::uint8_t(got[2]), 0x42);
    EXPECT_EQ(std::uint8_t(got[4]) & 0x80, 0x80);
    EXPECT_EQ(got.substr(got.size() - 4), std::string("\x7f\x00\x00\x01", 4));
  }

  skarn_uninstall_packet_flow();
  EXPECT_FALSE(skarn_packet_flow_ready());
  stop();
}

// check_ip_packet, and for an IPv4 packet longer than its length field can
// say (which then says 0) the view that a field saying its length would
// give.
skarn::Result<pk::IpPacketView> ip_view(std::span<const std::uint8_t> packet) {
  if (packet.size() <= 65535 || packet[0] != 0x45 || pk::get16(&packet[2]) != 0) return pk::check_ip_packet(packet);
  Packet head(packet.begin(), packet.begin() + 20);
  head[2] = 0;
  head[3] = 20;
  auto view = pk::check_ip_packet(head);
  if (view) view->payload = packet.subspan(20);
  return view;
}

// What the engine handed out, for a host that opted into offloaded output
// or not: each packet with its IP version and segment size (none for the
// plain callback).
struct OutputLog {
  struct Output {
    Packet packet;
    std::uint32_t version;
    std::optional<std::uint32_t> segment;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Output> outputs;

  void add(const std::uint8_t* p, std::size_t n, std::uint32_t version, std::optional<std::uint32_t> segment) {
    std::lock_guard lock(mutex);
    outputs.push_back({Packet(p, p + n), version, segment});
    cv.notify_all();
  }
  static void plain(const std::uint8_t* p, std::size_t n, std::uint32_t version, void* context) {
    static_cast<OutputLog*>(context)->add(p, n, version, std::nullopt);
  }
  static void offloaded(const std::uint8_t* p, std::size_t n, std::uint32_t version, std::uint32_t segment,
                        void* context) {
    static_cast<OutputLog*>(context)->add(p, n, version, segment);
  }
  // Joined, as a host that writes them gathers them.
  static void in_parts(const SkarnPacketPart* parts, std::size_t count, std::size_t length, std::uint32_t version,
                       std::uint32_t segment, void* context) {
    auto* log = static_cast<OutputLog*>(context);
    Packet joined;
    for (std::size_t i = 0; i < count; ++i) joined.insert(joined.end(), parts[i].data, parts[i].data + parts[i].length);
    EXPECT_EQ(joined.size(), length);
    EXPECT_NE(segment, 0u);
    ++log->parts_calls;
    log->add(joined.data(), joined.size(), version, segment);
  }
  std::atomic<std::size_t> parts_calls{0};
  // The next output sent to `client`, within 10 s.
  std::optional<Output> next_to(const pk::SocketAddr& client, std::uint8_t protocol) {
    std::unique_lock lock(mutex);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        auto ip = ip_view(it->packet);
        if (ip && ip->protocol == protocol && ip->dst == client.ip) {
          Output out = std::move(*it);
          outputs.erase(it);
          return out;
        }
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
};

// Checks one TCP packet of the engine against the output contract and
// returns its segment with the checksum verified: a plain packet is at most
// the MTU with its checksum complete; an offloaded one is at most 64 KB,
// its segment size what the MTU leaves after its headers, and its checksum
// field the pseudo-header's folded sum. `largest`: what the host said it
// takes; an IPv6 packet stays within 64 KB whatever it said.
std::optional<pk::TcpSegment> checked_tcp(OutputLog::Output& out, std::size_t mtu, std::size_t& offloaded_over_mtu,
                                          std::size_t largest = 65535, std::size_t* over_64k = nullptr) {
  auto ip = ip_view(out.packet);
  EXPECT_TRUE(ip);
  if (!ip) return std::nullopt;
  EXPECT_EQ(out.version, ip->version);
  const std::size_t tcp_start = ip->header_len;
  const std::size_t headers = tcp_start + std::size_t(out.packet[tcp_start + 12] >> 4) * 4;
  if (!out.segment || *out.segment == 0) {
    EXPECT_LE(out.packet.size(), mtu);
    auto seg = pk::parse_tcp(ip->payload, ip->src, ip->dst, true);
    EXPECT_TRUE(seg) << "a plain TCP packet without a complete checksum";
    if (!seg) return std::nullopt;
    return *seg;
  }
  EXPECT_LE(out.packet.size(), ip->version == 6 ? 65535u : largest);
  EXPECT_EQ(*out.segment, mtu - headers);
  if (out.packet.size() > mtu) ++offloaded_over_mtu;
  if (out.packet.size() > 65535 && over_64k) ++*over_64k;
  pk::Checksum pseudo;
  pk::add_pseudo_header(pseudo, ip->src, ip->dst, pk::ip_protocol::kTcp, std::uint32_t(ip->payload.size()));
  EXPECT_EQ(pk::get16(&out.packet[tcp_start + 16]), std::uint16_t(~pseudo.finish()));
  // Completed as the kernel would, the checksum is right.
  pk::Checksum sum;
  sum.add(out.packet.data() + tcp_start, out.packet.size() - tcp_start);
  const std::uint16_t final_sum = sum.finish();
  out.packet[tcp_start + 16] = std::uint8_t(final_sum >> 8);
  out.packet[tcp_start + 17] = std::uint8_t(final_sum);
  auto completed = ip_view(out.packet);
  auto seg = pk::parse_tcp(completed->payload, completed->src, completed->dst, true);
  EXPECT_TRUE(seg);
  if (!seg) return std::nullopt;
  return *seg;
}

// A plain host gets nothing above the MTU and only final checksums; a host
// that opted in gets the stack's offloaded TCP packets (and its UDP plain),
// and the bytes they stand for are the server's, byte for byte, an odd
// last segment included.
TEST_F(PacketFlow, OffloadedOutputOnlyAfterOptIn) {
  struct Case {
    const char* name;
    bool offload;
    bool v6;
    bool timestamps;
    bool parts = false;  // TCP packets with a payload come in runs
    // What the host says it takes (parts_v2); 0: v1, 64 KB.
    std::size_t largest = 0;
  };
  const Case cases[] = {
      {"plain IPv4", false, false, false},
      {"plain IPv6 with timestamps", false, true, true},
      {"offloaded IPv4", true, false, false},
      {"offloaded IPv4 with timestamps", true, false, true},
      {"offloaded IPv6", true, true, false},
      {"offloaded IPv6 with timestamps", true, true, true},
      {"offloaded IPv4 in parts", true, false, true, true},
      {"offloaded IPv6 in parts", true, true, false, true},
      // Longer IPv4 packets, their length field 0; IPv6 keeps to 64 KB.
      {"offloaded IPv4 in parts of up to 256 KB", true, false, true, true, 256 * 1024},
      {"offloaded IPv6 in parts, 256 KB taken", true, true, true, true, 256 * 1024},
      // A size out of range is taken as the nearest end.
      {"offloaded IPv4 in parts, 1 MB asked", true, false, false, true, 1 << 20},
      {"offloaded IPv4 in parts, 1000 bytes asked", true, false, false, true, 1000},
  };
  constexpr std::uint32_t kMtu = 1500;
  // Not a multiple of any segment size here: the last segment is short.
  constexpr std::size_t kBytes = 300001;
  std::uint16_t port = 42000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputLog log;
    ASSERT_TRUE(c.largest ? skarn_install_packet_flow_parts_v2(&OutputLog::offloaded, &OutputLog::in_parts,
                                                               c.largest, &log)
                : c.parts ? skarn_install_packet_flow_parts_v1(&OutputLog::offloaded, &OutputLog::in_parts, &log)
                : c.offload ? skarn_install_packet_flow_offload_v1(&OutputLog::offloaded, &log)
                            : skarn_install_packet_flow(&OutputLog::plain, &log));
    const std::size_t largest = std::clamp<std::size_t>(c.largest, 65535, 256 * 1024);
    std::size_t over_64k = 0;
    ASSERT_NO_FATAL_FAILURE(start(kMtu));

    // Enough for the congestion window to outgrow 64 KB.
    Packet sent(c.largest > 65535 ? 10 * kBytes : kBytes);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::uint8_t(i * 7 + i / 251);
    Server server;
    open_server(server, c.v6, SOCK_STREAM);
    server.thread = std::thread([&server, &sent] {
      int conn = ::accept(server.fd, nullptr, nullptr);
      if (conn < 0) return;
      std::size_t off = 0;
      while (off < sent.size()) {
        ssize_t n = ::write(conn, sent.data() + off, sent.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
      }
      ::close(conn);
    });
    const auto client = addr(c.v6 ? "fd00::2" : "10.0.0.2", port++);
    const auto target = addr(c.v6 ? "::1" : "127.0.0.1", server.port);

    pk::TcpSegment syn;
    syn.seq = 7000;
    syn.flags = pk::tcp_flag::kSyn;
    syn.window = 65535;
    // A full-sized MSS and a large window: what lets the stack offload.
    syn.mss = std::uint16_t(kMtu - (c.v6 ? 60 : 40));
    syn.window_scale = 7;
    if (c.timestamps) syn.timestamp = std::make_pair(1u, 0u);
    ASSERT_TRUE(input(tcp_packet(client, target, syn)));
    auto synack_out = log.next_to(client, pk::ip_protocol::kTcp);
    ASSERT_TRUE(synack_out) << "no SYN-ACK";
    std::size_t over_mtu = 0;
    auto synack = checked_tcp(*synack_out, kMtu, over_mtu);
    ASSERT_TRUE(synack && synack->has(pk::tcp_flag::kSyn));
    const std::uint32_t their_start = synack->seq + 1;
    pk::TcpSegment ack;
    ack.seq = 7001;
    ack.flags = pk::tcp_flag::kAck;
    ack.window = 65535;
    if (c.timestamps && synack->timestamp) ack.timestamp = std::make_pair(2u, synack->timestamp->first);
    ack.ack = their_start;
    ASSERT_TRUE(input(tcp_packet(client, target, ack)));

    // Until every byte came and then the FIN for the server's close: a
    // download whose FIN never comes never ends for the user.
    Packet received;
    bool fin_came = false;
    while (received.size() < sent.size() || !fin_came) {
      auto out = log.next_to(client, pk::ip_protocol::kTcp);
      ASSERT_TRUE(out) << (received.size() < sent.size() ? "the download stalled at " : "no FIN after ")
                       << received.size();
      auto seg = checked_tcp(*out, kMtu, over_mtu, largest, &over_64k);
      ASSERT_TRUE(seg);
      ASSERT_FALSE(seg->has(pk::tcp_flag::kRst));
      // In order on a lossless path; a retransmission repeats what came.
      const std::uint32_t at = seg->seq - their_start;
      if (at <= received.size() && at + seg->payload.size() > received.size()) {
        received.insert(received.end(), seg->payload.begin() + (received.size() - at), seg->payload.end());
      }
      if (seg->has(pk::tcp_flag::kFin) && at + seg->payload.size() == received.size()) {
        ASSERT_EQ(received.size(), sent.size()) << "FIN before the last byte";
        fin_came = true;
      }
      ack.ack = their_start + std::uint32_t(received.size()) + (fin_came ? 1 : 0);
      if (c.timestamps && seg->timestamp) ack.timestamp = std::make_pair(3u, seg->timestamp->first);
      ASSERT_TRUE(input(tcp_packet(client, target, ack)));
    }
    EXPECT_TRUE(received == sent) << received.size() << " bytes of " << sent.size();
    if (c.offload) EXPECT_GT(over_mtu, 0u) << "nothing came offloaded";
    else EXPECT_EQ(over_mtu, 0u);
    EXPECT_EQ(log.parts_calls > 0, c.parts);
    // A host that asked for more gets longer IPv4 packets once the
    // congestion window allows.
    EXPECT_EQ(over_64k > 0, largest > 65535 && !c.v6) << over_64k << " packets above 64 KB";

    // UDP stays plain for both: segment size 0, checksum complete.
    Server echo;
    udp_echo_server(echo);
    auto udp_client = addr("10.0.0.2", port++);
    ASSERT_TRUE(input(udp_packet(udp_client, addr("127.0.0.1", echo.port), {'o', 'k'})));
    auto reply = log.next_to(udp_client, pk::ip_protocol::kUdp);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->segment, c.offload ? std::optional<std::uint32_t>(0) : std::nullopt);
    auto ip = *pk::check_ip_packet(reply->packet);
    pk::Checksum udp_sum;
    pk::add_pseudo_header(udp_sum, ip.src, ip.dst, pk::ip_protocol::kUdp, std::uint32_t(ip.payload.size()));
    udp_sum.add(ip.payload);
    EXPECT_EQ(udp_sum.finish(), 0);

    stop();
    skarn_uninstall_packet_flow();
    engine_ = std::thread();
    result_ = "<running>";
  }
}

// Run by dnsmasq_upstream_test.sh (root, a mount namespace of its own):
// dnsmasq on 127.53.0.1 is the profile's nameserver, so it is the upstream
// of the hijacked query.
TEST_F(PacketFlow, HijackedDnsIsAnsweredThroughTheUpstream) {
  if (!std::getenv("SKARN_TEST_DNSMASQ_UPSTREAM")) GTEST_SKIP() << "run through dnsmasq_upstream_test.sh";
  std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--listen-address=127.53.0.1", "--bind-interfaces",
                                   "--port=53", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                   "--address=/skarn.test/10.1.2.3", "--pid-file", "--user="};
  skarn::testing::ChildProcess dnsmasq(argv);
  ASSERT_TRUE(dnsmasq.running());

  Host host;
  ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host));
  ASSERT_NO_FATAL_FAILURE(start(1500, "dns:\n  enable: true\n  default-nameserver: [127.53.0.1]\n"
                                      "  nameserver: [127.53.0.1]\nrules:\n  - MATCH,DIRECT\n"));
  // dnsmasq may still be binding: ask again (another client port) until it answers.
  std::optional<Packet> answer;
  for (std::uint16_t port = 41000; port < 41010 && !answer; ++port) {
    auto client = addr("10.0.0.2", port);
    ASSERT_TRUE(input(udp_packet(client, addr("203.0.113.9", 53), dns_query("a.skarn.test"))));
    answer = host.wait_for(udp_to(client));
    if (answer) {
      auto u = *pk::parse_udp(pk::check_ip_packet(*answer)->payload);
      if (u.data.size() < 12 || u.data[7] != 1) answer.reset();  // no answer record yet
    }
  }
  ASSERT_TRUE(answer) << "no answer from the upstream";
  auto ip = *pk::check_ip_packet(*answer);
  EXPECT_EQ(ip.src, addr("203.0.113.9", 0).ip);
  auto u = *pk::parse_udp(ip.payload);
  EXPECT_EQ(u.src_port, 53);
  EXPECT_EQ(Packet(u.data.end() - 4, u.data.end()), (Packet{10, 1, 2, 3}));
  stop();
}

}  // namespace
