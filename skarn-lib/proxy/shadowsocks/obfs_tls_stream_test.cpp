/*
 * Checks the TLS disguise byte by byte: the lengths and payload position in a ClientHello, the
 * split of a large write into records, and the unwrapping of a hand-built server stream, whole and
 * cut short.
 */
#include "skarn-lib/proxy/shadowsocks/obfs_tls_stream.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/shadowsocks/testing/read_to_end.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace skarn::proxy::shadowsocks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using socks::testing::MemoryStream;

std::size_t be16(const Bytes& b, std::size_t at) { return (std::size_t(b[at]) << 8) | b[at + 1]; }

TEST(ObfsTlsStream, ClientHelloCarriesTheFirstPayloadThenRecords) {
  const Bytes payload(100, 'p');
  const auto hello = ObfsTlsStream::client_hello("example", payload);
  // With a 100-byte payload and a 7-byte host, the record body is 100 + 7 + 212 = 319 and the
  // extensions are 100 + 7 + 79 = 186.
  EXPECT_EQ(hello.size(), 5u + 319u);
  EXPECT_EQ(be16(hello, 3), 319u);
  // Extensions length sits after the 43-byte fixed part, the cipher suites
  // and the compression methods.
  const std::size_t ext = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 56 + 2;
  EXPECT_EQ(be16(hello, ext), 186u);
  EXPECT_EQ(be16(hello, ext + 2), 0x23u);
  EXPECT_EQ(be16(hello, ext + 4), 100u);
  EXPECT_EQ(Bytes(hello.begin() + ext + 6, hello.begin() + ext + 106), payload);

  boost::asio::io_context ioc;
  auto inner = std::make_unique<MemoryStream>(Bytes{});
  auto* raw = inner.get();
  ObfsTlsStream s(std::move(inner), "example");
  const Bytes big(20000, 'b');
  EXPECT_EQ(runtime::sync_wait(ioc, s.write_some(asio::buffer(big))).n, 16384u);
  // The payload is cut at 16384, and the 7-byte host and 217 fixed bytes come on top.
  EXPECT_EQ(raw->written.size(), 16384u + 7u + 217u);
  raw->written.clear();
  EXPECT_EQ(runtime::sync_wait(ioc, s.write_some(asio::buffer(big.data(), 3616))).n, 3616u);
  // The remaining 20000 - 16384 = 3616 bytes give the length 0x0e20.
  EXPECT_EQ(Bytes(raw->written.begin(), raw->written.begin() + 5), (Bytes{0x17, 0x03, 0x03, 0x0e, 0x20}));
}

TEST(ObfsTlsStream, ReadsSkipTheServerHandshakeAndRecordHeaders) {
  // The first record shows just its length after the 105 skipped bytes; the second has its full
  // 5-byte header.
  Bytes wire(105, 0xee);
  wire.insert(wire.end(), {0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
  wire.insert(wire.end(), {0x17, 0x03, 0x03, 0x00, 0x03, 'a', 'b', 'c'});
  struct Case {
    std::size_t cut;  // bytes dropped from the end
    std::string data;
    bool clean;
  };
  // Dropping 1 byte ends the stream inside the second payload; dropping 4 leaves 4 of the 5 header
  // bytes.
  for (const Case& c : {Case{0, "helloabc", true}, Case{1, "helloab", false}, Case{4, "hello", false}}) {
    ObfsTlsStream s(std::make_unique<MemoryStream>(Bytes(wire.begin(), wire.end() - static_cast<std::ptrdiff_t>(c.cut))),
                    "example");
    // Reads of 2 bytes make each payload span several calls.
    const auto back = testing::read_to_end(s, 2);
    EXPECT_EQ(back.data, c.data);
    EXPECT_EQ(back.ec == asio::error::eof, c.clean) << c.cut;
  }
}

}  // namespace
}  // namespace skarn::proxy::shadowsocks
