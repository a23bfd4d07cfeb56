/*
 * Tests the HTTP outbound at three levels: the request text alone, the handshake against scripted
 * or silent peers, and the whole handler against a real tinyproxy process. The handshake tests
 * pass a stream in directly, which lets them control each reply byte and check how much was
 * consumed. The tinyproxy test relays to a local echo server and is skipped where the program is
 * not installed. Coroutines are driven to completion by sync_wait on an io_context local to the
 * test or case.
 */
#include "skarn-lib/proxy/http/http_outbound.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace skarn::proxy::http {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;
using session::SocksAddr;

TEST(HttpConnectRequest, Form) {
  auto plain = connect_request(*SocksAddr::domain("example.org", 443), {}, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  auto v6 = connect_request(session::SocketAddr(ip::make_address("2001:db8::1"), 443), {}, {});
  // The prefix is 42 characters long: 8 for "CONNECT ", 13 for the bracketed address, 4 for the
  // port, 9 for the version, 2 for CRLF and 6 for "Host: ".
  EXPECT_EQ(v6->substr(0, 42), "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: ");
  EXPECT_NE(v6->find("Host: [2001:db8::1]:443\r\n"), std::string::npos);
  // A user without a password sends "user:".
  auto user_only = connect_request(*SocksAddr::domain("a", 1), std::string("user"), std::nullopt);
  EXPECT_NE(user_only->find("Proxy-Authorization: Basic dXNlcjo=\r\n"), std::string::npos);
  auto bad = connect_request(*SocksAddr::domain("a b", 1), {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "HTTP CONNECT authority contains invalid characters");
}

TEST(HttpConnectHandshake, Replies) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  // The replies reach different exits of the handshake. The one with \xFF has status 200 and still
  // fails, because the encoding check comes before the status check. The last one has no empty
  // line, so it runs into the size limit.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 204 No Content\r\nX-A: b\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP CONNECT rejected with status 407"},
      {"HTTP/1.1\r\n\r\n", "HTTP proxy returned an invalid status line"},
      {"HTTP/1.1 abc\r\n\r\n", "HTTP proxy returned an invalid status line"},
      {"HTTP/1.1 200 \xFF\r\n\r\n", "HTTP proxy returned a non-UTF-8 response header"},
      {std::string(32768, 'x'), "HTTP proxy response header exceeds 32 KiB"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context ioc;
    std::vector<std::uint8_t> bytes(c.reply.begin(), c.reply.end());
    // Stands for tunnel data that arrives right behind the reply; reading ahead would swallow it
    // and make consumed() larger than the reply.
    bytes.insert(bytes.end(), {'E', 'X', 'T', 'R', 'A'});
    socks::testing::MemoryStream s(bytes);
    // The coroutine holds the request by reference; the temporary string lives until the end of
    // this full expression, after sync_wait has returned.
    auto r = runtime::sync_wait(ioc, http_connect_handshake(s, "CONNECT a:1 HTTP/1.1\r\n\r\n", std::chrono::seconds(5)));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.reply << ": " << r.error().display();
      // Nothing past the empty line was consumed.
      EXPECT_EQ(s.consumed(), c.reply.size());
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(HttpConnectHandshake, SilentProxyTimesOut) {
  boost::asio::io_context ioc;
  // The server end must stay in scope: closing it would end the read with eof and give a different
  // error than the timeout.
  auto [client, server] = loopback_tcp_pair(ioc);
  SocketStream s(std::move(client));
  auto r = runtime::sync_wait(ioc, http_connect_handshake(s, "CONNECT a:1 HTTP/1.1\r\n\r\n", std::chrono::milliseconds(150)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "HTTP CONNECT timed out");
}

TEST(HttpOutbound, ThroughTinyproxy) {
  auto program = t::find_program("tinyproxy");
  if (!program) GTEST_SKIP() << "tinyproxy is not installed";
  boost::asio::io_context ioc;
  const auto echo_port = t::start_tcp_echo(ioc);
  // Declared before the child process, so it is destroyed after it and the config file outlives
  // the proxy.
  t::TempDir dir;
  const auto port = t::free_port();
  auto config = [&](bool with_auth) {
    dir.write("tinyproxy.conf", "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
                                "Allow 127.0.0.1\n" + (with_auth ? "BasicAuth alice s3cret\n" : ""));
    return (dir.path() / "tinyproxy.conf").string();
  };
  t::ChildProcess peer({*program, "-d", "-c", config(true)});
  // The child needs time to start listening; dialing before that could be refused.
  ASSERT_TRUE(t::wait_for_tcp(port));

  HandlerOptions opts;
  opts.name = "hp";
  opts.server = "127.0.0.1";
  opts.port = port;
  opts.user = "alice";
  opts.password = "s3cret";
  session::Session s;
  s.destination = session::SocketAddr(ip::address_v4::loopback(), echo_port);
  // create takes the options by value, so changing opts later does not affect this handler.
  auto stream = runtime::sync_wait(ioc, HttpHandler::create(opts)->connect_stream(s, nullptr));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"hp"});
  const std::string msg = "bytes through CONNECT";
  runtime::sync_wait(ioc, write_all(**stream, asio::buffer(msg)));
  std::string back(msg.size(), '\0');
  ASSERT_TRUE(runtime::sync_wait(ioc, read_exact(**stream, asio::buffer(back))).ok());
  EXPECT_EQ(back, msg);

  // Only the password changes, so the refusal below comes from the credential and not from the
  // address or the destination.
  opts.password = "wrong";
  auto refused = runtime::sync_wait(ioc, HttpHandler::create(opts)->connect_stream(s, nullptr));
  ASSERT_FALSE(refused.ok());
  // tinyproxy answers a wrong credential with 401.
  EXPECT_EQ(refused.error().display(), "HTTP CONNECT rejected with status 401");
  auto udp = runtime::sync_wait(ioc, HttpHandler::create(opts)->connect_datagram(s, nullptr));
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().display(), "HTTP CONNECT does not support UDP");
}

}  // namespace
}  // namespace skarn::proxy::http
