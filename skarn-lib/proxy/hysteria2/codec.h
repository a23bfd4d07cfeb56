#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/socks_addr.h"

// The Hysteria2 wire forms carried inside one QUIC connection: the TCP
// request and response at the start of each bidirectional stream, and the
// UDP messages of QUIC datagrams with their fragmentation.
namespace skarn::proxy::hysteria2 {

inline constexpr uint64_t kTcpRequestId = 0x401;
inline constexpr std::size_t kMaxAddressLength = 512;
inline constexpr std::size_t kMaxPaddingLength = 65536;
inline constexpr std::size_t kUdpHeaderFixed = 8;

// QUIC variable-length integers (shortest form).
std::size_t varint_length(uint64_t value);
void write_varint(std::vector<uint8_t>& out, uint64_t value);
struct Varint {
  uint64_t value = 0;
  std::size_t length = 0;
};
// None when `bytes` ends inside the integer.
std::optional<Varint> read_varint(std::span<const uint8_t> bytes);

// 64 to 512 random alphanumeric characters.
std::string random_padding();

// host:port, an IPv6 host in brackets.
std::string address_text(const session::SocksAddr& address);
// Errors (invalid input): "Invalid UTF-8 in address", "Address must be in
// host:port format", "Invalid port number".
Result<session::SocksAddr> parse_address_text(std::span<const uint8_t> text);

std::vector<uint8_t> encode_tcp_request(const session::SocksAddr& destination,
                                        std::string_view padding);
struct TcpRequest {
  session::SocksAddr destination;
  std::size_t consumed = 0;  // the request's length; later bytes are the client's data
};
// None while the request is incomplete (nothing is consumed).
Result<std::optional<TcpRequest>> decode_tcp_request(std::span<const uint8_t> bytes);

std::vector<uint8_t> encode_tcp_response(uint8_t status, std::string_view message,
                                         std::string_view padding);
struct TcpResponse {
  uint8_t status = 0;
  std::string message;
  std::size_t consumed = 0;
};
// None while the response is incomplete: it may arrive in several pieces.
Result<std::optional<TcpResponse>> decode_tcp_response(std::span<const uint8_t> bytes);

struct UdpMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  session::SocksAddr address;
  std::vector<uint8_t> payload;
};

// One message, with the address given as its wire text.
std::vector<uint8_t> encode_udp_message(uint32_t session_id, uint16_t packet_id,
                                        uint8_t fragment_id, uint8_t fragment_count,
                                        std::string_view address, std::span<const uint8_t> payload);
// Errors: "packet too short", "hysteria2 udp packet: address length out of
// bounds", and those of the address text.
Result<UdpMessage> decode_udp_message(std::span<const uint8_t> datagram);

// The messages of one packet for datagrams of at most `max_datagram` bytes
// (none for an empty payload).
std::vector<std::vector<uint8_t>> fragment_udp(uint32_t session_id, uint16_t packet_id,
                                               std::string_view address,
                                               std::span<const uint8_t> payload,
                                               std::size_t max_datagram);

// Reassembly of one session's fragmented packets, one packet at a time.
class Defragger {
 public:
  // The whole packet once its last fragment arrived.
  std::optional<UdpMessage> feed(UdpMessage message);

 private:
  uint16_t packet_id_ = 0;
  uint16_t received_ = 0;
  std::vector<std::optional<UdpMessage>> slots_;
};

}  // namespace skarn::proxy::hysteria2
