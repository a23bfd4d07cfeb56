// The WireGuard outbound against Debian's wireguard-go in a private network
// namespace: wireguard-go owns a TUN device with 10.77.0.1/24 and listens on
// a veth address; nginx and dnsmasq run beside it. curl reaches nginx
// through the mixed port, the handler and the tunnel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <future>
#include <thread>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/testing/loop_round_trips.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/wireguard/noise_crypto.h"
#include "skarn-lib/proxy/wireguard/failing_peer_socket.h"
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"

namespace skarn::proxy::wireguard {
namespace {

namespace t = proxy::testing;

std::string sh(const std::string& command) {
  auto r = t::run_program({"/bin/sh", "-c", command});
  return r.status == 0 ? r.out : std::string();
}
bool sh_ok(const std::string& command) { return t::run_program({"/bin/sh", "-c", command}).status == 0; }
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
std::string sha256_of(const std::string& path) {
  const std::string out = sh("sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}
// Polls `command` until it succeeds, for at most `timeout`.
bool wait_until(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sh_ok(command)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The namespace with wireguard-go, nginx and dnsmasq; one per test program.
struct WgPeer {
  std::string ns, veth_host, veth_ns, device, host_ip, peer_ip;
  std::string server_public, client_private_b64, client_private_hex;
  t::TempDir dir;
  t::ChildProcess wireguard, nginx, dnsmasq;
  std::string big_sha;

  static std::string unavailable_reason() {
    if (geteuid() != 0) return "needs root (network namespaces)";
    for (const char* p : {"wireguard-go", "wg", "ip", "nginx", "dnsmasq", "curl"}) {
      if (!t::find_program(p)) return std::string(p) + " is not installed (scripts/install-deps.sh --with-test-peers)";
    }
    return {};
  }

  bool start(std::string* why) {
    ns = "skwg-" + std::to_string(getpid());
    veth_host = "skwgh" + std::to_string(getpid() % 100000);
    veth_ns = "skwgn" + std::to_string(getpid() % 100000);
    // wireguard-go's control socket is /var/run/wireguard/<device>.sock on
    // the host, whatever the namespace: with one name for every program, a
    // second program's wireguard-go found the socket taken and quit, and
    // its `wg set` reached the first program's wireguard-go instead, gave
    // it another key and took the client's address from its peer, which
    // wedged every tunnel of that program.
    device = "wgsk" + std::to_string(getpid());
    // In 100.64.0.0/10, which the engine never binds to the default interface:
    // one /30 of its 2^20 per process id, so two programs running at once
    // never put one subnet on two links (with two hundred subnets picked by
    // the id, two runs could).
    const std::uint32_t net = 0x64400000u + (std::uint32_t(getpid()) % (1u << 20)) * 4;
    host_ip = boost::asio::ip::address_v4(net + 1).to_string();
    peer_ip = boost::asio::ip::address_v4(net + 2).to_string();
    const std::string nx = "ip netns exec " + ns + " ";
    if (!sh_ok("ip netns add " + ns) ||
        !sh_ok("ip link add " + veth_host + " type veth peer name " + veth_ns) ||
        !sh_ok("ip link set " + veth_ns + " netns " + ns) ||
        !sh_ok("ip addr add " + host_ip + "/30 dev " + veth_host + " && ip link set " + veth_host + " up") ||
        !sh_ok("ip -n " + ns + " addr add " + peer_ip + "/30 dev " + veth_ns + " && ip -n " + ns + " link set " +
               veth_ns + " up && ip -n " + ns + " link set lo up")) {
      *why = "could not set up the namespace";
      return false;
    }
    // The server's keys from wg, ours from our own X25519.
    const std::string d = dir.path().string();
    const std::string server_private = trimmed(sh("wg genkey"));
    server_public = trimmed(sh("echo '" + server_private + "' | wg pubkey"));
    const Key32 client = random_private_key();
    client_private_b64 = encoding::encode_base64(client);
    for (uint8_t b : client) client_private_hex += fmt::format("{:02x}", b);
    const std::string client_public = encoding::encode_base64(x25519_public_key(client));
    dir.write("server.key", server_private + "\n");

    wireguard = t::ChildProcess({"/usr/sbin/ip", "netns", "exec", ns, *t::find_program("wireguard-go"), "-f", device});
    if (!wait_until("ip -n " + ns + " link show " + device + " >/dev/null 2>&1")) {
      *why = "wireguard-go did not create its device";
      return false;
    }
    if (!sh_ok(nx + "wg set " + device + " private-key " + d + "/server.key listen-port 51820 peer " + client_public +
               " allowed-ips 10.77.0.2/32") ||
        !sh_ok("ip -n " + ns + " addr add 10.77.0.1/24 dev " + device + " && ip -n " + ns + " link set " + device + " up")) {
      *why = "could not configure wireguard-go";
      return false;
    }

    // 64 MiB of random bytes to download, and a place for uploads.
    {
      std::vector<char> block(1 << 20);
      std::mt19937_64 rng(42);
      dir.write("www/index.html", "hello through wireguard\n");
      std::ofstream big(d + "/www/big.bin", std::ios::binary);
      for (int i = 0; i < 64; ++i) {
        for (auto& c : block) c = char(rng());
        big.write(block.data(), std::streamsize(block.size()));
      }
    }
    big_sha = sha256_of(d + "/www/big.bin");
    dir.write("up/.keep", "");
    dir.write("tmp/.keep", "");
    dir.write("nginx.conf",
              "daemon off; master_process off; worker_processes 1;\n"
              "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
              "events { worker_connections 1024; }\n"
              "http { access_log off;\n"
              " client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
              " fastcgi_temp_path " + d + "/tmp/fcgi; uwsgi_temp_path " + d + "/tmp/uwsgi; scgi_temp_path " + d +
              "/tmp/scgi;\n"
              " server { listen 10.77.0.1:80; root " + d + "/www;\n"
              "  location /up/ { root " + d + "; dav_methods PUT; client_max_body_size 128m; } } }\n");
    nginx = t::ChildProcess({"/usr/sbin/ip", "netns", "exec", ns, *t::find_program("nginx"), "-p", d, "-c",
                             d + "/nginx.conf"});
    dnsmasq = t::ChildProcess({"/usr/sbin/ip", "netns", "exec", ns, *t::find_program("dnsmasq"), "--no-daemon",
                               "--listen-address=10.77.0.1", "--bind-interfaces", "-C", "/dev/null", "--no-resolv",
                               "--no-hosts", "--pid-file", "--user=", "--address=/wg.skarn.test/10.77.0.1"});
    if (!wait_until(nx + "curl -sf -o /dev/null http://10.77.0.1/index.html")) {
      *why = "nginx did not start in the namespace";
      return false;
    }
    return true;
  }

  ~WgPeer() {
    wireguard = t::ChildProcess();
    nginx = t::ChildProcess();
    dnsmasq = t::ChildProcess();
    if (!ns.empty()) sh_ok("ip netns del " + ns + " 2>/dev/null");
  }

  WireguardOptions options(bool hex_key = false) const {
    WireguardOptions o;
    o.name = "wg-test";
    o.server = peer_ip;
    o.port = 51820;
    o.ip = "10.77.0.2";
    o.private_key = hex_key ? client_private_hex : client_private_b64;
    o.public_key = server_public;
    o.udp = true;
    o.reserved_bits = std::vector<uint8_t>{0, 0, 0};
    return o;
  }
};

class WireguardPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("SKARN_TEST_LOG")) log::set_target_level("skarn::proxy::wireguard", log::Level::Trace);
    why_ = new std::string(WgPeer::unavailable_reason());
    if (!why_->empty()) return;
    peer_ = new WgPeer();
    if (!peer_->start(why_)) {
      delete peer_;
      peer_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete why_;
  }
  void SetUp() override {
    if (!peer_) GTEST_SKIP() << "wireguard peer tests skipped: " << *why_;
  }

  // A mixed listener on loopback whose sessions all leave through `handler`.
  std::uint16_t serve_through(AnyOutboundHandler handler) {
    const auto port = t::free_port();
    proxy::inbound::InboundRecord r;
    r.addr = session::SocketAddr(boost::asio::ip::address_v4::loopback(), port);
    r.dispatcher = std::make_shared<t::RelaySink>(std::move(handler));
    r.authenticator = proxy::inbound::PlainAuthenticator::create({});
    engine_.serve(std::make_shared<mixed::MixedInbound>(std::move(r)));
    EXPECT_TRUE(t::wait_for_tcp(port));
    return port;
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(engine_.context(), std::move(work), asio::use_future).get();
  }

  static inline WgPeer* peer_ = nullptr;
  static inline std::string* why_ = nullptr;
  t::EngineThread engine_;
};

TEST_F(WireguardPeerTest, Downloads64MiBAndUploads64MiBThroughTheTunnel) {
  auto handler = WireGuardHandler::create(peer_->options());
  const auto port = serve_through(handler);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(port);
  const std::string d = peer_->dir.path().string();

  // A transfer fails when it stalls (under 1 KiB/s for 30 s), not after a
  // fixed time: 64 MiB through a sanitized build beside a loaded suite took
  // over a minute.
  const std::vector<std::string> stall = {"--speed-limit", "1024", "--speed-time", "30"};
  std::vector<std::string> down = {"/usr/bin/curl", "-s", "-o", d + "/down.bin", "--proxy", proxy};
  down.insert(down.end(), stall.begin(), stall.end());
  down.push_back("http://10.77.0.1/big.bin");
  auto got = t::run_program(down);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(sha256_of(d + "/down.bin"), peer_->big_sha);

  std::vector<std::string> up = {"/usr/bin/curl", "-s", "-T", d + "/www/big.bin", "--proxy", socks};
  up.insert(up.end(), stall.begin(), stall.end());
  up.push_back("http://10.77.0.1/up/up.bin");
  got = t::run_program(up);
  EXPECT_EQ(got.status, 0) << sh("tail -5 " + d + "/error.log");
  EXPECT_EQ(sha256_of(d + "/up/up.bin"), peer_->big_sha);
  run(handler->stop_background_tasks());
}

// Sessions from every connection loop of the host open sockets of the one
// device, which runs with its tunnel on the engine loop.
TEST_F(WireguardPeerTest, SessionsFromSeveralConnectionLoopsShareTheDevice) {
  auto handler = WireGuardHandler::create(peer_->options());
  boost::asio::io_context engine;
  const session::SocketAddr site(boost::asio::ip::make_address("10.77.0.1"), 80);
  auto trips = t::round_trips_from_connection_loops(engine, handler, site, 4, 4,
                                                    t::http_get_exchange("hello through wireguard"));
  EXPECT_EQ(trips.good, 16);
  EXPECT_EQ(trips.loops, 4u);
}

TEST_F(WireguardPeerTest, HexKeysAndReservedBytesReachTheSamePeer) {
  auto options = peer_->options(true);
  auto handler = WireGuardHandler::create(options);
  const auto port = serve_through(handler);
  auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                             "http://127.0.0.1:" + std::to_string(port), "http://10.77.0.1/index.html"});
  EXPECT_EQ(got.out, "hello through wireguard\n");
  run(handler->stop_background_tasks());
}

// Another test program on the host (a second build's suite) starts a peer
// of its own while this one's is up: each carries its own tunnel.
TEST_F(WireguardPeerTest, APeerOfAnotherProgramLeavesThisOneAlone) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto other = t::run_program({self, "--gtest_filter=WireguardPeerTest.HexKeysAndReservedBytesReachTheSamePeer"});
  EXPECT_EQ(other.status, 0) << other.out;
  EXPECT_NE(other.out.find("[  PASSED  ] 1 test."), std::string::npos) << other.out;

