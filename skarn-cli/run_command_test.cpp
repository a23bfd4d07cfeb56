// `skarn run` as a user runs it: a child process on a profile file, stopped
// by SIGTERM, reloaded by SIGHUP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/common/utils/sanitizers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using skarn::testing::free_port;

bool port_open(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// The limit only bounds a failure: on a loaded machine a reload, or eight
// connections each making a round trip, can take several seconds.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

std::string profile(std::uint16_t mixed) {
  return fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nlog-level: debug\nrules:\n  - MATCH,DIRECT\n", mixed);
}

// A server that answers every connection with one line.
class HelloServer {
 public:
  HelloServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        asio::write(s, asio::buffer(std::string("hello\n")), ec);
      }
    });
  }
  // The shutdown wakes the accepting thread; the acceptor is closed once
  // that thread is gone, as it is not safe to close while another uses it.
  ~HelloServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// HTTP CONNECT through the proxy to the hello server; the line it read.
std::string through_proxy(std::uint16_t proxy, std::uint16_t target, const std::string& host = "127.0.0.1") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy), ec);
  if (ec) return "connect: " + ec.message();
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", host, target);
  asio::write(s, asio::buffer(request), ec);
  asio::streambuf buf;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec) return "head: " + ec.message();
  std::string all{asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())};
  if (!all.starts_with("HTTP/1.1 200")) return all;
  asio::read_until(s, buf, "hello\n", ec);
  std::string rest{asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())};
  return rest.substr(rest.find("\r\n\r\n") + 4);
}

using skarn::testing::shell_output;
using Peer = skarn::testing::ChildProcess;

