// The UDP association framing: control headers, datagram frames and the
// context-id counter.
#include "skarn-lib/proxy/shadowquic/shadowquic_codec.h"

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace skarn::proxy::shadowquic {
namespace {

TEST(ShadowQuicCodecTest, ControlHeadersAndDatagramsMatchTheWorkedExample) {
  // dst 8.8.8.8:53 as client context 0, then the query as a datagram.
  std::vector<uint8_t> header;
  append_control_header(session::SocketAddr(boost::asio::ip::make_address("8.8.8.8"), 53), 0, header);
  EXPECT_EQ(header, (std::vector<uint8_t>{0x01, 8, 8, 8, 8, 0x00, 0x35, 0x00, 0x00}));
  append_control_header(*session::SocksAddr::domain("example.com", 443), 0x1234, header);
  const std::vector<uint8_t> domain{0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb, 0x12, 0x34};
  EXPECT_TRUE(std::equal(domain.begin(), domain.end(), header.begin() + 9));
  const std::vector<uint8_t> query{0xab, 0xcd};
  const auto frame = datagram_frame(0x0102, query);
  EXPECT_EQ(frame, (std::vector<uint8_t>{0x01, 0x02, 0xab, 0xcd}));
  auto parsed = parse_datagram_frame(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, 0x0102);
  EXPECT_EQ(std::vector<uint8_t>(parsed->second.begin(), parsed->second.end()), query);
  EXPECT_FALSE(parse_datagram_frame(std::vector<uint8_t>{0x01}).has_value());
  EXPECT_TRUE(parse_datagram_frame(std::vector<uint8_t>{0x01, 0x02})->second.empty());
}

TEST(ShadowQuicCodecTest, ContextIdsCountUpSkipTheUsedWrapAndRunOut) {
  ContextIds ids;
  EXPECT_EQ(ids.take(), std::optional<uint16_t>(0));
  EXPECT_EQ(ids.take(), std::optional<uint16_t>(1));
  ids.release(0);
  // The counter goes on; a released id comes back only after the wrap.
  EXPECT_EQ(ids.take(), std::optional<uint16_t>(2));
  for (int i = 3; i <= 0xffff; ++i) ASSERT_EQ(ids.take(), std::optional<uint16_t>(uint16_t(i)));
  EXPECT_EQ(ids.take(), std::optional<uint16_t>(0));  // wrapped, 1 and 2 still used
  EXPECT_EQ(ids.take(), std::nullopt);                // all 65536 in use
  ids.release(40000);
  EXPECT_EQ(ids.take(), std::optional<uint16_t>(40000));
}

}  // namespace
}  // namespace skarn::proxy::shadowquic