  auto handler = WireGuardHandler::create(peer_->options());
  const auto port = serve_through(handler);
  auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                             "http://127.0.0.1:" + std::to_string(port), "http://10.77.0.1/index.html"});
  EXPECT_EQ(got.out, "hello through wireguard\n");
  run(handler->stop_background_tasks());
}

}  // namespace
}  // namespace skarn::proxy::wireguard

namespace skarn::proxy::wireguard {
namespace {

// One DNS question over a UDP session of the handler.
asio::awaitable<std::vector<uint8_t>> ask_over_udp(AnyOutboundHandler handler, std::string name) {
  session::Session s;
  s.network = session::Network::Udp;
  s.destination = session::SocksAddr(session::SocketAddr(asio::ip::make_address("10.77.0.1"), 53));
  auto resolver = t::SystemResolver::shared();
  auto datagram = co_await handler->connect_datagram(s, resolver);
  if (!datagram.ok()) co_return std::vector<uint8_t>{};
  auto query = t::dns_query(name);
  auto sent = co_await (*datagram)->send_to(asio::buffer(query), s.destination);
  if (sent.ec) co_return std::vector<uint8_t>{};
  std::vector<uint8_t> answer(1500);
  session::SocksAddr from;
  auto got = co_await (*datagram)->recv_from(asio::buffer(answer), from);
  answer.resize(got.ec ? 0 : got.n);
  co_return answer;
}

TEST_F(WireguardPeerTest, UdpDnsAndRemoteResolutionThroughTheTunnel) {
  auto options = peer_->options();
  options.remote_dns_resolve = true;
  options.dns = std::vector<std::string>{"10.77.0.1"};
  auto handler = WireGuardHandler::create(options);
  auto answer = asio::co_spawn(engine_.context(), ask_over_udp(handler, "udp.wg.skarn.test"), asio::use_future);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(t::dns_answer_has(answer.get(), 10, 77, 0, 1));

  // The domain is looked up with dnsmasq through the tunnel, not locally.
  const auto port = serve_through(handler);
  auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                             "socks5h://127.0.0.1:" + std::to_string(port), "http://wg.skarn.test/index.html"});
  EXPECT_EQ(got.out, "hello through wireguard\n");
  run(handler->stop_background_tasks());
}