// Starts `skarn run` on `profile` with its runtime folder, its standard
// error into `log`; `wrapper` runs before the engine and execs it
// (prlimit ...). The child's id, or -1.
pid_t spawn_engine(const fs::path& profile, const fs::path& runtime, const fs::path& log,
                   std::vector<std::string> wrapper = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = std::move(wrapper);
  for (std::string a : {std::string(SKARN_CLI_PATH), std::string("run"), std::string("-f"), profile.string(),
                        std::string("-d"), runtime.string()}) {
    args.push_back(std::move(a));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A second engine beside the fixture's, in a folder of its own.
class EngineProcess {
 public:
  EngineProcess(fs::path dir, const std::string& profile) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "profile.yaml") << profile;
    start();
  }
  ~EngineProcess() { kill_at_once(); }
  void start() { pid_ = spawn_engine(dir_ / "profile.yaml", dir_ / "runtime", dir_ / "stderr.log"); }
  // As a crash or an out-of-memory kill: no word to anyone.
  void kill_at_once() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string log() const { return read_file(dir_ / "stderr.log"); }
  bool running() const { return pid_ > 0; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("skarn-run-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    profile_ = dir_ / "profile.yaml";
    log_ = dir_ / "stderr.log";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void write_profile(const std::string& text) {
    // Written aside and renamed, so the engine never reads half a file.
    auto tmp = dir_ / "profile.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, profile_);
  }

  // `wrapper` runs before the engine and execs it (prlimit ...).
  void start(std::vector<std::string> wrapper = {}) {
    pid_ = spawn_engine(profile_, dir_ / "runtime", log_, std::move(wrapper));
    ASSERT_GT(pid_, 0);
  }

  // Runs `skarn run` to its end; the exit status.
  int run_to_end() {
    start();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log() { return read_file(log_); }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

  fs::path dir_, profile_, log_;
  pid_t pid_ = -1;
};

TEST_F(RunCommand, StartsInOrderServesTheMixedPortAndStopsCleanly) {
  HelloServer hello;
  auto port = free_port();
  write_profile(profile(port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  EXPECT_EQ(through_proxy(port, hello.port()), "hello\n");
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(port_open(port));

  const std::string text = log();
  const char* in_order[] = {"initializing authenticator", "initializing inbound manager",
                            "initializing tun runner", "initializing dns listener",
                            "initializing cache store", "initializing dns resolver",
                            "initializing router", "initializing dispatcher",
                            "all core components initialized",
                            "MIXED-IN TCP listening at: 127.0.0.1:",
                            "Shutting down DNS server", "Inbound handler MIXED-IN is closed"};
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    if (std::string_view(line) != "Shutting down DNS server") at = found;
  }
  EXPECT_TRUE(fs::exists(dir_ / "runtime" / "cache.db"));  // flushed on the way out
}

TEST_F(RunCommand, ReloadsBySighupBadOnesKeepServing) {
  HelloServer hello;
  auto first = free_port();
  write_profile(profile(first));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(first); })) << log();

  write_profile("mixed-port: [not, a, port]\n");
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(eventually([&] { return logged("failed to reload config: invalid config: "); })) << log();
  EXPECT_EQ(through_proxy(first, hello.port()), "hello\n");

  // Two good reloads in a row: each moves the listener, the old port closes,
  // and exactly one set is left serving.
  auto second = free_port();
  write_profile(profile(second));
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(eventually([&] { return port_open(second); })) << log();
  // The new port listens before the old one goes.
  EXPECT_TRUE(eventually([&] { return !port_open(first); })) << log();
  auto third = free_port();
  write_profile(profile(third));
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(eventually([&] { return port_open(third); })) << log();
  EXPECT_TRUE(eventually([&] { return !port_open(second); })) << log();
  EXPECT_FALSE(port_open(first));
  EXPECT_EQ(through_proxy(third, hello.port()), "hello\n");
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(port_open(third));
}

// A connect to a domain name resolves it on the blocking pool; that path
// once aborted the engine on the first request (a lambda destroyed twice).
TEST_F(RunCommand, ConnectsToDomainNamesBySocks5AndHttp) {
  if (shell_output("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  HelloServer hello;
  auto port = free_port();
  write_profile(fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\n"
                            "dns: {{enable: true, nameserver: [udp://127.0.0.1:1]}}\n"
                            "rules:\n  - DOMAIN,localhost,DIRECT\n  - MATCH,DIRECT\n",
                            port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(shell_output(fmt::format("curl -s --max-time 10 --http0.9 --socks5-hostname 127.0.0.1:{} "
                                    "http://localhost:{}/",
                                    port, hello.port())),
              "hello\n")
        << log();
    EXPECT_EQ(through_proxy(port, hello.port(), "localhost"), "hello\n") << log();
  }
  // A name that does not resolve fails that connection only.
  EXPECT_EQ(shell_output(fmt::format("curl -s --max-time 10 --socks5-hostname 127.0.0.1:{} http://no-such-host.invalid/",
                                  port)),
            "");
  EXPECT_EQ(through_proxy(port, hello.port()), "hello\n");
  EXPECT_EQ(stop(), 0) << log();
}

// The flow a browser behind the DNS server goes through: its name's answer
// is an address from the fake pool, and a connection to that address
// through the mixed port reaches the host the name stands for, routed by
// the name. Another name gets another address, and its own rule.
TEST_F(RunCommand, AFakeAddressFromTheDnsServerLeadsToItsHost) {
  if (shell_output("command -v curl").empty() || shell_output("command -v dig").empty() ||
      shell_output("command -v dnsmasq || ls /usr/sbin/dnsmasq 2>/dev/null").empty()) {
    GTEST_SKIP() << "curl, dig or dnsmasq is not installed";
  }
  HelloServer hello;
  const auto upstream = free_port(), dns = free_port(), mixed = free_port();
  const std::string dnsmasq = shell_output("command -v dnsmasq").empty() ? "/usr/sbin/dnsmasq" : "dnsmasq";
  Peer resolver({dnsmasq, "--no-daemon", fmt::format("--port={}", upstream), "--listen-address=127.0.0.1",
                 "--bind-interfaces", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--pid-file", "--user=",
                 "--address=/fake.test/127.0.0.1"});
  // dnsmasq binds UDP and TCP together: once TCP listens, UDP is served too.
  ASSERT_TRUE(eventually([&] { return port_open(upstream); })) << "dnsmasq did not start";
  write_profile(fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nlog-level: debug\n"
                            "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  enhanced-mode: fake-ip\n"
                            "  fake-ip-range: 198.18.0.1/16\n  nameserver: [udp://127.0.0.1:{}]\n"
                            "rules:\n  - DOMAIN,web.fake.test,DIRECT\n  - MATCH,REJECT\n",
                            mixed, dns, upstream));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(mixed); })) << log();
  auto dig = [&](const char* name) {
    return shell_output(fmt::format("dig @127.0.0.1 -p {} +short +tries=1 +time=2 {} A", dns, name));
  };
  std::string web;
  ASSERT_TRUE(eventually([&] { return !(web = dig("web.fake.test")).empty(); })) << log();
  ASSERT_TRUE(web.starts_with("198.18.") && web.back() == '\n') << web;
  web.pop_back();
  EXPECT_EQ(dig("web.fake.test"), web + "\n");  // the name keeps its address
  EXPECT_EQ(shell_output(fmt::format("curl -s --max-time 10 --http0.9 --socks5 127.0.0.1:{} http://{}:{}/", mixed, web,
                                  hello.port())),
            "hello\n")
      << log();
  EXPECT_EQ(through_proxy(mixed, hello.port(), web), "hello\n") << log();
  EXPECT_TRUE(logged("web.fake.test")) << log();

  std::string other = dig("other.fake.test");
  ASSERT_TRUE(other.starts_with("198.18.")) << other;
  EXPECT_NE(other, web + "\n");
  other.pop_back();
  EXPECT_EQ(shell_output(fmt::format("curl -s --max-time 10 --http0.9 --socks5 127.0.0.1:{} http://{}:{}/", mixed, other,
                                  hello.port())),
            "");
  EXPECT_EQ(stop(), 0) << log();
}

