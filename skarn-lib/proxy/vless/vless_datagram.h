#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/session/socks_addr.h"

// The UDP packets of one VLESS connection: plain (a 2-byte length and the
// payload, to the session's one destination) or XUDP frames of a single
// multiplexed session, each naming its own address.
namespace skarn::proxy::vless {

inline constexpr std::size_t kMaxVlessUdpPayload = 8192;

// Appends one packet: plain, or an XUDP frame (status new when `first`,
// else keep; network UDP; the address; the zero global id on the new frame;
// the data).
void encode_vless_udp(std::span<const std::uint8_t> payload, const session::SocksAddr& to, bool xudp, bool first,
                      std::vector<std::uint8_t>& out);

// What the front of the received bytes holds.
struct DecodedUdp {
  std::size_t consumed = 0;  // 0: more bytes are needed
  std::optional<session::SocksAddr> source;  // the frame's address; none: the session's destination
  std::span<const std::uint8_t> payload;     // empty: nothing to yield
  bool end = false;                          // an XUDP end frame
};
// Decodes at most one packet or frame. Errors are the protocol's texts
// ("VLESS UDP packet too large: ", "invalid XUDP metadata length: " ...).
struct UdpDecodeResult {
  ErrorCode ec;
  DecodedUdp decoded;
};
UdpDecodeResult decode_vless_udp(std::span<const std::uint8_t> in, bool xudp);

class VlessDatagram final : public ProxyDatagram {
 public:
  VlessDatagram(ProxyStreamPtr stream, session::SocksAddr destination, bool xudp);

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override;
  // Empty payloads are accepted and dropped; above 8,192 bytes fails with
  // "packet too large: <n> > 8192".
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> close() override;
  void cancel() override;

 private:
  ProxyStreamPtr stream_;
  session::SocksAddr destination_;
  bool xudp_;
  bool started_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> in_;
  std::size_t in_start_ = 0, in_end_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace skarn::proxy::vless