TEST_F(WireguardPeerTest, RekeysWithShortenedTimersAndKeepsCarrying) {
  auto handler = std::make_shared<WireGuardHandler>(peer_->options());
  NoiseTimers timers;
  timers.rekey_after_time = 2 * kNoiseSecond;
  handler->set_noise_timers(timers);
  const auto port = serve_through(handler);
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy", proxy,
                             "http://10.77.0.1/index.html"});
  EXPECT_EQ(got.out, "hello through wireguard\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  uint64_t sessions = 0;
  while (std::chrono::steady_clock::now() < deadline && (sessions = run(handler->sessions_established())) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(sessions, 2u);
  got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy", proxy, "http://10.77.0.1/index.html"});
  EXPECT_EQ(got.out, "hello through wireguard\n");
  run(handler->stop_background_tasks());
}

}  // namespace
}  // namespace skarn::proxy::wireguard

namespace skarn::proxy::wireguard {
namespace {

// A receive error other than "connection refused" kills the instance: the
// next connection gets a new one, and the failure is logged once, with its
// cause.
TEST_F(WireguardPeerTest, AnInstanceKilledByAReceiveErrorIsReplacedForTheNextConnection) {
  auto handler = WireGuardHandler::create(peer_->options());
  auto connector = std::make_shared<FailingConnector>();
  run(handler->register_connector(connector));
  const auto port = serve_through(handler);
  const std::vector<std::string> fetch = {"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                                          "http://127.0.0.1:" + std::to_string(port), "http://10.77.0.1/index.html"};
  EXPECT_EQ(t::run_program(fetch).out, "hello through wireguard\n");

  log::ScopedCapture cap;
  connector->fail_last();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cap.sink().has("WireGuard UDP receive stream closed") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cap.sink().has("WireGuard UDP receive stream closed"));
  EXPECT_EQ(t::run_program(fetch).out, "hello through wireguard\n");
  EXPECT_EQ(t::run_program(fetch).out, "hello through wireguard\n");
  const std::string line = "WireGuard wg-test: the tunnel failed: " + asio::error::make_error_code(asio::error::network_down).message() + "; it is replaced";
  const auto messages = cap.sink().messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1);
  run(handler->stop_background_tasks());
}

}  // namespace
}  // namespace skarn::proxy::wireguard