// The profile's rules choose the outbound: a domain (listed in the rules
// and in a file rule set) is refused, everything else goes out directly.
TEST_F(RunCommand, RoutesByTheProfilesRules) {
  if (shell_output("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  HelloServer hello;
  auto port = free_port();
  fs::create_directories(dir_ / "runtime");
  std::ofstream(dir_ / "runtime" / "blocked.txt") << "# refused names\n+.listed.test\n";
  write_profile(fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\n"
                            "rule-providers:\n  listed: {{type: file, path: blocked.txt, behavior: domain, format: text}}\n"
                            "rules:\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n  - RULE-SET,listed,REJECT\n"
                            "  - MATCH,DIRECT\n",
                            port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  auto fetch = [&](const std::string& proxy, const std::string& url) {
    return shell_output(fmt::format("curl -s --max-time 10 --http0.9 --proxytunnel -x {}://127.0.0.1:{} {}", proxy, port, url));
  };
  for (const std::string proxy : {"socks5h", "http"}) {
    EXPECT_EQ(fetch(proxy, fmt::format("http://localhost:{}/", hello.port())), "hello\n") << proxy << log();
    EXPECT_EQ(fetch(proxy, "http://www.blocked.test/"), "") << proxy;
    EXPECT_EQ(fetch(proxy, "http://a.listed.test/"), "") << proxy;
  }
  EXPECT_TRUE(logged("to target REJECT[DomainSuffix]")) << log();
  EXPECT_TRUE(logged("to target REJECT[RuleSet]")) << log();
  EXPECT_TRUE(logged("to target DIRECT[Match]")) << log();
  EXPECT_EQ(stop(), 0) << log();
}

TEST_F(RunCommand, AUserGivenTwiceKeepsTheLaterPassword) {
  if (shell_output("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  HelloServer hello;
  auto port = free_port();
  write_profile(fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nauthentication: [\"x:1\", \"x:2\"]\n"
                            "rules:\n  - MATCH,DIRECT\n",
                            port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  auto through = [&](const char* login) {
    return shell_output(fmt::format("curl -s --max-time 10 --http0.9 --socks5 127.0.0.1:{} --proxy-user {} "
                                 "http://127.0.0.1:{}/",
                                 port, login, hello.port()));
  };
  EXPECT_EQ(through("x:1"), "");
  EXPECT_EQ(through("x:2"), "hello\n");
  EXPECT_EQ(stop(), 0);
}

// An outbound with a dialer proxy reaches its server through that proxy.
// Here the hop is the engine's own mixed port, so the hop's connection to
// the upstream SOCKS5 server shows up as a dispatch of its own.
TEST_F(RunCommand, AnOutboundDialsItsServerThroughItsDialerProxy) {
  if (shell_output("command -v curl").empty() || shell_output("command -v microsocks").empty()) {
    GTEST_SKIP() << "curl or microsocks is not installed";
  }
  HelloServer hello;
  auto port = free_port();
  auto upstream = free_port();
  Peer microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(upstream)});
  ASSERT_TRUE(eventually([&] { return port_open(upstream); }));
  write_profile(fmt::format("mixed-port: {0}\nbind-address: 127.0.0.1\nlog-level: debug\nproxies:\n"
                            "  - {{name: hop, type: socks5, server: 127.0.0.1, port: {0}}}\n"
                            "  - {{name: up, type: socks5, server: 127.0.0.1, port: {1}, dialer-proxy: hop}}\n"
                            "rules:\n  - DOMAIN,localhost,up\n  - MATCH,DIRECT\n",
                            port, upstream));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  EXPECT_EQ(shell_output(fmt::format("curl -s --max-time 10 --http0.9 --socks5-hostname 127.0.0.1:{} "
                                  "http://localhost:{}/",
                                  port, hello.port())),
            "hello\n")
      << log();
  EXPECT_TRUE(logged(fmt::format("-> localhost:{} to up[rule]", hello.port()))) << log();
  EXPECT_TRUE(logged(fmt::format("-> 127.0.0.1:{} to DIRECT[rule]", upstream))) << log();
  EXPECT_EQ(stop(), 0);
}

// Out of descriptors, the listeners wait until some are free again and
// then serve as before; none of them ends.
TEST_F(RunCommand, ListenersKeepServingAfterDescriptorExhaustion) {
#if SKARN_ASAN || SKARN_TSAN
  // The sanitizer runtimes open pipes of their own (UBSan probes memory
  // through one for its vptr check) and report faults that are not there
  // once the engine is out of descriptors.
  GTEST_SKIP() << "not meaningful under a sanitizer: its runtime needs descriptors too";
#endif
  if (shell_output("command -v curl").empty() || shell_output("command -v prlimit").empty()) {
    GTEST_SKIP() << "curl or prlimit is not installed";
  }
  HelloServer hello;
  auto mixed = free_port();
  auto socks = free_port();
  write_profile(fmt::format("mixed-port: {}\nsocks-port: {}\nbind-address: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n",
                            mixed, socks));
  // Each connection loop (one per core) holds three descriptors of its own.
  const unsigned limit = 64 + 3 * std::max(1u, std::thread::hardware_concurrency());
  start({"prlimit", fmt::format("--nofile={0}:{0}", limit)});
  ASSERT_TRUE(eventually([&] { return port_open(mixed) && port_open(socks); })) << log();

  // Connections that never send a greeting hold one descriptor each.
  asio::io_context ioc;
  std::vector<tcp::socket> held;
  auto exhausted = [&](std::uint16_t port) {
    return logged(fmt::format("failed to accept socket on 127.0.0.1:{}", port));
  };
  auto hold = [&](std::uint16_t port) {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) held.push_back(std::move(s));
    return !ec;
  };
  for (unsigned i = 0; i < limit + 200 && !exhausted(socks); ++i) {
    ASSERT_TRUE(hold(socks)) << log();
    if (i >= 40) eventually([&] { return exhausted(socks); }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(exhausted(socks)) << log();
  // A descriptor freed meanwhile (the readiness probe's connection ending
  // late on a busy machine) lets one more connection in: hold until the
  // mixed listener runs out too.
  for (int i = 0; i < 20 && !exhausted(mixed); ++i) {
    ASSERT_TRUE(hold(mixed)) << log();
    eventually([&] { return exhausted(mixed); }, std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(exhausted(mixed)) << log();

  // Each listener failed every 100 ms meanwhile; one line each said so.
  for (auto port : {socks, mixed}) {
    const std::string line = fmt::format("failed to accept socket on 127.0.0.1:{}", port);
    const std::string text = log();
    std::size_t lines = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_LE(lines, 2u) << line;  // two when the shortage outlasts the interval
  }

  held.clear();
  auto curl = [&](std::uint16_t port) {
    return shell_output(fmt::format("curl -s --max-time 10 --http0.9 --socks5 127.0.0.1:{} http://127.0.0.1:{}/", port,
                                 hello.port()));
  };
  EXPECT_EQ(curl(socks), "hello\n") << log();
  EXPECT_EQ(curl(mixed), "hello\n") << log();
  EXPECT_FALSE(logged("has exited")) << log();
  EXPECT_EQ(stop(), 0);
}

// One connection at a time: sends until its writes block (the client
// stopped reading) or `limit` bytes, then resets the connection when
// `reset` (an upstream dying mid-transfer).
class FloodServer {
 public:
  FloodServer(std::size_t limit, bool reset) : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, limit, reset] {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::vector<char> chunk(64 * 1024, 'x');
      while (sent_ < limit && !stop_) {
        auto n = s.write_some(asio::buffer(chunk.data(), std::min(chunk.size(), limit - sent_)), ec);
        if (ec) return;
        sent_ += n;
      }
      if (reset) {
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
      } else {
        while (!stop_) std::this_thread::yield();
      }
    });
  }
  ~FloodServer() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t sent() const { return sent_; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A CONNECT tunnel through the proxy, the reply head read.
std::optional<tcp::socket> tunnel(asio::io_context& ioc, std::uint16_t proxy, std::uint16_t target) {
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy), ec);
  std::string request = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  if (!ec) asio::write(s, asio::buffer(request), ec);
  char head[19];  // "HTTP/1.1 200 OK\r\n\r\n"
  if (!ec) asio::read(s, asio::buffer(head), ec);
  if (ec || std::string_view(head, 12) != "HTTP/1.1 200") return std::nullopt;
  return s;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A client that stops reading: the relay stops reading the upstream too,
// so what piles up is bounded by the sockets' buffers, not by the engine.
TEST_F(RunCommand, AClientThatStopsReadingHoldsTheUpstreamBack) {
  auto port = free_port();
  write_profile(profile(port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  const std::size_t before = resident_kib(pid_);
  FloodServer flood(std::size_t(1) << 30, false);
  asio::io_context ioc;
  auto client = tunnel(ioc, port, flood.port());
  ASSERT_TRUE(client) << log();
  // Sent bytes stop growing once every buffer on the way is full.
  std::size_t last = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = flood.sent();
    const bool still = now == last && now > 0;
    last = now;
    return still;
  })) << flood.sent();
  EXPECT_LT(flood.sent(), std::size_t(64) << 20);
  EXPECT_LT(resident_kib(pid_), before + 16 * 1024) << "engine grew by " << resident_kib(pid_) - before << " KiB";
  EXPECT_EQ(stop(), 0);
}

// Echoes any number of connections at once, on one thread.
class ManyEchoServer {
 public:
  ManyEchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The connections left go with the context, after its thread.
  ~ManyEchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    void echo() {
      socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        asio::async_write(self->socket, asio::buffer(self->buf, n),
                          [self](boost::system::error_code ec, std::size_t) {
                            if (!ec) self->echo();
                          });
      });
    }
    tcp::socket socket;
    std::array<char, 16 * 1024> buf{};
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Connection>(std::move(s))->echo();
      accept();
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Whether `payload` sent through `s` came back whole.
bool echoed(tcp::socket& s, const std::string& payload) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(payload), ec);
  std::string back(payload.size(), '\0');
  if (!ec) asio::read(s, asio::buffer(back), ec);
  return !ec && back == payload;
}

// A burst of connections leaves no heap behind: a minute after they have
// ended, the engine's resident size is back within 1.3 times what it was
// before the burst (each loop's arena gives its free pages back, each loop
// thread's cache of freed blocks goes with the thread, and what lives on,
// such as the reactor's record of each socket once open, sits packed, not
// one on a page of its own between the burst's freed blocks).
TEST_F(RunCommand, ResidentSizeComesBackAfterTenThousandConnections) {
#if SKARN_ASAN || SKARN_TSAN
  GTEST_SKIP() << "the sanitizer's allocator serves the engine's heap, not glibc's";
#endif
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kWave = 1000, kWaves = 10;
  if (files.rlim_max < 3 * kWave) GTEST_SKIP() << "needs " << 3 * kWave << " descriptors";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);  // the engine inherits it
  ManyEchoServer echo;
  auto port = free_port();
  write_profile(fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n",
                            port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  asio::io_context ioc;
  std::string payload(4096, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  // The baseline once a few connections have been relayed (each loop has
  // its arena) and the start's own heap has gone back.
  for (int i = 0; i < 32; ++i) {
    auto s = tunnel(ioc, port, echo.port());
    ASSERT_TRUE(s && echoed(*s, payload)) << log();
  }
  std::size_t baseline = resident_kib(pid_);
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t now = resident_kib(pid_);
    const bool steady = now + 256 >= baseline && now <= baseline + 256;
    baseline = now;
    return steady;
  }));

  // Waves held at once, each connection echoing 4 KB.
  std::size_t peak = 0;
  for (std::size_t wave = 0; wave < kWaves; ++wave) {
    std::vector<tcp::socket> open;
    open.reserve(kWave);
    for (std::size_t i = 0; i < kWave; ++i) {
      auto s = tunnel(ioc, port, echo.port());
      ASSERT_TRUE(s && echoed(*s, payload)) << "wave " << wave << " connection " << i << "\n" << log();
      open.push_back(std::move(*s));
    }
    peak = std::max(peak, resident_kib(pid_));
  }
  // Within a minute of the last wave's end, however loaded the machine.
  std::size_t now = 0;
  EXPECT_TRUE(eventually(
      [&] {
        now = resident_kib(pid_);
        return now * 10 <= baseline * 13;
      },
      std::chrono::seconds(60)))
      << "baseline " << baseline << " KiB, peak " << peak << " KiB, a minute after " << now << " KiB";
  RecordProperty("baseline_kib", std::to_string(baseline));
  RecordProperty("peak_kib", std::to_string(peak));
  RecordProperty("back_to_kib", std::to_string(now));
  EXPECT_EQ(stop(), 0);
}

