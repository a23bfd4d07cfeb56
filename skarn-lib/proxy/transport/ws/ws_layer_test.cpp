/*
 * Tests the request builder alone, and then the whole transport against a Python websockets server
 * on the loopback address. The fixture starts that server for each test, dials it and layers the
 * WebSocket on top, driving the coroutines to completion on one io_context. The server's first
 * message tells which Host and how much early data arrived, so the tests can compare what was sent
 * with what was received.
 */
#include "skarn-lib/proxy/transport/ws/ws_layer.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::transport {
namespace {

namespace t = proxy::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(WsRequest, HostHeaderEarlyDataPlaceholderAndRefusals) {
  WsOptions o;
  o.host = "ws.test";
  o.port = 8443;
  o.path = "/tunnel?x=1";
  o.headers = {{"User-Agent", "skarn"}};
  auto plain = ws_request(o);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->target, "/tunnel?x=1");
  EXPECT_EQ(plain->headers, (Headers{{"Host", "ws.test:8443"}, {"User-Agent", "skarn"}}));

  // The upper-case name shows that the search for Host ignores case: the option's header is kept
  // as written and no second Host is added.
  o.headers = {{"HOST", "cdn.test"}};
  o.max_early_data = 2048;
  o.early_data_header_name = "Sec-WebSocket-Protocol";
  auto early = ws_request(o);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->headers, (Headers{{"HOST", "cdn.test"}, {"Sec-WebSocket-Protocol", "xxoo"}}));

  o.path = "";
  EXPECT_EQ(ws_request(o)->target, "/");
  // A space is not allowed in a header name, and a CR LF in a value would split the header line.
  // Both must be refused by the builder, before a connection is involved.
  for (auto bad : {Headers{{"Bad Name", "v"}}, Headers{{"X-Ok", "line\r\nbreak"}}}) {
    o.headers = bad;
    auto refused = ws_request(o);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().display().starts_with("invalid websocket request: bad header"));
  }
  // With the bad headers gone, only the path can cause the refusal.
  o.headers = {};
  o.path = "/with space";
  EXPECT_FALSE(ws_request(o).ok());
}

// A websockets server: /reject answers 403, /text sends a text message;
// any other path first sends "host=<Host headers> early=<n>\n" (n: bytes
// of early data in the X-Early header), then those bytes, then echoes
// every message.
constexpr const char* kServer = R"(
import asyncio, base64, sys
from http import HTTPStatus
import websockets

async def process_request(path, headers):
    if path == "/reject":
        return HTTPStatus.FORBIDDEN, [], b"no\n"
    return None

async def handler(ws, path=None):
    if ws.path == "/text":
        await ws.send("a text message")
        await ws.wait_closed()
        return
    early = ws.request_headers.get("X-Early") or ""
    data = base64.urlsafe_b64decode(early + "=" * (-len(early) % 4)) if early else b""
    hosts = ",".join(ws.request_headers.get_all("Host"))
    await ws.send(f"host={hosts} early={len(data)}\n".encode())
    if data:
        await ws.send(data)
    async for message in ws:
        await ws.send(message)

async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]),
                                process_request=process_request, max_size=None):
        await asyncio.Future()

asyncio.run(main())
)";

// Holds one server process, its port and the io_context that the connections of a test run on.
class WsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string python = "/usr/bin/python3";
    // Without the Python module the tests are skipped, not failed.
    if (t::run_program({python, "-c", "import websockets"}).status != 0)
      GTEST_SKIP() << "python3-websockets is not installed";
    dir_.write("server.py", kServer);
    port_ = t::free_port();
    server_ = t::ChildProcess({python, (dir_.path() / "server.py").string(), std::to_string(port_)});
    // The process needs time to start listening; dialing before that would be refused.
    ASSERT_TRUE(t::wait_for_tcp(port_));
  }

  // The header name is set even without early data, where it has no effect: ws_request adds it
  // only when max_early_data is above 0.
  WsOptions options(std::string path, int max_early_data = 0) {
    WsOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.path = std::move(path);
    o.max_early_data = max_early_data;
    o.early_data_header_name = "X-Early";
    return o;
  }

  // Passes the options as a Transport through proxy_stream instead of calling ws_proxy_stream, so
  // the choice of layer is tested as well.
  Result<ProxyStreamPtr> connect(const WsOptions& o) {
    auto dialed = runtime::sync_wait(
        ioc_, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port_, std::nullopt));
    if (!dialed.ok()) return std::move(dialed).error();
    Transport slot = o;
    return runtime::sync_wait(ioc_, proxy_stream(slot, std::move(dialed).value()));
  }

  // Reads through a small buffer, so long messages take several reads.
  std::string read_line(ProxyStream& s) {
    std::string line;
    char c = 0;
    while (c != '\n') {
      auto r = runtime::sync_wait(ioc_, s.read_some(asio::buffer(&c, 1)));
      // The error text becomes part of the result, so a failed comparison shows why the line
      // ended.
      if (!r.ok()) return line + "<" + r.ec.message() + ">";
      line.push_back(c);
    }
    return line;
  }

  std::string read_n(ProxyStream& s, std::size_t n) {
    std::string out;
    char buf[7];
    while (out.size() < n) {
      // Never asks for more than is still missing, so bytes beyond n stay in the stream for the
      // next read. A failed read ends the loop and gives a short string, which the caller's
      // comparison catches.
      auto r = runtime::sync_wait(ioc_, s.read_some(asio::buffer(buf, std::min(sizeof buf, n - out.size()))));
      if (!r.ok()) break;
      out.append(buf, r.n);
    }
    return out;
  }

  // Makes a single write_some call and returns its count, because the early-data tests check
  // partial writes.
  std::size_t write(ProxyStream& s, std::string_view bytes) {
    auto r = runtime::sync_wait(ioc_, s.write_some(asio::buffer(bytes)));
    EXPECT_TRUE(r.ok()) << r.ec.message();
    return r.n;
  }

  boost::asio::io_context ioc_;
  t::TempDir dir_;
  std::uint16_t port_ = 0;
  t::ChildProcess server_;
};

