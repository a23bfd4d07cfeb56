#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

// UDP carried inside one AnyTLS stream, by the UDP-over-TCP convention in
// its version 2 "connect" form: the stream is opened towards the marker
// domain (port 0, never resolved or dialled), its first bytes are 0x01 and
// the real destination in the SOCKS wire form, and from then on each UDP
// payload travels as a 16-bit big-endian length and the payload. Records
// carry no address: every packet of a stream goes to, and comes from, the
// one destination. A record of length 0 carries no packet.
namespace skarn::proxy::anytls {

inline constexpr std::string_view kUotMarkerHost = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::uint8_t kUotConnect = 1;
inline constexpr std::size_t kMaxUotPayload = 65535;

// The marker destination the client opens its stream towards.
session::SocksAddr uot_marker();
// Whether a stream's destination is the marker: the domain form with the
// marker's name, whatever the port.
bool is_uot_marker(const session::SocksAddr& destination);

// 0x01 and the destination: the first bytes of the stream's data.
std::vector<std::uint8_t> uot_request_header(const session::SocksAddr& destination);

// Reads the packet records of one stream.
class UotRecordReader {
 public:
  // The next payload. An end of stream between records or inside one ends
  // the packets (eof); other errors are the stream's.
  asio::awaitable<IoResult> read(ProxyStream& stream, std::vector<std::uint8_t>& payload);
};

// One record (length and payload) into `out`; a payload of 65,536 bytes or
// more fails with invalid input "udp payload too large for anytls uot:
// <n> > 65535" and appends nothing.
Result<void> append_uot_record(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// The outbound's datagram over its AnyTLS stream; every packet received
// comes from `destination`, whatever address a send names.
ProxyDatagramPtr make_uot_datagram(ProxyStreamPtr stream, session::SocksAddr destination);

// The inbound's datagram over the client's AnyTLS stream: packets from the
// client come from `peer` and go to `destination`.
inbound::InboundDatagramPtr make_uot_inbound_datagram(ProxyStreamPtr stream, session::SocksAddr destination,
                                                      session::SocketAddr peer);

}  // namespace skarn::proxy::anytls