// An upstream that resets mid-transfer ends that connection only: the
// client sees what arrived and then the end, the engine serves on.
TEST_F(RunCommand, AnUpstreamResetMidTransferEndsThatConnectionOnly) {
  HelloServer hello;
  auto port = free_port();
  write_profile(profile(port));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(port); })) << log();
  FloodServer flood(std::size_t(1) << 20, true);
  asio::io_context ioc;
  auto client = tunnel(ioc, port, flood.port());
  ASSERT_TRUE(client) << log();
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += client->read_some(asio::buffer(buf), ec);
  EXPECT_LE(got, std::size_t(1) << 20);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(through_proxy(port, hello.port()), "hello\n") << log();
  EXPECT_EQ(stop(), 0);
}

// Echoes every connection until its end, one thread each.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        open_.push_back(s);
        connections_.emplace_back([s] {
          char buf[16 * 1024];
          boost::system::error_code ec;
          while (!ec) {
            auto n = s->read_some(asio::buffer(buf), ec);
            if (!ec) asio::write(*s, asio::buffer(buf, n), ec);
          }
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close();
    for (auto& s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> connections_;
};

// A reload that keeps a listener keeps the connections it relays.
TEST_F(RunCommand, AReloadKeepsTheConnectionsOfKeptListeners) {
  EchoServer echo;
  // Every kind of TCP listener, and the controller, kept across the
  // reloads; only the last listener moves, and shows that a reload is done.
  struct Kept {
    std::string name;
    std::uint16_t port = free_port();
    std::atomic<int> connects{0}, refused{0}, unanswered{0};
  };
  std::vector<std::unique_ptr<Kept>> kept;
  for (const char* name : {"mixed", "socks", "http", "anytls", "shadowsocks", "tunnel", "controller"}) {
    kept.push_back(std::make_unique<Kept>());
    kept.back()->name = name;
  }
  const auto port = kept[0]->port;
  const auto ipc_path = dir_ / "controller.sock";
  auto profile_with = [&](std::uint16_t moving) {
    return fmt::format(
        "mixed-port: {}\nsocks-port: {}\nport: {}\nbind-address: 127.0.0.1\nexternal-controller: 127.0.0.1:{}\n"
        "external-controller-ipc: {}\nsecret: pw\nrules:\n  - MATCH,DIRECT\nlisteners:\n"
        "  - {{name: at, type: anytls, listen: 127.0.0.1, port: {}, password: p}}\n"
        "  - {{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: p}}\n"
        "  - {{name: tn, type: tunnel, listen: 127.0.0.1, port: {}, network: [tcp], target: 127.0.0.1:{}}}\n"
        "  - {{name: moving, type: socks, listen: 127.0.0.1, port: {}}}\n",
        port, kept[1]->port, kept[2]->port, kept[6]->port, ipc_path.string(), kept[3]->port, kept[4]->port,
        kept[5]->port, echo.port(), moving);
  };
  auto moving = free_port();
  write_profile(profile_with(moving));
  start();
  ASSERT_TRUE(eventually([&] {
    return port_open(moving) && std::all_of(kept.begin(), kept.end(), [](const auto& k) { return port_open(k->port); });
  })) << log();
  asio::io_context ioc;
  auto client = tunnel(ioc, port, echo.port());
  ASSERT_TRUE(client) << log();
  auto round_trip = [&](const std::string& text) {
    boost::system::error_code ec;
    asio::write(*client, asio::buffer(text), ec);
    std::string back(text.size(), '\0');
    if (!ec) asio::read(*client, asio::buffer(back), ec);
    return ec ? ec.message() : back;
  };
  EXPECT_EQ(round_trip("before"), "before");
  // The kept ports take connections all through the reloads: a client
  // connecting to each in turn, in a tight loop, is never refused; clients
  // asking the controller on both its sockets are always answered.
  const std::string version = "GET /version HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer pw\r\n\r\n";
  auto answered = [&](auto& socket) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(version), ec);
    asio::streambuf head;
    if (!ec) asio::read_until(socket, head, "\r\n", ec);
    std::string line{asio::buffers_begin(head.data()), asio::buffers_end(head.data())};
    return !ec && line.starts_with("HTTP/1.1 200");
  };
  Kept ipc;
  ipc.name = "controller socket";
  std::atomic<bool> reloading{true};
  std::thread connecter([&] {
    asio::io_context connect_ioc;
    while (reloading) {
      for (auto& k : kept) {
        if (k.get() == kept.back().get()) continue;  // the controller: the requester's
        tcp::socket s(connect_ioc);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), k->port), ec);
        ++k->connects;
        if (ec == asio::error::connection_refused) ++k->refused;
        // Closed with a reset: thousands of connects leave no TIME_WAIT behind.
        if (!ec) s.set_option(asio::socket_base::linger(true, 0), ec);
      }
    }
  });
  Kept& controller = *kept.back();
  std::thread requester([&] {
    asio::io_context request_ioc;
    while (reloading) {
      tcp::socket s(request_ioc);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), controller.port), ec);
      ++controller.connects;
      if (ec == asio::error::connection_refused) ++controller.refused;
      if (!ec && !answered(s)) ++controller.unanswered;
      if (!ec) s.set_option(asio::socket_base::linger(true, 0), ec);
    }
  });
  std::thread local_requester([&] {
    asio::io_context request_ioc;
    while (reloading) {
      asio::local::stream_protocol::socket local(request_ioc);
      boost::system::error_code ec;
      local.connect(asio::local::stream_protocol::endpoint(ipc_path.string()), ec);
      ++ipc.connects;
      if (ec) ++ipc.refused;
      if (!ec && !answered(local)) ++ipc.unanswered;
    }
  });
  for (int reload = 0; reload < 5; ++reload) {
    moving = free_port();
    write_profile(profile_with(moving));
    ::kill(pid_, SIGHUP);
    if (!eventually([&] { return port_open(moving); })) {
      ADD_FAILURE() << "reload " << reload << " did not open the moved port\n" << log();
      break;
    }
    EXPECT_EQ(round_trip(fmt::format("after reload {}", reload)), fmt::format("after reload {}", reload)) << log();
  }
  reloading = false;
  connecter.join();
  requester.join();
  local_requester.join();
  for (const auto& k : kept) {
    EXPECT_EQ(k->refused, 0) << k->name << ": of " << k->connects << " connects during the reloads\n" << log();
    EXPECT_EQ(k->unanswered, 0) << k->name << ": of " << k->connects << " requests during the reloads\n" << log();
    EXPECT_GT(k->connects, 0) << k->name;
    EXPECT_TRUE(port_open(k->port)) << k->name;
  }
  EXPECT_EQ(ipc.refused, 0) << "of " << ipc.connects << " connects to the controller's socket\n" << log();
  EXPECT_EQ(ipc.unanswered, 0) << "of " << ipc.connects << " requests on the controller's socket\n" << log();
  EXPECT_GT(ipc.connects, 0);
  EXPECT_EQ(stop(), 0) << log();
}

