#include "skarn-lib/proxy/http/http_inbound.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cctype>
#include <cstdio>

#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/http/memory_pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"
#include "skarn-lib/proxy/testing/thread_per_connection_server.h"

namespace skarn::proxy::http {
namespace {

namespace t = proxy::testing;
using namespace std::string_literals;

// A forwarded response is written into the pipe and the writer's end is
// dropped as soon as the upstream ends: every byte still queued must reach
// the reader before the end of stream. And a writer that waits for room
// must fail once the reader's end is gone, not wait for ever.
TEST(MemoryPipe, DroppedEndsKeepQueuedBytesAndReleaseWaitingWriters) {
  asio::io_context ioc;
  constexpr std::size_t kChunk = 64 * 1024;
  {
    auto [near, far] = make_memory_pipe(ioc.get_executor(), 2 * kChunk);
    ProxyStreamPtr writer = std::move(near), reader = std::move(far);
    const std::vector<std::uint8_t> block(kChunk, 0x5a);
    // Dropped while the loop runs, as the relay drops it.
    std::size_t written = runtime::sync_wait(ioc, [&]() -> asio::awaitable<std::size_t> {
      std::size_t total = 0;
      for (int i = 0; i < 2; ++i) total += (co_await writer->write_some(asio::buffer(block))).n;
      writer.reset();  // the pipe is full now
      co_return total;
    }());
    ASSERT_EQ(written, 2 * kChunk);
    auto [read, end] = runtime::sync_wait(ioc, [&]() -> asio::awaitable<std::pair<std::size_t, ErrorCode>> {
      std::vector<std::uint8_t> buffer(4096);
      std::size_t total = 0;
      for (;;) {
        auto r = co_await reader->read_some(asio::buffer(buffer));
        if (r.ec) co_return std::pair{total, r.ec};
        total += r.n;
      }
    }());
    EXPECT_EQ(read, 2 * kChunk);
    EXPECT_EQ(end, asio::error::eof);
  }
  {
    auto [near, far] = make_memory_pipe(ioc.get_executor(), kChunk);
    ProxyStreamPtr writer = std::move(near), reader = std::move(far);
    const std::vector<std::uint8_t> block(kChunk, 0x5a);
    std::vector<IoResult> results;
    auto write_twice = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) results.push_back(co_await writer->write_some(asio::buffer(block)));
    };
    asio::co_spawn(ioc, write_twice(), asio::detached);
    ioc.restart();
    ioc.poll();
    ASSERT_EQ(results.size(), 1u);  // the second write waits for room
    reader.reset();
    ioc.restart();
    ioc.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].ec, asio::error::broken_pipe);
  }
}

TEST(HttpDestinationFromUri, Cases) {
  struct Case {
    const char* uri;
    const char* expected;  // nullptr: no destination
  };
  const Case cases[] = {
      {"example.org:443", "example.org:443"},
      {"http://10.0.0.1/x", "10.0.0.1:80"},
      {"https://example.org/", "example.org:443"},
      {"http://example.org:8080/a?b", "example.org:8080"},
      {"http://[2001:db8::1]:81/", "[2001:db8::1]:81"},
      {"ftp://example.org:21/", nullptr},
      {"/only/a/path", nullptr},
      {":443", nullptr},
      {"HTTP://Example.org/", "example.org:80"},  // destination names are lower-cased
      {"http://10.0.0.1:8080x/", nullptr},  // a port run into a relative path
      {"http://example.org:x/", nullptr},
  };
  for (const auto& c : cases) {
    auto d = http_inbound::destination_from_uri(c.uri);
    if (!c.expected) {
      EXPECT_FALSE(d.has_value()) << c.uri;
    } else {
      ASSERT_TRUE(d.has_value()) << c.uri;
      EXPECT_EQ(d->to_string(), c.expected);
    }
  }
  EXPECT_TRUE(http_inbound::destination_from_uri("http://10.0.0.1/")->is_ip());
  EXPECT_TRUE(http_inbound::destination_from_uri("localhost:1")->is_domain());
}

class HttpInboundTest : public proxy::testing::LocalInboundFixture<HttpInbound> {
 protected:
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  }

  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
  t::RunResult curl(std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "5", "-x", proxy()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return t::run_program(argv);
  }
};

