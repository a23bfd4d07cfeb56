// Dispatch end to end with real peers: curl and nginx, openssl s_client,
// dnsmasq.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/app/dispatcher/testing/recording_outbound.h"
#include "skarn-lib/app/dispatcher/testing/test_inbound.h"
#include "skarn-lib/app/dispatcher/tls_sniffer.h"
#include "skarn-lib/app/dns/resolver/system_resolver.h"
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/common/testing/wait_for_tcp.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace skarn::app::dispatcher {
namespace {

namespace ip = asio::ip;
namespace fs = std::filesystem;
using skarn::testing::ChildProcess;
using skarn::testing::find_program;

// Runs the dispatcher against real programs over loopback. Each test builds an Engine, whose own
// thread runs the loop behind a test inbound; the test thread then drives a client at that
// inbound's port. Results come back as received payload, as log lines, or as what a recording
// outbound saw, so state shared with the loop thread is read under a lock or through a log sink.
// Rules are given as text lines and mostly end in a REJECT catch-all, which turns a wrong
// destination into a failure. A test skips when its program is missing.
std::vector<config::ParsedRule> rules(std::initializer_list<std::string> lines) {
  std::vector<config::ParsedRule> out;
  for (const auto& l : lines) {
    auto r = config::parse_rule_line(l);
    EXPECT_TRUE(r) << l;
    // EXPECT_TRUE does not stop the function, so a line that failed to parse has to be left out
    // here rather than dereferenced.
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// An engine core on a loop thread of its own.
struct Engine {
  // Declared first and so destroyed last, after the members that hang on its executor.
  asio::io_context ioc;
  // Keeps run() from returning while no connection is pending; the destructor lets go of it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::shared_ptr<outbound::testing::FixedOutboundManager> outbounds = outbound::testing::FixedOutboundManager::create();
  DispatcherPtr dispatcher;
  std::shared_ptr<testing::TestInbound> inbound;
  std::thread thread;

  Engine(std::vector<config::ParsedRule> r, session::Type kind, session::SocksAddr destination,
         std::vector<proxy::AnyOutboundHandler> extra = {}) {
    // Added before the dispatcher starts, so a rule may name one of these handlers as its target.
    for (auto& h : extra) outbounds->add(h);
    // Rule mode makes choose_route ask the router; the empty buffer size becomes the default of
    // 65536 in create.
    dispatcher = Dispatcher::create(outbounds, router::RuleRouter::create(std::move(r), {}).value(),
                                    dns::SystemResolver::create(false), RunMode::Rule,
                                    StatisticsManager::create_without_ticker(), std::nullopt);
    auto started = testing::TestInbound::start(ioc.get_executor(), dispatcher, kind, destination);
    EXPECT_TRUE(started);
    inbound = *started;
    // Started last: the thread works through `this`, and by now the members it reaches are set.
    thread = std::thread([this] { ioc.run(); });
  }
  // The UDP session has ended before the loop stops, so none of its tasks
  // is torn down half way.
  ~Engine() {
    std::promise<void> stopped;
    // Needs the loop still running, so it comes before the stop. The handler ignores the exception
    // and sets the promise either way, so a failed stop cannot leave the wait below hanging.
    asio::co_spawn(ioc, inbound->stop_and_wait(), [&stopped](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    work.reset();
    ioc.stop();
    // Joined before the members go: destroying a joinable std::thread terminates the process.
    thread.join();
  }
};

// A capture a test can wait on for a line the engine's thread writes later.
class WaitableCapture final : public log::CaptureSink {
 public:
  void write(const log::Record& record) override {
    // Stored before the notify, so a woken waiter finds the line.
    log::CaptureSink::write(record);
    { std::lock_guard lock(mutex_); }  // a waiter is either before its check or asleep
    written_.notify_all();
  }
  bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a line written before the call returns true at
    // once. After the time-out the result is that of one last check.
    return written_.wait_for(lock, timeout, [&] { return contains(fragment); });
  }

 private:
  // Guards no data of this class; it only orders a writer against a waiter between its check and
  // its sleep.
  std::mutex mutex_;
  std::condition_variable written_;
};

// Installs a WaitableCapture for as long as it lives.
struct ScopedWaitableCapture {
  std::shared_ptr<WaitableCapture> sink = std::make_shared<WaitableCapture>();
  ScopedWaitableCapture() { log::add_sink(sink); }
  ~ScopedWaitableCapture() { log::remove_sink(sink); }
};

// Makes an empty directory, such as skarn-nginx-4242 for tag "nginx" in process 4242. The process
// id keeps parallel runs apart, and leftovers under the same name are deleted first.
fs::path temp_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / fmt::format("skarn-{}-{}", tag, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(DispatchPeers, CurlThroughDirectToNginx) {
  const auto nginx_program = find_program("nginx");
  if (!nginx_program || !find_program("curl")) GTEST_SKIP() << "nginx or curl missing";
  const auto dir = temp_dir("nginx");
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "tmp");
  std::string body;
  // 23 fixed characters a line plus 14,890 digits make 106,890 bytes, more than one default relay
  // buffer holds.
  for (int i = 0; i < 4000; ++i) body += fmt::format("line {} of the test page\n", i);
  // The temporary stream closes at the end of the statement, so the page is complete before nginx
  // starts.
  std::ofstream(dir / "www" / "index.html") << body;
  const auto port = skarn::testing::free_port();
  // Doubled braces are fmt's escape for single ones. Without daemon and master process nginx stays
  // the one foreground process that ChildProcess started, and its temporary paths stay inside the
  // test directory.
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off; master_process off; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
      "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      dir.string(), port);
  ChildProcess nginx({*nginx_program, "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  ASSERT_TRUE(nginx.running());
  if (!skarn::testing::wait_for_tcp(port, 3000)) GTEST_SKIP() << "nginx did not start here";

  log::ScopedCapture cap;  // every level, so the debug closing line too
  // Both captures precede the engine, so they see its first lines and are removed only after its
  // thread has been joined.
  ScopedWaitableCapture waitable;
  Engine engine(rules({"IP-CIDR,127.0.0.0/8,DIRECT", "MATCH,REJECT"}), session::Type::Tunnel,
                session::SocketAddr(ip::make_address("127.0.0.1"), port));
  const auto out = skarn::testing::shell_output(fmt::format(
      "curl -s -o {}/got.html -w '%{{size_request}} %{{size_header}} %{{size_download}}' "
      "http://127.0.0.1:{}/index.html",
      dir.string(), engine.inbound->tcp_port()));
  std::stringstream counts(out);
  // If curl prints nothing these stay 0, and the size check below fails.
  std::uint64_t request = 0, header = 0, download = 0;
  counts >> request >> header >> download;
  std::stringstream got;
  got << std::ifstream(dir / "got.html").rdbuf();
  EXPECT_EQ(got.str(), body);
  EXPECT_EQ(download, body.size());

  // The relay counts raw bytes, so the response header belongs to the download: a 90-byte request
  // and a 240-byte header give 90 up and 240 + 106,890 = 107,130 down.
  const std::string closing = fmt::format("closed with {} bytes up, {} bytes down", request, header + download);
  // The closing line follows the end of the relay, which may come after curl has exited, hence the
  // wait. The lines checked next are logged before the relay starts.
  EXPECT_TRUE(waitable.sink->wait_for(closing, std::chrono::milliseconds(3000)))
      << "no line with: " << closing;
  EXPECT_TRUE(cap.sink().contains(fmt::format("-> 127.0.0.1:{} to DIRECT[rule]", port)));
  EXPECT_TRUE(cap.sink().contains("remote connection established [TCP] 127.0.0.1:"));
  fs::remove_all(dir);
}

using testing::RecordingHandler;

// The session arrives for a bare IP, which only the catch-all would match. Reaching the recording
// handler therefore proves that the sniffed name replaced the destination before routing.
TEST(DispatchPeers, TunSessionToAnIpOn443IsRoutedByTheSniffedName) {
  const auto openssl = find_program("openssl");
  if (!openssl) GTEST_SKIP() << "openssl missing";
  auto capture = std::make_shared<RecordingHandler>();
  Engine engine(rules({"DOMAIN,example.org,CAPTURE", "MATCH,REJECT"}), session::Type::Tun,
                session::SocketAddr(ip::make_address("203.0.113.7"), 443), {capture});
  ChildProcess client({*openssl, "s_client", "-connect", fmt::format("127.0.0.1:{}", engine.inbound->tcp_port()),
                       "-servername", "example.org"});
  ASSERT_TRUE(client.running());
  auto& seen = *capture->seen;
  // The whole first record: header plus the length it announces.
  auto complete = [&] {
    if (seen.bytes.size() < 5) return false;
    // The length is big-endian: bytes 2 and 0 announce 512, so 517 bytes are needed. The size
    // check above keeps both indexes in range.
    return seen.bytes.size() >= 5 + ((std::size_t{seen.bytes[3]} << 8) | seen.bytes[4]);
  };
  // Held for the checks below, since the loop thread fills `seen`. Being declared after the
  // engine, it is released before the engine's destructor waits for that thread.
  std::unique_lock lock(seen.mutex);
  ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::milliseconds(5000), complete));
  ASSERT_TRUE(seen.destination);
  EXPECT_EQ(seen.destination->to_string(), "example.org:443");
  // The sniffer had already consumed these bytes; parsing them again at the outbound shows that
  // the replay lost nothing.
  const auto parsed = parse_client_hello(seen.bytes);
  EXPECT_EQ(parsed.kind, SniffResult::Kind::Name);
  EXPECT_EQ(parsed.name, "example.org");
  EXPECT_EQ(seen.bytes[0], 22);
}

// Builds a query for one A record: a 12-byte header with recursion desired and one question, then
// the name as length-prefixed labels. "example.test" becomes 7, "example", 4, "test", 0, for 30
// bytes in total. The name must be non-empty and have no trailing dot, as an empty label would end
// it early.
std::vector<std::uint8_t> dns_query(std::uint16_t id, const std::string& name) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST(DispatchPeers, DnsQueryThroughDirectToDnsmasq) {
  const auto dnsmasq_program = find_program("dnsmasq");
  if (!dnsmasq_program) GTEST_SKIP() << "dnsmasq missing";
  const auto dir = temp_dir("dnsmasq");
  const auto port = skarn::testing::free_port();
  // Host files, upstream servers and the system configuration are shut out, so the answers come
  // from the two --address entries.
  std::vector<std::string> argv = {
      *dnsmasq_program, "--no-daemon", fmt::format("--port={}", port), "--listen-address=127.0.0.1",
      "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
      fmt::format("--pid-file={}/dnsmasq.pid", dir.string()), "--address=/example.test/10.1.2.3",
      "--address=/other.test/10.4.5.6"};
  if (::geteuid() == 0) argv.push_back("--user=root");  // no privilege drop to a missing user
  ChildProcess dnsmasq(argv);
  ASSERT_TRUE(dnsmasq.running());
  // dnsmasq answers on TCP too: listening there means its UDP port is bound.
  if (!skarn::testing::wait_for_tcp(port, 3000)) GTEST_SKIP() << "dnsmasq did not start here";

  log::ScopedCapture cap;
  Engine engine(rules({"MATCH,DIRECT"}), session::Type::Tunnel,
                session::SocketAddr(ip::make_address("127.0.0.1"), port));
  // Two clients, two names: each answer goes back to the client that asked.
  struct Client {
    int fd;
    std::uint16_t id;
    std::string name;
    std::array<std::uint8_t, 4> answer;
  };
  std::vector<Client> clients = {{-1, 0x1111, "example.test", {10, 1, 2, 3}},
                                 {-1, 0x2222, "other.test", {10, 4, 5, 6}}};
  sockaddr_in inbound{};
  inbound.sin_family = AF_INET;
  inbound.sin_port = htons(engine.inbound->udp_port());
  inbound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 300 ms a read; with 15 attempts a client gives up after about 4.5 s.
    timeval tv{0, 300000};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  for (auto& c : clients) {
    const auto q = dns_query(c.id, c.name);
    std::vector<std::uint8_t> reply(512);
    ssize_t n = -1;
    sockaddr_in from{};
    for (int attempt = 0; attempt < 15 && n <= 0; ++attempt) {  // dnsmasq may still be starting
      ::sendto(c.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&inbound), sizeof(inbound));
      // recvfrom overwrites the length, so it is set again for each attempt.
      socklen_t len = sizeof(from);
      n = ::recvfrom(c.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    // Must stop the test here: a failed read leaves -1, which the cast below would turn into a
    // huge size. Past 12 bytes there is more than a bare DNS header.
    ASSERT_GT(n, 12) << c.name;
    reply.resize(static_cast<std::size_t>(n));
    // The client must see the answer come from the address it asked, not from dnsmasq's own port.
    EXPECT_EQ(ntohs(from.sin_port), engine.inbound->udp_port());
    EXPECT_EQ((reply[0] << 8) | reply[1], c.id);
    EXPECT_TRUE(std::search(reply.begin(), reply.end(), c.answer.begin(), c.answer.end()) != reply.end())
        << c.name;
  }
  for (auto& c : clients) ::close(c.fd);
  EXPECT_TRUE(cap.sink().contains("outbound datagram connected"));
  // The packet session keeps the IP the client sent to as resolved_ip.
  EXPECT_TRUE(cap.sink().contains(fmt::format("-> 127.0.0.1:{}[127.0.0.1] to DIRECT[rule]", port)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skarn::app::dispatcher