// A SOCKS5 CONNECT tunnel through the proxy, the reply read.
std::optional<tcp::socket> socks5_tunnel(asio::io_context& ioc, std::uint16_t proxy, std::uint16_t target) {
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy), ec);
  const unsigned char greeting[] = {5, 1, 0};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                   static_cast<unsigned char>(target & 0xff)};
  unsigned char method[2], reply[10];
  if (!ec) asio::write(s, asio::buffer(greeting), ec);
  if (!ec) asio::read(s, asio::buffer(method), ec);
  if (!ec) asio::write(s, asio::buffer(request), ec);
  if (!ec) asio::read(s, asio::buffer(reply), ec);
  if (ec || method[1] != 0 || reply[1] != 0) return std::nullopt;
  return s;
}

// Streams bytes through an echoed connection and checks each one that comes
// back, until finished or something fails. No two pumps send the same
// stream, and it never repeats at a fixed period, so bytes lost, doubled,
// reordered or crossed between connections all show.
class EchoPump {
 public:
  EchoPump(tcp::socket socket, unsigned id) : socket_(std::move(socket)), id_(id), thread_([this] { run(); }) {}
  ~EchoPump() {
    stop_ = true;
    // A pump stuck on a stalled connection is woken by its end.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Bytes sent and echoed back intact so far.
  std::size_t checked() const { return checked_; }
  // Stops after the round under way: what went wrong, empty when nothing did.
  std::string finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return error_;
  }
  // Stops at once, in a round that stalled too: what went wrong so far.
  std::string halt() {
    stop_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  unsigned char byte_at(std::uint64_t offset) const {
    return static_cast<unsigned char>((offset ^ (offset >> 9) ^ (offset >> 17)) * 37 + id_ * 101);
  }
  void run() {
    std::vector<unsigned char> out(16 * 1024), back(out.size());
    std::uint64_t offset = 0;
    while (!stop_) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = byte_at(offset + i);
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(out), ec);
      if (!ec) asio::read(socket_, asio::buffer(back), ec);
      if (ec) {
        error_ = fmt::format("connection {} after {} bytes: {}", id_, offset, ec.message());
        return;
      }
      if (back != out) {
        auto at = std::mismatch(out.begin(), out.end(), back.begin()).first - out.begin();
        error_ = fmt::format("connection {}: byte {} differs", id_, offset + at);
        return;
      }
      offset += out.size();
      checked_ = offset;
    }
  }

  tcp::socket socket_;
  const unsigned id_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> checked_{0};
  std::string error_;
  std::thread thread_;  // last: it starts on the members above
};

