// The controller's HTTP server against clients that hold connections without
// using them: silent, trickling and idle clients, a flood of unauthenticated
// connections beside authorised clients, a stream client that stops reading, and a
// process out of descriptors. Real loopback sockets, short limits.
#include "skarn-lib/app/api/http_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/common/log.h"

namespace skarn::app::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kGet = "GET /ok HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer pw\r\n\r\n";

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerLimits limits) {
    RouteTable routes;
    routes.add("GET", "/ok", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
    // A stream that sends big frames for as long as the client takes them.
    routes.add("GET", "/ws/flood", [this](Request&) -> asio::awaitable<Response> {
      Response r = Response::empty(101);
      r.stream = [this](TextFrameSink& sink) -> asio::awaitable<void> {
        for (;;) {
          std::string frame(64 * 1024, 'x');
          auto ec = co_await sink.send(std::move(frame));
          if (ec) break;
        }
        stream_ended_ = true;
      };
      co_return r;
    });
    auto pipeline = std::make_shared<const Pipeline>(std::make_shared<const RouteTable>(std::move(routes)),
                                                     CorsPolicy::build(std::nullopt),
                                                     AccessCheck(std::string("pw"), std::nullopt));
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, serve_http(acceptor_, pipeline, token_, limits), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    token_.cancel();
    asio::post(ioc_, [this] { acceptor_.close(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }

  // A blocking client socket, not yet connected.
  int socket_fd() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(fd);
    return fd;
  }
  bool connect_fd(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int connected() {
    int fd = socket_fd();
    EXPECT_TRUE(connect_fd(fd));
    return fd;
  }
  static bool send_text(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What arrives within `limit` until the answer's head ends (or the peer closes).
  static std::string read_head(int fd, std::chrono::milliseconds limit = 5000ms) {
    std::string got;
    const auto until = Clock::now() + limit;
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server closed the connection within `limit` (reading and
  // dropping whatever else comes).
  static bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  static bool open_now(int fd) { return !closed_within(fd, 0ms); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  runtime::CancellationToken token_;
  unsigned short port_ = 0;
  std::vector<int> fds_;
  std::atomic<bool> stream_ended_{false};
};

TEST_F(HttpServerTest, SilentTricklingAndIdleClientsAreClosed) {
  start({.head_timeout = 500ms, .body_timeout = 500ms, .keep_alive_idle = 500ms});
  int silent = connected();
  int trickling = connected();
  int idle = connected();
  ASSERT_TRUE(send_text(idle, kGet));
  EXPECT_TRUE(read_head(idle).starts_with("HTTP/1.1 200"));
  // A header line every 100 ms never completes the head.
  ASSERT_TRUE(send_text(trickling, "GET /ok HTTP/1.1\r\n"));
  bool trickle_closed = false;
  for (const auto until = Clock::now() + 5s; !trickle_closed && Clock::now() < until;) {
    trickle_closed = !send_text(trickling, "x-a: b\r\n") || closed_within(trickling, 100ms);
  }
  EXPECT_TRUE(trickle_closed);
  EXPECT_TRUE(closed_within(silent, 5s));
  EXPECT_TRUE(closed_within(idle, 5s));
  // Requests spaced closer than the idle limit keep their connection.
  int busy = connected();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(send_text(busy, kGet)) << i;
    ASSERT_TRUE(read_head(busy).starts_with("HTTP/1.1 200")) << i;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(open_now(busy));
}

// One local process's flood of unauthenticated connections to `port`:
// `count` of them held, every other one trickling a request head when
// `trickling`, and a new one opened for each the server closes.
class Flood {
 public:
  Flood(unsigned short port, std::size_t count, bool trickling)
      : port_(port), trickling_(trickling), thread_([this, count] { run(count); }) {}
  ~Flood() { (void)stop(); }
  // Whether every connection was opened (within a bound).
  bool wait_open() {
    for (const auto until = Clock::now() + 20s; Clock::now() < until && !open_;) std::this_thread::sleep_for(10ms);
    return open_;
  }
  // Ends the flood; how many of its connections the server closed.
  int stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return closed_by_server_;
  }

 private:
  int open_one(std::size_t i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (trickles(i)) send_text(fd, "GET /ok HTTP/1.1\r\n");
    return fd;
  }
  bool trickles(std::size_t i) const { return trickling_ && i % 2 == 1; }
  static bool send_text(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void run(std::size_t count) {
    std::vector<int> held(count, -1);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = open_one(i);
    open_ = true;
    while (running_) {
      std::vector<pollfd> polled;
      for (int fd : held) polled.push_back({fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), 20);
      for (std::size_t i = 0; i < held.size(); ++i) {
        char buf[512];
        bool gone = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(held[i], buf, sizeof buf, 0) <= 0;
        if (!gone && trickles(i)) gone = !send_text(held[i], "x-a: b\r\n");
        if (!gone) continue;
        ++closed_by_server_;
        ::close(held[i]);
        held[i] = open_one(i);
      }
    }
    for (int fd : held) ::close(fd);
  }

  const unsigned short port_;
  const bool trickling_;
  std::atomic<bool> running_{true};
  std::atomic<bool> open_{false};
  std::atomic<int> closed_by_server_{0};
  std::thread thread_;  // last: it runs on the members above
};

// One local process holds three times as many unauthenticated connections
// as the cap, half of them silent and half trickling a request head, and
// opens a new one for each the server closes. Authorised clients are
// served all through it: one request after another, and a burst of four
// times the cap at once, every one answered, none closed.
TEST_F(HttpServerTest, AuthorisedClientsAreServedThroughAFloodOfUnauthenticatedConnections) {
  log::ScopedCapture capture;
  constexpr std::size_t kCap = 8;
  start({.head_timeout = 60s, .keep_alive_idle = 60s, .max_unauthenticated = kCap,
         .unauthenticated_grace = 300ms});
  Flood flood(port_, 3 * kCap, /*trickling=*/true);
  // The flood fills the server, and its connections have had their grace,
  // before the first client comes.
  ASSERT_TRUE(flood.wait_open());
  const auto flood_past_grace = Clock::now() + 300ms;
  while (Clock::now() < flood_past_grace) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 8; ++i) {
    int client = connected();
    ASSERT_TRUE(send_text(client, kGet)) << i;
    const auto head = read_head(client, 30s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << i << " " << head;
  }
  // The burst's clients all connect before any of them sends.
  std::vector<int> burst;
  for (std::size_t i = 0; i < 4 * kCap; ++i) burst.push_back(connected());
  for (int fd : burst) ASSERT_TRUE(send_text(fd, kGet));
  std::size_t answered = 0;
  for (int fd : burst) answered += read_head(fd, 30s).starts_with("HTTP/1.1 200") ? 1 : 0;
  EXPECT_EQ(answered, burst.size());
  EXPECT_GT(flood.stop(), 0);
  EXPECT_TRUE(capture->contains("API server closed its oldest idle connection for a new one"));
}

// A storm of young connections, none of which has had its grace: past the
// ceiling each new one takes the place of the oldest waiting one, so the
// accept loop never stops and a client that sends its request at once is
// read and answered at once, not after the storm in the backlog.
TEST_F(HttpServerTest, AStormPastTheCeilingDoesNotQueueAuthorisedClients) {
  constexpr std::size_t kCap = 8;
  constexpr std::size_t kCeiling = 16;
  start({.head_timeout = 60s, .keep_alive_idle = 60s, .max_unauthenticated = kCap,
         .unauthenticated_grace = 60s, .unauthenticated_ceiling = kCeiling});
  Flood flood(port_, 3 * kCeiling, /*trickling=*/false);
  ASSERT_TRUE(flood.wait_open());
  for (int i = 0; i < 8; ++i) {
    int client = connected();
    ASSERT_TRUE(send_text(client, kGet)) << i;
    // Well within the flood's 60 s of grace, which the backlog would wait.
    const auto head = read_head(client, 20s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << i << " " << head;
  }
  EXPECT_GT(flood.stop(), 0);
}

TEST_F(HttpServerTest, StreamToAClientThatStopsReadingEnds) {
  start({.stream_send_timeout = 300ms});
  int client = socket_fd();
  int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(connect_fd(client));
  ASSERT_TRUE(send_text(client,
                        "GET /ws/flood HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer pw\r\nconnection: upgrade\r\n"
                        "upgrade: websocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "sec-websocket-version: 13\r\n\r\n"));
  const auto head = read_head(client);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // From here on the client reads nothing.
  for (const auto until = Clock::now() + 10s; !stream_ended_ && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stream_ended_);
}

// The process out of descriptors while it lives: the limit lowered to a few
// above those open, and every one left taken.
struct DescriptorShortage {
  DescriptorShortage() {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    const int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (highest < 0) return;
    ::close(highest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 64;
    lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    fill();
  }
  ~DescriptorShortage() { end(); }
  // Takes every descriptor left.
  void fill() {
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
  }
  // One comes free.
  void free_one() {
    if (filler.empty()) return;
    ::close(filler.back());
    filler.pop_back();
  }
  void end() {
    for (int fd : filler) ::close(fd);
    filler.clear();
    if (lowered) ::setrlimit(RLIMIT_NOFILE, &saved);
    lowered = false;
  }
  rlimit saved{};
  bool lowered = false;
  std::vector<int> filler;
};

// Descriptor exhaustion pauses accepting; it does not end the server.
TEST_F(HttpServerTest, AcceptingGoesOnAfterDescriptorsRunOut) {
  log::ScopedCapture capture;
  start({.accept_retry_pause = 50ms});
  int client = socket_fd();  // made while descriptors are there
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.lowered);
  ASSERT_TRUE(connect_fd(client));
  bool paused = false;
  for (const auto until = Clock::now() + 5s; !paused && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    paused = capture->contains("API server cannot accept connections for now: Too many open files");
  }
  shortage.end();
  EXPECT_TRUE(paused);
  ASSERT_TRUE(send_text(client, kGet));
  EXPECT_TRUE(read_head(client).starts_with("HTTP/1.1 200"));
  int later = connected();
  ASSERT_TRUE(send_text(later, kGet));
  EXPECT_TRUE(read_head(later).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(capture->contains("API server accepts connections again"));
}

// A long shortage that lets a request through now and then (each one's
// descriptor comes free for the next): the pair of lines is told once per
// interval, not once per request.
TEST_F(HttpServerTest, ALongDescriptorShortageIsToldOncePerIntervalNotPerRequest) {
  log::ScopedCapture capture;
  start({.accept_retry_pause = 20ms});
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(socket_fd());  // made while descriptors are there
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.lowered);
  int served = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const int client = clients[i];
    if (!connect_fd(client)) break;
    if (i == 0) {
      for (const auto until = Clock::now() + 5s;
           !capture->contains("API server cannot accept connections for now") && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    } else {
      std::this_thread::sleep_for(60ms);  // the server tries, and fails, a few times meanwhile
    }
    // One descriptor comes free: this request gets through.
    shortage.free_one();
    if (!send_text(client, kGet) || !read_head(client).starts_with("HTTP/1.1 200")) break;
    ++served;
    ::shutdown(client, SHUT_RDWR);
    shortage.fill();
  }
  shortage.end();
  EXPECT_EQ(served, 10);
  std::size_t paused = 0, again = 0;
  for (const auto& m : capture->messages()) {
    paused += m.starts_with("API server cannot accept connections for now") ? 1 : 0;
    again += m.starts_with("API server accepts connections again") ? 1 : 0;
  }
  EXPECT_EQ(paused, 1u);
  EXPECT_LE(again, 1u);
}

}  // namespace
}  // namespace skarn::app::api
