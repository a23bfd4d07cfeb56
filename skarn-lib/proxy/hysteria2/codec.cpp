/*
 * Encodes and decodes the hysteria2 TCP request, TCP response and UDP message, and splits and
 * rejoins UDP payloads that exceed one datagram. Lengths are written as varints whose first two
 * bits give their own size, and addresses travel as host:port text. The TCP decoders are meant for
 * a growing buffer: an empty optional asks for more bytes, an error is final, and a result carries
 * the number of bytes used. The UDP decoder gets a whole datagram, so a short one is an error. On
 * the receiving side, decoded UDP messages go to the Defragger, which keeps state between calls.
 */
#include "skarn-lib/proxy/hysteria2/codec.h"

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "skarn-lib/common/encoding/percent.h"
#include "skarn-lib/common/log.h"

namespace skarn::proxy::hysteria2 {

namespace {

constexpr std::string_view kHysteriaPaddingAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Used for address text that cannot be parsed; hysteria_invalid_data below is for messages whose
// framing or content is wrong, so the two carry different error codes.
SkarnError hysteria_invalid_input(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

SkarnError hysteria_invalid_data(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::bad_message), std::move(text));
}

// One generator per thread, seeded on first use, so callers need no lock.
std::mt19937& hysteria_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// Two bits of the first byte hold the size, which leaves 6, 14, 30 or 62 bits for the value.
// Values of 2^62 and up have no encoding and abort the process, so callers must stay below that.
std::size_t varint_length(uint64_t value) {
  if (value < (uint64_t(1) << 6)) return 1;
  if (value < (uint64_t(1) << 14)) return 2;
  if (value < (uint64_t(1) << 30)) return 4;
  if (value < (uint64_t(1) << 62)) return 8;
  log::error("skarn::proxy::hysteria2", "internal error: entered unreachable code: malformed VarInt");
  std::abort();
}

// Writes the value big-endian in the shortest form and puts the size into the top two bits, which
// varint_length has left free. For 300 (0x012C) n is 2 and the bytes are 41 2C.
void write_varint(std::vector<uint8_t>& out, uint64_t value) {
  std::size_t n = varint_length(value);
  uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t byte = uint8_t(value >> (8 * (n - 1 - i)));
    if (i == 0) byte |= prefix;
    out.push_back(byte);
  }
}

// Reads 41 2C back as 300: 0x41 >> 6 is 1, so n is 2, and (1 << 8) | 0x2C is 300. Longer forms
// than needed are accepted, 40 05 being 5 with length 2, so callers must advance by the returned
// length and not by varint_length(value).
std::optional<Varint> read_varint(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::size_t n = std::size_t(1) << (bytes[0] >> 6);
  if (bytes.size() < n) return std::nullopt;
  uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | bytes[i];
  return Varint{value, n};
}

std::string random_padding() {
  auto& rng = hysteria_rng();
  std::uniform_int_distribution<std::size_t> length(64, 512);
  std::size_t n = length(rng);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Drawing again keeps the 62 characters equally likely; a modulo would favour the first ones.
    uint32_t index = uint32_t(rng()) >> 26;  // top 6 bits; 62 and 63 are drawn again
    if (index < kHysteriaPaddingAlphabet.size()) out.push_back(kHysteriaPaddingAlphabet[index]);
  }
  return out;
}

std::string address_text(const session::SocksAddr& address) { return address.to_string(); }

Result<session::SocksAddr> parse_address_text(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!encoding::is_valid_utf8(text)) return hysteria_invalid_input("Invalid UTF-8 in address");
  // The last colon separates the port, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return hysteria_invalid_input("Address must be in host:port format");
  auto port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports 70000 as out of range for uint16_t, and for "80x" it stops early, which the
  // end comparison catches.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return hysteria_invalid_input("Invalid port number");
  // IP literals are tried first; whatever is not one becomes a domain, with the text before the
  // last colon as its name.
  if (auto ip = session::SocketAddr::parse(text)) return session::SocksAddr(*ip);
  auto domain = session::SocksAddr::domain(std::string(text.substr(0, colon)), port);
  if (!domain) return hysteria_invalid_input(domain.error().display());
  return std::move(domain).value();
}