using Pumps = std::vector<std::unique_ptr<EchoPump>>;

// Every pump moves past what it had checked when called.
bool all_flowing(const Pumps& pumps) {
  std::vector<std::size_t> marks;
  for (const auto& p : pumps) marks.push_back(p->checked());
  return eventually([&] {
    for (std::size_t i = 0; i < pumps.size(); ++i) {
      if (pumps[i]->checked() <= marks[i]) return false;
    }
    return true;
  });
}

// What went wrong in any pump, once each has finished its round.
std::string pump_errors(Pumps& pumps) {
  std::string all;
  for (auto& p : pumps) all += p->finish();
  return all;
}

// For a failure's message: a pump that stalled would never finish its round.
std::string halted(Pumps& pumps) {
  std::string all;
  for (auto& p : pumps) all += p->halt();
  return all;
}

// Reloads while connections stream through the listeners each profile
// keeps (the mixed and the SOCKS5 port; the HTTP port moves every time,
// and listens on its new port before the old one closes): none of them
// drops, every byte comes back as sent, and bytes keep flowing after each
// reload.
TEST_F(RunCommand, AReloadUnderLoadDropsNoConnectionOfTheKeptListeners) {
  EchoServer echo;
  auto mixed = free_port();
  auto socks = free_port();
  auto profile_with = [&](std::uint16_t http) {
    return fmt::format("mixed-port: {}\nsocks-port: {}\nport: {}\nbind-address: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n",
                       mixed, socks, http);
  };
  auto http = free_port();
  write_profile(profile_with(http));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(mixed) && port_open(socks) && port_open(http); })) << log();

  asio::io_context ioc;
  Pumps pumps;
  for (unsigned i = 0; i < 8; ++i) {
    auto s = i % 2 ? socks5_tunnel(ioc, socks, echo.port()) : tunnel(ioc, mixed, echo.port());
    ASSERT_TRUE(s) << "connection " << i << "\n" << log();
    pumps.push_back(std::make_unique<EchoPump>(std::move(*s), i));
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(all_flowing(pumps)) << "round " << round << ": " << halted(pumps) << "\n" << log();
    auto next = free_port();
    write_profile(profile_with(next));
    ::kill(pid_, SIGHUP);
    // The moved port listens before the old one goes. The old port is
    // asked first: closed there means the new one was listening already.
    bool gap = false;
    ASSERT_TRUE(eventually([&] {
      const bool old_open = port_open(http);
      const bool new_open = port_open(next);
      gap = gap || (!old_open && !new_open);
      return new_open;
    })) << log();
    EXPECT_FALSE(gap) << "round " << round << ": neither the old nor the new HTTP port listened";
    EXPECT_TRUE(eventually([&] { return !port_open(http); })) << log();
    http = next;
  }
  ASSERT_TRUE(all_flowing(pumps)) << halted(pumps) << "\n" << log();
  EXPECT_EQ(pump_errors(pumps), "");
  // The kept listeners take new connections as well.
  for (bool by_socks : {true, false}) {
    auto s = by_socks ? socks5_tunnel(ioc, socks, echo.port()) : tunnel(ioc, mixed, echo.port());
    ASSERT_TRUE(s) << log();
    EchoPump pump(std::move(*s), 8);
    EXPECT_TRUE(eventually([&] { return pump.checked() > 0; }));
    EXPECT_EQ(pump.finish(), "");
  }
  EXPECT_EQ(stop(), 0) << log();
}