TEST_F(HttpInboundTest, ForwardingAndConnectToNginx) {
  start();
  EXPECT_EQ(curl({site()}).out, "hello from nginx\n");
  EXPECT_EQ(curl({"-p", site()}).out, "hello from nginx\n");
  // A body goes on; two requests on one kept-alive connection are two sessions.
  EXPECT_EQ(curl({"-d", "x=1", site("/echo")}).out, "method=POST host=localhost\n");
  EXPECT_EQ(curl({site(), site("/echo")}).out, "hello from nginx\nmethod=GET host=localhost\n");
  auto sessions = sink_->sessions();
  ASSERT_EQ(sessions.size(), 5u);
  EXPECT_EQ(sessions[0].kind, session::Type::Http);
  EXPECT_EQ(sessions[0].destination.to_string(), "localhost:" + std::to_string((*nginx_)->port));
  EXPECT_EQ(sessions[1].kind, session::Type::HttpConnect);
  EXPECT_EQ(sessions[1].destination.to_string(), "localhost:" + std::to_string((*nginx_)->port));
}

// An interim "100 Continue" is passed on and the final response follows it
// on the same request (before, the interim answer was taken as the response
// and the real one lost: curl saw an empty reply).
TEST_F(HttpInboundTest, InterimResponseBeforeTheFinalOne) {
  start();
  const std::string body(300 * 1024, 'b');
  const std::string file = ::testing::TempDir() + "/interim-body";
  { std::FILE* f = std::fopen(file.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fwrite(body.data(), 1, body.size(), f); std::fclose(f); }
  auto put = curl({"-H", "Expect: 100-continue", "--expect100-timeout", "5", "--data-binary", "@" + file,
                   "-w", " %{http_code}", site("/echo")});
  EXPECT_EQ(put.out, "method=POST host=localhost\n 200");
  // The connection still serves a second request after it.
  EXPECT_EQ(curl({"-H", "Expect: 100-continue", "--expect100-timeout", "5", "--data-binary", "@" + file,
                  site("/echo"), "--next", "-s", "-x", proxy(), site()}).out,
            "method=POST host=localhost\nhello from nginx\n");
  EXPECT_EQ(sink_->sessions().size(), 3u);
}

// A request that upgrades the connection (a WebSocket through the proxy's
// absolute-form path): after the 101 the bytes flow both ways as they are,
// those sent behind the request head included (before, the 101 was relayed
// as an ordinary response and the connection closed under the client).
TEST_F(HttpInboundTest, UpgradedConnectionCarriesBytesBothWays) {
  // Answers the head with 101, then echoes in upper case until the client's end.
  auto upstream = t::ThreadPerConnectionServer::start([](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.find("Upgrade: shout\r\n") == std::string::npos) return;
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\n";
    (void)::send(fd, switching.data(), switching.size(), MSG_NOSIGNAL);
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
      (void)::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  });
  ASSERT_TRUE(upstream);
  start();
  const std::string request = "GET http://127.0.0.1:" + std::to_string(upstream->port()) +
                              "/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\n";
  auto reply = t::raw_exchange(port_, request + "hello over the upgrade", 3000, true);
  EXPECT_TRUE(reply.closed);
  const auto head_end = reply.bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply.bytes;
  EXPECT_EQ(reply.bytes.substr(0, 12), "HTTP/1.1 101");
  EXPECT_EQ(reply.bytes.substr(head_end + 4), "HELLO OVER THE UPGRADE");
}

// A blocking client for the scripted exchanges below.
class Client {
 public:
  // Only a stalled exchange waits this out: a passing one never comes near
  // it, however loaded the machine (a sanitized build at a load of 30 takes
  // close to a second a round trip).
  static constexpr std::chrono::seconds kStall{30};

  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { t::send_all(fd_, bytes.data(), bytes.size()); }
  // Reads until `done(received)` holds; false when the connection ends or
  // kStall passes first.
  template <typename Done>
  bool read_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + kStall;
    while (!done(received_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The peer closes the connection (within kStall).
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStall).count())) == 1 && ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// `n` bytes of a body, read through chunk framing when `chunked`.
bool read_body_bytes(int fd, bool chunked, std::size_t n) {
  std::string data;
  while (data.size() < n) {
    std::size_t want = n - data.size();
    if (chunked) {
      std::string line;
      char c;
      while (!line.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1) line += c;
      want = std::strtoul(line.c_str(), nullptr, 16);
      if (want == 0) return false;
    }
    std::string piece(want + (chunked ? 2 : 0), '\0');
    if (!t::recv_exact(fd, piece.data(), piece.size())) return false;
    data += piece.substr(0, want);
  }
  return true;
}

