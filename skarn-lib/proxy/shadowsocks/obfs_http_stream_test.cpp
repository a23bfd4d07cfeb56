/*
 * Tests the HTTP disguise over an in-memory stream: what writes put on the wire, and what reads
 * return once the response head is gone. Written bytes are inspected through a raw pointer to the
 * inner stream, while each read case is drained to its end and judged by its data and final error.
 */
#include "skarn-lib/proxy/shadowsocks/obfs_http_stream.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/shadowsocks/testing/read_to_end.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace skarn::proxy::shadowsocks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using socks::testing::MemoryStream;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ObfsHttpStream, FirstWriteGoesBehindAnUpgradeRequest) {
  boost::asio::io_context ioc;
  auto inner = std::make_unique<MemoryStream>(Bytes{});
  auto* raw = inner.get();
  ObfsHttpStream s(std::move(inner), "www.example.org", 8080);
  // An empty write sends nothing and must not use up the request head, which the next write still
  // needs.
  EXPECT_EQ(runtime::sync_wait(ioc, s.write_some(asio::const_buffer())).n, 0u);
  EXPECT_TRUE(raw->written.empty());
  const std::string payload = "first";
  EXPECT_EQ(runtime::sync_wait(ioc, s.write_some(asio::buffer(payload))).n, 5u);
  const std::string later = "later";
  runtime::sync_wait(ioc, s.write_some(asio::buffer(later)));
  const std::string sent(raw->written.begin(), raw->written.end());
  // Content-Length counts the first payload alone (5 bytes), and the second write follows with no
  // head of its own.
  const std::regex form(
      "GET / HTTP/1\\.1\r\nHost: www\\.example\\.org:8080\r\nUser-Agent: curl/7\\.([0-9]+)\\.[01]\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
      "Content-Length: 5\r\n\r\nfirstlater");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sent, m, form)) << sent;
  EXPECT_LE(std::stoi(m[1]), 53);
  // Port 80 is left out of the Host line, unlike 8080 above.
  EXPECT_NE(ObfsHttpStream::request_head("h", 80, 1).find("Host: h\r\n"), std::string::npos);
}

TEST(ObfsHttpStream, FirstReadDropsTheResponseHead) {
  struct Case {
    std::string wire;
    std::size_t read_size;
    std::string data;
    bool ok;
  };
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nServer: x\r\n\r\n";
  // A head longer than one 4096-byte read, ending across the boundary.
  const std::string long_head = "HTTP/1.1 101 OK\r\nX: " + std::string(4096 - 21 - 2, 'a') + "\r\n\r\n";
  // The long head is 20 + 4073 + 4 = 4097 bytes, so its last newline falls just past the first
  // 4096. The failing cases end before a blank line, or run to 70000 bytes without one, beyond the
  // 65536 limit.
  const std::vector<Case> cases = {
      {head + "payload", 100, "payload", true},
      {head + "payload", 3, "payload", true},
      {long_head + "tail", 100, "tail", true},
      {"HTTP/1.1 101\r\n", 100, "", false},
      {std::string(70000, 'x'), 100, "", false},
  };
  for (const auto& c : cases) {
    ObfsHttpStream s(std::make_unique<MemoryStream>(bytes(c.wire)), "h", 80);
    const auto back = testing::read_to_end(s, c.read_size);
    EXPECT_EQ(back.data, c.data);
    EXPECT_EQ(back.ec == asio::error::eof, c.ok);
  }
}

}  // namespace
}  // namespace skarn::proxy::shadowsocks