// A Hysteria2 listener on `port` (self-signed) and, when `mixed` is set, a
// mixed port going DIRECT; `user`'s password is "pw-" and the name.
std::string hysteria2_server_profile(std::uint16_t port, std::optional<std::uint16_t> mixed, const std::string& user) {
  std::string text = "bind-address: 127.0.0.1\nlog-level: debug\n";
  if (mixed) text += fmt::format("mixed-port: {}\n", *mixed);
  text += fmt::format(
      "listeners:\n  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {}, password: unused,"
      " users: [{{name: {}, password: pw-{}}}, {{name: client, password: pw-client}}]}}\nrules:\n  - MATCH,DIRECT\n",
      port, user, user);
  return text;
}

// A mixed port whose every session goes out through the Hysteria2 server
// on `server`, as the user "client".
std::string hysteria2_client_profile(std::uint16_t mixed, std::uint16_t server) {
  return fmt::format(
      "mixed-port: {}\nbind-address: 127.0.0.1\nlog-level: debug\nproxies:\n"
      "  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, password: pw-client, sni: localhost,"
      " skip-cert-verify: true}}\nrules:\n  - MATCH,hy\n",
      mixed, server);
}

// A Hysteria2 server killed and started again at once answers the client's
// connection with stateless resets the client cannot match. The client
// probes at the first of them, hears nothing it can decrypt, gives the
// connection up and is served again on a new one within seconds, long
// before the next keep-alives or the QUIC idle time-out.
TEST_F(RunCommand, AHysteria2ClientRecoversFromItsServerKilledAndStartedAgain) {
  HelloServer hello;
  const auto hy = free_port();
  EngineProcess server(dir_ / "server", hysteria2_server_profile(hy, std::nullopt, "alice"));
  ASSERT_TRUE(eventually([&] { return server.log().find("Hysteria2 QUIC listening at:") != std::string::npos; }))
      << server.log();
  const auto mixed = free_port();
  write_profile(hysteria2_client_profile(mixed, hy));
  start();
  ASSERT_TRUE(eventually([&] { return port_open(mixed); })) << log();
  ASSERT_EQ(through_proxy(mixed, hello.port()), "hello\n") << log() << server.log();

  server.kill_at_once();
  server.start();
  ASSERT_TRUE(eventually([&] { return server.log().find("Hysteria2 QUIC listening at:") != std::string::npos; }))
      << server.log();
  const auto restarted = std::chrono::steady_clock::now();
  // Each try is a session of its own; one that lands on the dead
  // connection ends when the client gives that connection up.
  EXPECT_TRUE(eventually([&] { return through_proxy(mixed, hello.port()) == "hello\n"; }, std::chrono::seconds(90)))
      << log() << server.log();
  const auto recovered = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - restarted);
  // A quiet second, the probe's second and a loaded machine's slack; three
  // keep-alive periods would be 30 s, the idle time-out is 300 s.
  EXPECT_LT(recovered.count(), 15) << log();
  std::fprintf(stderr, "served again %lld s after the restart\n", static_cast<long long>(recovered.count()));
  EXPECT_EQ(stop(), 0) << log();
}