std::string frame(bool chunked, const std::string& piece) {
  if (!chunked) return piece;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// Whatever part of a body has arrived goes on at once, both ways: the
// origin answers each piece of the request only once it has it, and the
// client sends the next piece only once the answer to the last one is
// back. So every piece crosses the forwarder both ways while the rest of
// the body is still unsent, and a forwarder that holds bytes back (before,
// a chunked response reached the client whole at its end) stalls the
// exchange for good: no clock is needed to tell the two apart.
TEST_F(HttpInboundTest, BodiesStreamBothWaysAsTheyArrive) {
  constexpr int kPieces = 5;
  // The request names its framings: /<request: c or l><response: c or l>/<piece size>.
  auto origin = t::ThreadPerConnectionServer::start([](int fd) {
    const std::string head = read_head(fd);
    const auto path = head.find(" /");
    if (path == std::string::npos) return;
    const bool request_chunked = head[path + 2] == 'c';
    const bool response_chunked = head[path + 3] == 'c';
    const std::size_t size = std::strtoul(head.c_str() + path + 5, nullptr, 10);
    std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    reply += response_chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                              : "Content-Length: " + std::to_string(kPieces * size) + "\r\n\r\n";
    t::send_all(fd, reply.data(), reply.size());
    for (int i = 0; i < kPieces; ++i) {
      if (!read_body_bytes(fd, request_chunked, size)) return;
      const std::string piece = frame(response_chunked, std::string(size, static_cast<char>('P' + i)));
      t::send_all(fd, piece.data(), piece.size());
    }
    if (response_chunked) t::send_all(fd, "0\r\n\r\n", 5);
  });
  ASSERT_TRUE(origin);
  start();
  const std::string origin_at = "http://127.0.0.1:" + std::to_string(origin->port());
  // How many pieces came back, each only after the one before it: kPieces
  // when the body streamed, fewer when an end held bytes back.
  auto exchange = [&](std::uint16_t port, bool absolute, bool request_chunked, bool response_chunked,
                      std::size_t size) {
    Client client(port);
    if (!client.connected()) return -1;
    std::string path = std::string("/") + (request_chunked ? 'c' : 'l') + (response_chunked ? 'c' : 'l') + "/" +
                       std::to_string(size);
    std::string head = "POST " + (absolute ? origin_at : "") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    head += request_chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                            : "Content-Length: " + std::to_string(kPieces * size) + "\r\n\r\n";
    client.send(head);
    for (int i = 0; i < kPieces; ++i) {
      const char mark = static_cast<char>('P' + i);
      client.send(frame(request_chunked, std::string(size, mark)));
      if (!client.read_until([&](const std::string& got) {
            return static_cast<std::size_t>(std::count(got.begin(), got.end(), mark)) >= size;
          }))
        return i;
    }
    return kPieces;
  };
  struct Case {
    bool request_chunked, response_chunked;
    std::size_t size;
  };
  for (const Case c : {Case{false, false, 13}, Case{true, true, 13}, Case{false, true, 4096}, Case{true, false, 4096},
                       Case{false, false, 200 * 1024}}) {
    SCOPED_TRACE(::testing::Message() << "request chunked " << c.request_chunked << ", response chunked "
                                      << c.response_chunked << ", pieces of " << c.size);
    // The origin itself answers piece by piece: the fixture is sound.
    ASSERT_EQ(exchange(origin->port(), false, c.request_chunked, c.response_chunked, c.size), kPieces);
    EXPECT_EQ(exchange(port_, true, c.request_chunked, c.response_chunked, c.size), kPieces)
        << "a piece did not come back through the forwarder before the next was sent";
  }
}

// Heads of up to 64 KiB pass both ways (a 60 KiB Cookie, Set-Cookie
// headers of as much); a larger request head is answered 431 and logged,
// not reset (before, 8 KiB ended in a reset or a 502), a larger response
// head 502.
TEST_F(HttpInboundTest, LargeHeadsPassAndOversizedRequestHeadsGet431) {
  log::ScopedCapture cap;
  start();
  const std::string a(30 * 1024, 'a'), b(30 * 1024 - 8, 'b');
  auto cookies = curl({"-D", "-", "-H", "Cookie: a=" + a + "; b=" + b, site("/cookies")});
  EXPECT_EQ(cookies.status, 0);
  EXPECT_NE(cookies.out.find("Set-Cookie: a=" + a + "\r\n"), std::string::npos);
  EXPECT_NE(cookies.out.find("Set-Cookie: b=" + b + "\r\n"), std::string::npos);
  EXPECT_TRUE(cookies.out.ends_with("\r\n\r\ncookies\n"));

  auto oversized = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Cookie: a=" + std::string(65 * 1024, 'a'),
                         site()});
  EXPECT_EQ(oversized.status, 0);
  EXPECT_EQ(oversized.out, "431");
  EXPECT_TRUE(cap.sink().has("Error while serving HTTP connection: header limit exceeded"));
  EXPECT_EQ(sink_->sessions().size(), 1u);

  // A response head over the bound is a failed forward: 502 and its line.
  auto origin = t::ThreadPerConnectionServer::start([](int fd) {
    if (read_head(fd).empty()) return;
    const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: a=" + std::string(65 * 1024, 'a') +
                              "\r\nContent-Length: 0\r\n\r\n";
    t::send_all(fd, reply.data(), reply.size());
  });
  ASSERT_TRUE(origin);
  auto huge_answer = curl({"-o", "/dev/null", "-w", "%{http_code}",
                           "http://127.0.0.1:" + std::to_string(origin->port()) + "/"});
  EXPECT_EQ(huge_answer.out, "502");
  EXPECT_TRUE(cap.sink().has("http proxy error: header limit exceeded"));
}