// Layout: request ID, address length, address, padding length, padding. For "a:1" without padding
// the bytes after the ID are 03, the three characters and 00.
std::vector<uint8_t> encode_tcp_request(const session::SocksAddr& destination,
                                        std::string_view padding) {
  std::string address = address_text(destination);
  std::vector<uint8_t> out;
  out.reserve(varint_length(kTcpRequestId) + varint_length(address.size()) + address.size() +
              varint_length(padding.size()) + padding.size());
  write_varint(out, kTcpRequestId);
  write_varint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  write_varint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

Result<std::optional<TcpRequest>> decode_tcp_request(std::span<const uint8_t> bytes) {
  std::size_t pos = 0;
  auto id = read_varint(bytes);
  if (!id) return std::optional<TcpRequest>();
  if (id->value != kTcpRequestId)
    return hysteria_invalid_data(fmt::format("unexpected hysteria2 TCP request ID: {}", id->value));
  pos += id->length;
  auto address_length = read_varint(bytes.subspan(pos));
  if (!address_length) return std::optional<TcpRequest>();
  // The limit is checked before the wait for the address itself, so an oversized length fails at
  // once instead of making the caller buffer more.
  if (address_length->value > kMaxAddressLength)
    return hysteria_invalid_data("hysteria2 TCP request: address length too large");
  pos += address_length->length;
  // pos never passes the end, so the subtraction cannot wrap, while adding a length of up to 62
  // bits to pos could overflow on a 32-bit size_t.
  if (bytes.size() - pos < address_length->value) return std::optional<TcpRequest>();
  auto address = bytes.subspan(pos, std::size_t(address_length->value));
  pos += std::size_t(address_length->value);
  auto padding_length = read_varint(bytes.subspan(pos));
  if (!padding_length) return std::optional<TcpRequest>();
  if (padding_length->value > kMaxPaddingLength)
    return hysteria_invalid_data("hysteria2 TCP request: padding length too large");
  pos += padding_length->length;
  if (bytes.size() - pos < padding_length->value) return std::optional<TcpRequest>();
  pos += std::size_t(padding_length->value);
  // The address is parsed only when the padding is complete, so a malformed one is reported no
  // earlier than that.
  SKARN_TRY(auto destination, parse_address_text(address));
  // pos now counts the ID, the address, the padding and their lengths; bytes from there on are not
  // part of the request.
  return std::optional<TcpRequest>(TcpRequest{std::move(destination), pos});
}

std::vector<uint8_t> encode_tcp_response(uint8_t status, std::string_view message,
                                         std::string_view padding) {
  std::vector<uint8_t> out;
  out.reserve(1 + varint_length(message.size()) + message.size() + varint_length(padding.size()) +
              padding.size());
  out.push_back(status);
  write_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  write_varint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

// The status is one plain byte, not a varint, and is returned without being judged here. As in the
// request decoder, an empty optional means that bytes are still missing.
Result<std::optional<TcpResponse>> decode_tcp_response(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::optional<TcpResponse>();
  std::size_t pos = 1;
  auto message_length = read_varint(bytes.subspan(pos));
  if (!message_length) return std::optional<TcpResponse>();
  pos += message_length->length;
  if (bytes.size() - pos < message_length->value) return std::optional<TcpResponse>();
  std::string message(reinterpret_cast<const char*>(bytes.data() + pos),
                      std::size_t(message_length->value));
  pos += std::size_t(message_length->value);
  // Checked before the padding is read, so a bad message fails even while padding is outstanding.
  if (!encoding::is_valid_utf8(message))
    return hysteria_invalid_data("hysteria2 TCP response: message is not UTF-8");
  auto padding_length = read_varint(bytes.subspan(pos));
  if (!padding_length) return std::optional<TcpResponse>();
  pos += padding_length->length;
  if (bytes.size() - pos < padding_length->value) return std::optional<TcpResponse>();
  pos += std::size_t(padding_length->value);
  return std::optional<TcpResponse>(TcpResponse{bytes[0], std::move(message), pos});
}

// The fixed fields are big-endian and take 4 + 2 + 1 + 1 = 8 bytes. The payload has no length of
// its own; it runs to the end of the datagram.
std::vector<uint8_t> encode_udp_message(uint32_t session_id, uint16_t packet_id,
                                        uint8_t fragment_id, uint8_t fragment_count,
                                        std::string_view address, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kUdpHeaderFixed + varint_length(address.size()) + address.size() + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(session_id >> shift));
  out.push_back(uint8_t(packet_id >> 8));
  out.push_back(uint8_t(packet_id));
  out.push_back(fragment_id);
  out.push_back(fragment_count);
  write_varint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<UdpMessage> decode_udp_message(std::span<const uint8_t> datagram) {
  if (datagram.size() < kUdpHeaderFixed) return hysteria_invalid_data("packet too short");
  UdpMessage m;
  m.session_id = uint32_t(datagram[0]) << 24 | uint32_t(datagram[1]) << 16 |
                 uint32_t(datagram[2]) << 8 | datagram[3];
  m.packet_id = uint16_t(datagram[4] << 8 | datagram[5]);
  m.fragment_id = datagram[6];
  m.fragment_count = datagram[7];
  auto rest = datagram.subspan(kUdpHeaderFixed);
  auto address_length = read_varint(rest);
  if (!address_length) return hysteria_invalid_data("");
  rest = rest.subspan(address_length->length);
  if (rest.size() < address_length->value)
    return hysteria_invalid_data("hysteria2 udp packet: address length out of bounds");
  SKARN_TRY(m.address, parse_address_text(rest.first(std::size_t(address_length->value))));
  rest = rest.subspan(std::size_t(address_length->value));
  // Whatever follows the address is payload, and it may be empty.
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

// Each piece repeats the full header and address, so only the rest of max_datagram carries
// payload. With room for 100 bytes, a payload of 250 gives (250 + 99) / 100 = 3 pieces of 100, 100
// and 50. An empty payload gives no datagrams.
std::vector<std::vector<uint8_t>> fragment_udp(uint32_t session_id, uint16_t packet_id,
                                               std::string_view address,
                                               std::span<const uint8_t> payload,
                                               std::size_t max_datagram) {
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty()) return out;
  std::size_t header = kUdpHeaderFixed + varint_length(address.size()) + address.size();
  // The fallback of 1 keeps the subtraction from wrapping and the division below from dividing by
  // zero.
  std::size_t chunk = max_datagram > header ? max_datagram - header : 1;
  std::size_t count = (payload.size() + chunk - 1) / chunk;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto piece = payload.subspan(i * chunk, std::min(chunk, payload.size() - i * chunk));
    out.push_back(encode_udp_message(session_id, packet_id, uint8_t(i), uint8_t(count), address, piece));
  }
  return out;
}

// Collects the fragments of one packet at a time, in any order, and returns the joined message
// when the last gap closes. A fragment with another packet ID or count drops an unfinished set and
// starts a new one.
std::optional<UdpMessage> Defragger::feed(UdpMessage message) {
  // An unfragmented message passes straight through and leaves a set in progress untouched.
  if (message.fragment_count == 1) return message;
  // Also rejects a count of 0, since any ID is then at least the count.
  if (message.fragment_id >= message.fragment_count) {
    log::warn("skarn::proxy::hysteria2", "invalid frag, id, count: {},{}", message.fragment_id,
              message.fragment_count);
    return std::nullopt;
  }
  std::size_t f = message.fragment_id;
  // The number of slots doubles as the expected count. After a finished packet it is 0, which no
  // count matches here, so packet_id_ needs no reset.
  if (message.packet_id == packet_id_ && message.fragment_count == slots_.size()) {
    // A duplicate must not raise received_, or the set would look complete with a slot still
    // empty.
    if (slots_[f]) return std::nullopt;
    slots_[f] = std::move(message);
    // For three fragments arriving as 2, 0, 1, the first sets received_ to 1 below, the second
    // makes it 2 and returns here, and the third makes it 3 and goes on to join.
    if (++received_ < slots_.size()) return std::nullopt;
    // The session ID, address and other fields come from fragment 0; the later slots add only
    // their payloads, in ID order.
    UdpMessage whole = std::move(*slots_[0]);
    for (std::size_t i = 1; i < slots_.size(); ++i)
      whole.payload.insert(whole.payload.end(), slots_[i]->payload.begin(), slots_[i]->payload.end());
    slots_.clear();
    received_ = 0;
    return whole;
  }
  packet_id_ = message.packet_id;
  slots_.assign(message.fragment_count, std::nullopt);
  slots_[f] = std::move(message);
  received_ = 1;
  return std::nullopt;
}

}  // namespace skarn::proxy::hysteria2