// A reload that keeps the Hysteria2 listener (with another user list,
// applied in place) keeps its endpoint, its connections and the streams on
// them: transfers through a client engine's Hysteria2 proxy run on across
// every reload, and new ones go through as well.
TEST_F(RunCommand, AReloadKeepsTheStreamsOfAKeptHysteria2Listener) {
  EchoServer echo;
  const auto hy = free_port();
  // The mixed port moves at every reload: it tells the reload is done.
  auto moving = free_port();
  write_profile(hysteria2_server_profile(hy, moving, "alice"));
  start();
  ASSERT_TRUE(eventually([&] { return logged("Hysteria2 QUIC listening at:") && port_open(moving); })) << log();
  const auto mixed = free_port();
  EngineProcess client(dir_ / "client", hysteria2_client_profile(mixed, hy));
  ASSERT_TRUE(eventually([&] { return port_open(mixed); })) << client.log();
  asio::io_context ioc;
  Pumps pumps;
  for (unsigned i = 0; i < 4; ++i) {
    auto s = tunnel(ioc, mixed, echo.port());
    ASSERT_TRUE(s) << "connection " << i << "\n" << client.log();
    pumps.push_back(std::make_unique<EchoPump>(std::move(*s), i));
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(all_flowing(pumps)) << "round " << round << ": " << halted(pumps) << "\n" << log();
    auto next = free_port();
    write_profile(hysteria2_server_profile(hy, next, fmt::format("user{}", round)));
    ::kill(pid_, SIGHUP);
    ASSERT_TRUE(eventually([&] { return port_open(next); })) << log();
    moving = next;
  }
  ASSERT_TRUE(all_flowing(pumps)) << halted(pumps) << "\n" << log() << client.log();
  EXPECT_EQ(pump_errors(pumps), "") << log() << client.log();
  auto s = tunnel(ioc, mixed, echo.port());
  ASSERT_TRUE(s) << client.log();
  EchoPump pump(std::move(*s), 4);
  EXPECT_TRUE(eventually([&] { return pump.checked() > 0; }));
  EXPECT_EQ(pump.finish(), "");
  EXPECT_TRUE(logged("took over the running endpoint")) << log();
  EXPECT_EQ(stop(), 0) << log();
}

// Start-up failures end with the error on a line of its own.
TEST_F(RunCommand, ABadProfileFailsWithItsError) {
  struct Case {
    std::string profile;
    std::string error;
  };
  const Case cases[] = {
      {"mixed-port: 70000\n", "Error: invalid config: "},
      {"proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: nope}\n",
       "Error: invalid config: connector nope not found\n"},
      {"proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: b}\n"
       "  - {name: b, type: http, server: 127.0.0.1, port: 1, dialer-proxy: a}\n",
       "Error: invalid config: dialer proxy loop: a -> b -> a\n"},
  };
  for (const auto& c : cases) {
    write_profile(c.profile);
    EXPECT_EQ(run_to_end(), 1) << c.profile;
    const std::string text = log();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
  }
}

}  // namespace
