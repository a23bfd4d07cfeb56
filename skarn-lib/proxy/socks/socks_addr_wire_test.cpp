#include "skarn-lib/proxy/socks/socks_addr_wire.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace skarn::proxy::socks {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;
using session::SocketAddr;
using session::SocksAddr;

Bytes encode(const SocksAddr& a) {
  Bytes out;
  write_socks_addr(a, out);
  return out;
}

Result<SocksAddr> read(Bytes in, std::size_t* consumed = nullptr) {
  boost::asio::io_context ioc;
  testing::MemoryStream s(std::move(in));
  auto r = runtime::sync_wait(ioc, read_socks_addr(s));
  if (consumed) *consumed = s.consumed();
  return r;
}

TEST(SocksAddrWire, KnownEncodings) {
  EXPECT_EQ(encode(*SocksAddr::domain("a", 80)), (Bytes{0x03, 0x01, 0x61, 0x00, 0x50}));
  EXPECT_EQ(encode(SocketAddr(ip::make_address("10.0.0.1"), 1080)),
            (Bytes{0x01, 0x0A, 0x00, 0x00, 0x01, 0x04, 0x38}));
  Bytes v6{0x04};
  v6.insert(v6.end(), 15, 0x00);
  v6.insert(v6.end(), {0x01, 0x00, 0x35});
  EXPECT_EQ(encode(SocketAddr(ip::make_address("::1"), 53)), v6);
  // An IPv4-mapped IPv6 address stays type 4; a domain spelling an IP stays type 3.
  EXPECT_EQ(encode(SocketAddr(ip::make_address("::ffff:1.2.3.4"), 1))[0], 0x04);
  EXPECT_EQ(encode(*SocksAddr::domain("1.2.3.4", 1))[0], 0x03);
}

TEST(SocksAddrWire, RoundTrips) {
  const std::vector<SocksAddr> cases = {
      *SocksAddr::domain(std::string(255, 'x'), 443),
      *SocksAddr::domain("", 7),
      SocketAddr(ip::make_address("10.0.0.1"), 1080),
      SocketAddr(ip::make_address("2001:db8::5"), 65535),
  };
  for (const auto& a : cases) {
    Bytes b = encode(a);
    EXPECT_EQ(b.size(), wire_size(a));
    auto back = read(b);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, a);
    auto parsed = parse_socks_addr(b);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->first, a);
    EXPECT_EQ(parsed->second, b.size());
  }
  EXPECT_EQ(encode(*SocksAddr::domain(std::string(255, 'x'), 443)).size(), 259u);
}

TEST(SocksAddrWire, StreamErrors) {
  for (std::uint8_t type : {0x02, 0x05}) {
    std::size_t consumed = 0;
    auto r = read({type, 1, 2, 3, 4, 5, 6}, &consumed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid address type");
    EXPECT_EQ(consumed, 1u);
  }
  auto bad_utf8 = read({0x03, 0x01, 0xFF, 0x00, 0x50});
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().display(), "invalid domain");
  auto short_domain = read({0x03, 0x05, 'a', 'b'});
  ASSERT_FALSE(short_domain.ok());
  EXPECT_EQ(short_domain.error().display(), "invalid domain length");
  auto no_port = read({0x01, 1, 2, 3, 4});
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error().io_code(), make_error_code(IoKind::UnexpectedEof));
}

}  // namespace
}  // namespace skarn::proxy::socks