// The origin's side of the pipe as a dispatcher sees it when the origin
// answers at once and closes: the request head is read, the answer written,
// and the pipe's end dropped while the client's body still comes.
class AnsweringSink final : public inbound::SessionSink {
 public:
  explicit AnsweringSink(std::string reply) : reply_(std::move(reply)) {}
  asio::awaitable<void> dispatch_stream(session::Session, ProxyStreamPtr stream) override {
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (!r.ok()) co_return;
      head.append(buf.data(), r.n);
    }
    co_await write_all(*stream, asio::buffer(reply_));
  }
  asio::awaitable<void> dispatch_datagram(session::Session, inbound::InboundDatagramPtr) override { co_return; }

 private:
  std::string reply_;
};

// An origin that answers before it has read the request and closes at once
// (a 431 while the body still comes): its whole answer reaches the client,
// every time (before, the body was cut short in a few tries of thirty), from
// a real origin behind the relay and from one that drops the pipe itself.
TEST_F(HttpInboundTest, EarlyAnswerOfAClosingOriginArrivesWhole) {
  const std::string body(333, 'e');
  const std::string reply = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  auto origin = t::ThreadPerConnectionServer::start([&reply](int fd) {
    if (read_head(fd).empty()) return;
    t::send_all(fd, reply.data(), reply.size());
  });
  ASSERT_TRUE(origin);
  const std::string file = ::testing::TempDir() + "/early-answer-body";
  {
    const std::string upload(2 << 20, 'u');
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(upload.data(), 1, upload.size(), f);
    std::fclose(f);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(origin->port()) + "/upload";
  auto tries = [&](const std::string& what) {
    int whole = 0;
    for (int i = 0; i < 50; ++i) {
      auto r = curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H", "Expect:", "--data-binary",
                     "@" + file, url});
      whole += r.status == 0 && r.out == "431 333";
      if (r.status != 0 || r.out != "431 333")
        ADD_FAILURE() << what << " try " << i << ": curl " << r.status << ", " << r.out;
    }
    return whole;
  };
  start();
  EXPECT_EQ(tries("origin behind the relay"), 50);
  auto r = record();
  r.dispatcher = std::make_shared<AnsweringSink>(reply);
  serve(std::move(r));
  EXPECT_EQ(tries("origin dropping the pipe"), 50);
}