TEST_F(WsLayerTest, WithoutEarlyDataTheHandshakeRunsInTheConnect) {
  auto s = connect(options("/plain"));
  ASSERT_TRUE(s.ok()) << s.error().display();
  // The server joins all Host headers with commas, so a duplicate would show up in this line.
  EXPECT_EQ(read_line(**s), "host=127.0.0.1:" + std::to_string(port_) + " early=0\n");
  const std::string message(5000, 'm');
  EXPECT_EQ(write(**s, message), message.size());
  EXPECT_EQ(read_n(**s, message.size()), message);

  // A Host header from the options must replace the host:port form, not stand beside it.
  auto o = options("/plain");
  o.headers = {{"HOST", "cdn.test"}};
  auto hosted = connect(o);
  ASSERT_TRUE(hosted.ok());
  EXPECT_EQ(read_line(**hosted), "host=cdn.test early=0\n");

  // The server answers 403, and without early data that already fails the connect.
  auto refused = connect(options("/reject"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid response");
}

TEST_F(WsLayerTest, EarlyDataRidesInTheUpgradeRequest) {
  std::string payload(100, '\0');
  // The values wrap around at 256 (i = 37 gives 259, stored as 3), so the payload has zero bytes
  // and bytes above 0x7f, which the Base64 header has to carry unchanged.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);

  // Everything fits: the first write reports all of it.
  auto all = connect(options("/early", 2048));
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(write(**all, payload), 100u);
  EXPECT_EQ(read_line(**all), "host=127.0.0.1:" + std::to_string(port_) + " early=100\n");
  EXPECT_EQ(read_n(**all, 100), payload);

  // Only ten bytes fit: the rest goes in the next write, as a message.
  auto some = connect(options("/early", 10));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(write(**some, payload), 10u);
  EXPECT_EQ(write(**some, std::string_view(payload).substr(10)), 90u);
  EXPECT_EQ(read_line(**some), "host=127.0.0.1:" + std::to_string(port_) + " early=10\n");
  // The 100 bytes come back in two messages, the ten early ones and the echo of the other 90, and
  // read_n joins them in order.
  EXPECT_EQ(read_n(**some, 100), payload);

  // A refused upgrade fails the first write, and the reads after it.
  auto refused = connect(options("/reject", 10));
  // The connect succeeds even on /reject, since no request has been sent yet.
  ASSERT_TRUE(refused.ok());
  auto w = runtime::sync_wait(ioc_, (*refused)->write_some(asio::buffer(payload)));
  EXPECT_FALSE(w.ok());
  char c;
  // The failed handshake is remembered, so this read returns an error instead of waiting for a
  // connection.
  EXPECT_FALSE(runtime::sync_wait(ioc_, (*refused)->read_some(asio::buffer(&c, 1))).ok());
}

TEST_F(WsLayerTest, ATextMessageFailsTheRead) {
  auto s = connect(options("/text"));
  ASSERT_TRUE(s.ok()) << s.error().display();
  char buf[64];
  auto r = runtime::sync_wait(ioc_, (*s)->read_some(asio::buffer(buf)));
  EXPECT_FALSE(r.ok());
  // A text message must not look like the normal end of the stream.
  EXPECT_NE(r.ec, asio::error::eof);
}

}  // namespace
}  // namespace skarn::proxy::transport
