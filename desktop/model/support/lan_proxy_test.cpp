/*
 * Runs the LAN proxy server against real loopback sockets, with curl and raw clients, then checks
 * its address rules, error texts, authority parsing and request rewriting on plain values. Client
 * and server share one thread, so waits go through wait_until, which pumps the event loop; a
 * blocking wait would stall the server. Socket traffic is real, but session timeouts follow a
 * VirtualScheduler that the test moves by hand. The tests built on LanProxyFixture need an nginx
 * origin and skip when it could not start.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>

#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "desktop/model/support/lan_proxy_access.h"
#include "desktop/model/support/lan_proxy_http.h"
#include "desktop/model/support/lan_proxy_error.h"
#include "desktop/model/support/lan_proxy_server.h"
#include "kit/core/testing.h"
#include "kit/net/testing/https_test_server.h"
#include "skarn-lib/common/testing/free_port.h"

namespace app {
namespace {

using app::testing::wait_until;

// A raw loopback client; reads pump the event loop so the server in this
// thread keeps running.
struct LanTestClient {
  int fd = -1;
  explicit LanTestClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking: the server accepts only while the test pumps events.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~LanTestClient() {
    if (fd >= 0) ::close(fd);
  }
  // The connect may still be in progress, so send fails with -1 until the server is reachable and
  // is retried from the start. A partial send counts as a result and then fails the size check.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  void send(const std::string& bytes) const {
    ssize_t sent = -1;
    wait_until([&] { return (sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)) >= 0; });
    ASSERT_EQ(sent, ssize_t(bytes.size()));
  }
  // At least `n` bytes, or what came before the peer closed.
  std::string read(std::size_t n) {
    std::string out;
    wait_until([&] {
      char buf[4096];
      // Three outcomes: bytes are appended, 0 is the peer's orderly close, and -1 (nothing there
      // yet) changes nothing, so the wait goes on.
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got > 0) out.append(buf, static_cast<std::size_t>(got));
      if (got == 0) closed = true;
      return closed || out.size() >= n;
    });
    return out;
  }
  bool waitClosed() {
    // The largest size_t can never be reached, so only the peer's close, or wait_until giving up,
    // ends this read. Bytes that arrive meanwhile are dropped.
    read(std::size_t(-1));
    return closed;
  }
  // Once set it stays set, so a close noticed during one read still answers a later waitClosed.
  bool closed = false;
};

// An exit of -1 means curl did not start or did not end normally; other values are curl's own exit
// code, 0 for success.
struct CurlResult {
  int exit = -1;
  std::string out;
};

// Builds "-sS --max-time 10 ..." in front of the caller's arguments: quiet except for errors, and
// limited to ten seconds. It waits for the end through wait_until rather than waitForFinished,
// because the server curl talks to needs this thread's event loop.
CurlResult lan_test_curl(QStringList args) {
  QProcess curl;
  args.prepend("--max-time");
  args.insert(1, "10");
  args.prepend("-sS");
  curl.start("curl", args);
  if (!curl.waitForStarted()) return {};
  wait_until([&] { return curl.state() == QProcess::NotRunning; });
  // Still running after the wait: kill it and reap it, so that the exit status read below is final
  // and comes out as -1.
  if (curl.state() != QProcess::NotRunning) {
    curl.kill();
    curl.waitForFinished();
  }
  return {curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1, curl.readAllStandardOutput().toStdString()};
}

// The server on loopback beside an nginx origin with a plain and a TLS
// listener; `host` allows the loopback origin as a destination.
struct LanProxyFixture {
  // Declared before the server and so destroyed after it: sessions hold a plain pointer to their
  // scheduler.
  VirtualScheduler scheduler;
  kit::testing::HttpsTestServer origin;
  std::uint16_t plainPort = skarn::testing::free_port();
  bool started = false;
  // A pointer so that the server can be built in the constructor's body, after qt_app(): its
  // sessions' socket notifiers need a running Qt application.
  std::unique_ptr<LanProxyServer> server;

  explicit LanProxyFixture(bool allowHost) {
    app::testing::qt_app();
    // Adds a plain HTTP listener to the origin, so the same file can be fetched with and without
    // TLS.
    started = origin.start("listen 127.0.0.1:" + std::to_string(plainPort) + ";");
    if (started) origin.write("hello.txt", "hello through the LAN\n");
    LanProxyServer::Options options;
    options.listenAddress = "127.0.0.1";
    options.allowHostDestinations = allowHost;
    // A fixed answer, so the reported LAN address does not depend on the machine running the test.
    options.lanAddress = [] { return std::optional<std::string>("192.168.1.20"); };
    server = std::make_unique<LanProxyServer>(scheduler, options);
    server->start(skarn::testing::free_port(), skarn::testing::free_port());
  }
  QString http() const { return "http://127.0.0.1:" + QString::number(server->activeHTTPPort()); }
  QString socks() const { return "127.0.0.1:" + QString::number(server->activeSOCKSPort()); }
  QString plainUrl(const char* host = "127.0.0.1") const {
    return QString("http://%1:%2/hello.txt").arg(host).arg(plainPort);
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would carry on.
#define REQUIRE_ORIGIN(f) \
  if (!(f).started) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)"

TEST(LanProxyServer, CurlRelaysSocksConnectAndAbsoluteFormRequests) {
  LanProxyFixture f(true);
  REQUIRE_ORIGIN(f);
  ASSERT_TRUE(f.server->isRunning());
  EXPECT_EQ(f.server->currentLANIP(), "192.168.1.20");
  const std::string hello = "hello through the LAN\n";
  // SOCKS5 with an IPv4 target on the SOCKS-only port, and with a name on
  // the mixed port.
  EXPECT_EQ(lan_test_curl({"--socks5", f.socks(), f.plainUrl()}).out, hello);
  // With --socks5-hostname curl sends the name unresolved, so the lookup of "localhost" falls to
  // the proxy.
  EXPECT_EQ(lan_test_curl({"--socks5-hostname", "127.0.0.1:" + QString::number(f.server->activeHTTPPort()),
                           f.plainUrl("localhost")})
                .out,
            hello);
  // Absolute-form HTTP, and HTTPS through CONNECT.
  EXPECT_EQ(lan_test_curl({"-x", f.http(), f.plainUrl()}).out, hello);
  // TLS runs between curl and the origin, checked against the test CA, so the right body also
  // shows that the tunnel passes bytes unchanged.
  EXPECT_EQ(lan_test_curl({"-x", f.http(), "--cacert", QString::fromStdString(f.origin.caFile()),
                           QString::fromStdString(f.origin.url("hello.txt"))})
                .out,
            hello);
  // HTTP on the SOCKS-only port: closed unanswered.
  EXPECT_NE(lan_test_curl({"-x", "http://" + f.socks(), f.plainUrl()}).exit, 0);
  // Sessions end through later events, not at the moment curl exits, so the count has to be waited
  // for.
  EXPECT_TRUE(wait_until([&] { return f.server->activeConnectionsCount() == 0; }));
}

TEST(LanProxyServer, RefusesThisMachineAsADestination) {
  LanProxyFixture f(false);
  REQUIRE_ORIGIN(f);
  // SOCKS5 to the loopback origin: "not allowed" (2) rather than a connect.
  LanTestClient c(f.server->activeSOCKSPort());
  // Greeting and request in one send: 5, 1, 0 offers one method, no authentication; 5, 1, 0, 1
  // asks to connect to an IPv4 address, here 127.0.0.1. The server must keep what follows the
  // greeting for the next step.
  std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  // The port goes high byte first: 8080 is 0x1f90, sent as 0x1f, 0x90.
  request += static_cast<char>(f.plainPort >> 8);
  request += static_cast<char>(f.plainPort & 0xff);
  c.send(request);
  EXPECT_EQ(c.read(12), (std::string{5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(c.closed || c.waitClosed());
  // By name and through CONNECT or an absolute request: closed.
  EXPECT_NE(lan_test_curl({"--socks5-hostname", f.socks(), f.plainUrl("localhost")}).exit, 0);
  EXPECT_NE(lan_test_curl({"-x", f.http(), f.plainUrl()}).exit, 0);
  EXPECT_NE(lan_test_curl({"-x", f.http(), "--cacert", QString::fromStdString(f.origin.caFile()),
                           QString::fromStdString(f.origin.url("hello.txt"))})
                .exit,
            0);
}

TEST(LanProxyServer, RefusesThe257thClientAndTimesOutSilentOnes) {
  app::testing::qt_app();
  VirtualScheduler scheduler;
  kit::testing::CapturedLog log;
  LanProxyServer::Options options;
  options.listenAddress = "127.0.0.1";
  LanProxyServer server(scheduler, options);
  server.start(0, 0);  // equal ports: one mixed listener
  ASSERT_TRUE(server.isRunning());
  std::vector<std::unique_ptr<LanTestClient>> clients;
  // All clients connect at the same virtual time, since only advance() moves the clock; their
  // handshake timeouts therefore fall due together.
  for (int i = 0; i < 256; ++i) clients.push_back(std::make_unique<LanTestClient>(server.activeHTTPPort()));
  ASSERT_TRUE(wait_until([&] { return server.activeConnectionsCount() == 256; }));
  LanTestClient refused(server.activeHTTPPort());
  EXPECT_TRUE(refused.waitClosed());
  EXPECT_TRUE(log.contains("stage=connectionThrottled active=256 max=256"));
  // One ends (a bad SOCKS greeting): room for the next.
  clients[0]->send(std::string{5, 0});
  EXPECT_TRUE(clients[0]->waitClosed());
  // The slot must be free before the next client connects, or that one would be turned away as
  // well.
  ASSERT_TRUE(wait_until([&] { return server.activeConnectionsCount() == 255; }));
  LanTestClient next(server.activeHTTPPort());
  ASSERT_TRUE(wait_until([&] { return server.activeConnectionsCount() == 256; }));
  // Nobody finished a handshake: 15 s later all are gone.
  scheduler.advance(std::chrono::seconds(14));
  // One second short of the 15 s handshake timeout nothing may have ended; the next second reaches
  // it exactly.
  EXPECT_EQ(server.activeConnectionsCount(), 256);
  scheduler.advance(std::chrono::seconds(1));
  EXPECT_TRUE(next.waitClosed());
  EXPECT_TRUE(wait_until([&] { return server.activeConnectionsCount() == 0; }));
}

TEST(LanProxyServer, ApplyFollowsTheSharingSwitchAndPorts) {
  app::testing::qt_app();
  VirtualScheduler scheduler;
  kit::testing::CapturedLog log;
  LanProxyServer::Options options;
  options.listenAddress = "127.0.0.1";
  options.lanAddress = [] { return std::optional<std::string>(); };
  LanProxyServer server(scheduler, options);
  // With no LAN address found, the reported address falls back to 127.0.0.1.
  EXPECT_EQ(server.currentLANIP(), "127.0.0.1");
  kit::LocalProxySettings settings;
  settings.allowLAN = true;
  settings.mixedPort = skarn::testing::free_port();
  settings.socksPort = skarn::testing::free_port();
  server.apply(settings);
  ASSERT_TRUE(server.isRunning());
  EXPECT_EQ(server.activeHTTPPort(), settings.mixedPort);
  EXPECT_EQ(server.activeSOCKSPort(), settings.socksPort);
  // Starting and stopping listeners writes log lines, so an unchanged count shows that the second
  // apply left them alone.
  const auto lines = log.records.size();
  server.apply(settings);  // same ports: nothing happens
  EXPECT_EQ(log.records.size(), lines);
  // A port taken by another listener: stopped, with the reason.
  LanProxyServer other(scheduler, options);
  // Equal ports ask for a single mixed listener, on the port the first server still holds.
  other.start(settings.mixedPort, settings.mixedPort);
  EXPECT_FALSE(other.isRunning());
  EXPECT_EQ(other.statusText(), QString("Port %1: Address already in use").arg(settings.mixedPort));
  EXPECT_TRUE(log.contains("stage=listenerFailed type=Mixed/HTTP port=" + std::to_string(settings.mixedPort) +
                           " error=Address already in use"));
  // Above 65535. The message must show the number as given; cut down to 16 bits it would read
  // 4464.
  other.start(70000, 1);
  EXPECT_EQ(other.statusText(), "Invalid port: 70000");
  settings.allowLAN = false;
  server.apply(settings);
  EXPECT_FALSE(server.isRunning());
  EXPECT_TRUE(log.contains("stage=listenerCancelled type=SOCKS5"));
}

TEST(LanProxyError, DescriptionsNameTheCause) {
  // The same wording that the server's status text shows for a bad port.
  EXPECT_EQ(LanProxyError::invalidPort(70000).description(), "Invalid port: 70000");
  EXPECT_EQ(LanProxyError::remoteConnectionFailed("Connection refused").description(),
            "Remote connection failed: Connection refused");
  EXPECT_EQ(LanProxyError::invalidHandshake().description(), "Invalid proxy handshake");
}

TEST(LanProxyAccess, PeersAndDestinations) {
  auto address = [](const char* text) {
    sockaddr_storage s{};
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(s).sin_addr) == 1)
      s.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(s).sin6_addr) == 1)
      s.ss_family = AF_INET6;
    return s;
  };
  struct PeerCase {
    const char* address;
    bool allowed;
  };
  for (const auto& c : std::vector<PeerCase>{{"192.168.1.7", true},
                                             {"10.2.3.4", true},
                                             {"172.31.0.1", true},
                                             {"172.32.0.1", false},
                                             {"100.64.1.1", true},
                                             {"100.128.0.1", false},
                                             {"169.254.3.3", true},
                                             {"127.0.0.1", true},
                                             {"8.8.8.8", false},
                                             {"::ffff:192.168.0.3", true},
                                             {"::ffff:1.1.1.1", false},
                                             {"fe80::1", true},
                                             {"fd12::5", true},
                                             {"2001:db8::1", false}})
    EXPECT_EQ(LanProxyAccess::isAllowedPeer(address(c.address)), c.allowed) << c.address;

  const std::vector<std::string> own = {"192.168.1.20"};
  // `literal` tells an address the client wrote itself from one found by looking up a name; some
  // ranges are judged differently by it.
  struct DestinationCase {
    const char* address;
    bool literal;
    bool allowed;
  };
  for (const auto& c : std::vector<DestinationCase>{{"93.184.216.34", true, true},
                                                    {"192.168.1.1", true, true},
                                                    {"192.168.1.20", true, false},
                                                    {"127.0.0.1", true, false},
                                                    {"127.1.2.3", false, false},
                                                    {"0.0.0.0", true, false},
                                                    {"169.254.169.254", true, false},
                                                    {"198.18.0.1", false, false},
                                                    {"198.18.0.2", false, false},
                                                    {"198.18.4.5", true, false},
                                                    {"198.19.4.5", false, true},
                                                    {"::1", true, false},
                                                    {"::ffff:127.0.0.1", true, false},
                                                    {"fe80::2", true, false},
                                                    {"fd00:7f00::1", false, false},
                                                    {"fd00:7f00::9", true, false},
                                                    {"2001:db8::1", true, true}})
    EXPECT_EQ(LanProxyAccess::isAllowedDestination(address(c.address), c.literal, own, false), c.allowed)
        << c.address;
  EXPECT_TRUE(LanProxyAccess::isAllowedDestination(address("127.0.0.1"), true, own, true));
  EXPECT_FALSE(LanProxyAccess::isAllowedDestination(address("198.18.0.1"), true, own, true));
}

TEST(LanProxyHttp, Authorities) {
  struct AuthorityCase {
    const char* text;
    std::uint16_t defaultPort;
    std::optional<ProxyAuthority> expected;
  };
  // Outer spaces, brackets, scheme and path are stripped, and a missing port takes the default. An
  // empty port does not: "host:" is refused, as are 0 and 65536. A bare IPv6 address is refused
  // because its last colon could also start a port.
  for (const auto& c : std::vector<AuthorityCase>{
           {"example.com:8443", 443, ProxyAuthority{"example.com", 8443}},
           {"example.com", 443, ProxyAuthority{"example.com", 443}},
           {" [2001:db8::1]:444 ", 443, ProxyAuthority{"2001:db8::1", 444}},
           {"[2001:db8::1]", 80, ProxyAuthority{"2001:db8::1", 80}},
           {"http://host:81/x/y", 80, ProxyAuthority{"host", 81}},
           {"host:+82", 80, ProxyAuthority{"host", 82}},
           {"host:0", 80, std::nullopt},
           {"host:65536", 80, std::nullopt},
           {"host:", 80, std::nullopt},
           {":80", 80, std::nullopt},
           {"2001:db8::1", 80, std::nullopt},
           {"[]:80", 80, std::nullopt},
           {"[::1]x", 80, std::nullopt},
           {"", 80, std::nullopt}})
    EXPECT_EQ(parse_proxy_authority(c.text, c.defaultPort), c.expected) << c.text;
  // CONNECT tolerates doubled spaces; its target needs a usable port.
  const auto connect = read_http_request_line("CONNECT  example.com:443  HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(connect && connect->is_connect);
  EXPECT_EQ(connect->connect_target, (ProxyAuthority{"example.com", 443}));
  EXPECT_FALSE(read_http_request_line("connect example.com:0 HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(read_http_request_line("GET / HTTP/2\r\n\r\n"));
}

TEST(LanProxyHttp, ForwardedRequests) {
  auto forward = forward_http_request(
      "GET http://user:pw@example.com:8080/a/b?q=1#frag HTTP/1.1\r\nHost: other\r\nX-Keep:  v \r\n"
      "Connection: keep-alive, X-Custom, content-length\r\nKeep-Alive: 5\r\nX-Custom: 1\r\nContent-Length: 0\r\n"
      "Proxy-Authorization: Basic eA==\r\n\r\n");
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->target, (ProxyAuthority{"example.com", 8080}));
  // The URL decides the Host line, not the client's "other"; user info and fragment are gone.
  // Headers named in Connection are dropped, except Content-Length: without it the origin could
  // not tell where the body ends.
  EXPECT_EQ(forward->head,
            "GET /a/b?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nX-Keep:  v \r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(forward->closes_after_response);

  forward = forward_http_request("GET http://example.com HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(forward);
  // An empty path becomes "/", and the default port 80 is left out of the added Host line.
  EXPECT_EQ(forward->head, "GET / HTTP/1.0\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(forward->target.port, 80);

  // "*" carries no host, so the Host header has to supply the target.
  forward = forward_http_request("OPTIONS * HTTP/1.1\r\nHost: h:81\r\n\r\n");
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->head, "OPTIONS * HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n");

  forward = forward_http_request(
      "GET /chat HTTP/1.1\r\nHost: ws.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  ASSERT_TRUE(forward);
  // An upgrade keeps its Connection and Upgrade lines, written last, and the connection must
  // outlive the response to carry the new protocol.
  EXPECT_EQ(forward->head,
            "GET /chat HTTP/1.1\r\nHost: ws.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_FALSE(forward->closes_after_response);

  // In the last case Content-Length and Transfer-Encoding could give two different ends for one
  // body, so the request is refused rather than forwarded.
  for (const char* refused : {
           "GET /x HTTP/1.1\r\n\r\n",                                            // no Host
           "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",                      // two
           "GET * HTTP/1.1\r\nHost: a\r\n\r\n",                                  // * only for OPTIONS
           "GET  http://a/ HTTP/1.1\r\n\r\n",                                    // doubled space
           "GET https://a/ HTTP/1.1\r\n\r\n",                                    // https goes through CONNECT
           "GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n",                          //
           "GET http://a/ HTTP/1.1\r\nBad Name: x\r\n\r\n",                      //
           "POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       })
    EXPECT_FALSE(forward_http_request(refused)) << refused;
}

}  // namespace
}  // namespace app