TEST_F(HttpInboundTest, BasicProxyAuthentication) {
  log::ScopedCapture cap;
  start({{"alice", "s3cret"}});
  EXPECT_EQ(curl({"-U", "alice:s3cret", site()}).out, "hello from nginx\n");
  EXPECT_EQ(curl({"-U", "alice:s3cret", "-p", site()}).out, "hello from nginx\n");
  // A client retrying with a wrong password is told every time and logged
  // once per interval.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-U", "alice:wrongpw", site()}).out, "407");
  }
  std::size_t refusals = 0;
  for (const auto& line : cap.sink().lines()) {
    refusals += line.message.find("proxy authentication failed for user: alice") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refusals, 1u);
  for (const auto& line : cap.sink().lines()) EXPECT_EQ(line.message.find("wrongpw"), std::string::npos);

  const std::string target = "GET " + site() + " HTTP/1.1\r\nHost: localhost\r\n";
  auto none = t::raw_exchange(port_, target + "\r\n", 300);
  EXPECT_EQ(none.bytes.substr(0, 12), "HTTP/1.1 407");
  EXPECT_NE(none.bytes.find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
  EXPECT_TRUE(none.bytes.ends_with("\r\n\r\nProxy Auth Required"));
  // Leading spaces before "Basic " are fine; "basic " is not.
  auto spaced = t::raw_exchange(port_, target + "Proxy-Authorization:    Basic YWxpY2U6czNjcmV0\r\nConnection: close\r\n\r\n");
  EXPECT_NE(spaced.bytes.find("hello from nginx"), std::string::npos);
  auto lower = t::raw_exchange(port_, target + "Proxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n", 300);
  EXPECT_EQ(lower.bytes.substr(0, 12), "HTTP/1.1 407");
  EXPECT_TRUE(cap.sink().has("failed to decode proxy authorization header"));
}

// A listener that stops admitting a user (a reload that keeps it) closes
// the kept-alive connection that user's requests came on; another user's
// goes on serving requests.
TEST_F(HttpInboundTest, RevokedLoginClosesItsKeptAliveConnection) {
  start({{"alice", "a1"}, {"carol", "c1"}});
  auto request = [](const std::string& login) {
    return "GET " + site() + " HTTP/1.1\r\nHost: localhost\r\nProxy-Authorization: Basic " + login + "\r\n\r\n";
  };
  auto answers = [](std::size_t count) {
    return [count](const std::string& got) {
      std::size_t n = 0;
      for (auto at = got.find("hello from nginx"); at != std::string::npos; at = got.find("hello from nginx", at + 1)) ++n;
      return n >= count;
    };
  };
  Client alice(port_), carol(port_);
  alice.send(request("YWxpY2U6YTE="));  // alice:a1
  carol.send(request("Y2Fyb2w6YzE="));  // carol:c1
  ASSERT_TRUE(alice.read_until(answers(1)));
  ASSERT_TRUE(carol.read_until(answers(1)));

  const auto listener = proxy::inbound::proxy_listener_key(session::SocketAddr(asio::ip::address_v4::loopback(), port_));
  EXPECT_GE(proxy::inbound::revoke_users(listener, [](const auto& user) { return user.name == "carol"; }), 1u);
  EXPECT_TRUE(alice.closed());
  carol.send(request("Y2Fyb2w6YzE="));
  EXPECT_TRUE(carol.read_until(answers(2)));
}

TEST_F(HttpInboundTest, RefusalsAndMalformedRequests) {
  log::ScopedCapture cap;
  start();
  auto origin = t::raw_exchange(port_, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 300);
  EXPECT_EQ(origin.bytes.substr(0, 12), "HTTP/1.1 502");
  auto no_host = t::raw_exchange(port_, "CONNECT :443 HTTP/1.1\r\n\r\n", 300);
  EXPECT_EQ(no_host.bytes.substr(0, 12), "HTTP/1.1 400");
  EXPECT_TRUE(no_host.bytes.ends_with("invalid request uri: :443"));
  // An oversized header and a SOCKS4 greeting end the connection with a warning.
  auto huge = t::raw_exchange(port_, "GET " + site() + " HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n", 300);
  EXPECT_TRUE(huge.closed);
  auto socks4 = t::raw_exchange(port_, "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, 300);
  EXPECT_TRUE(socks4.closed);
  int serving_errors = 0;
  for (const auto& m : cap.sink().messages()) serving_errors += m.starts_with("Error while serving HTTP connection: ");
  EXPECT_EQ(serving_errors, 2);
  EXPECT_TRUE(sink_->sessions().empty());
  // Still serving.
  EXPECT_EQ(curl({site()}).out, "hello from nginx\n");
}

}  // namespace
}  // namespace skarn::proxy::http
