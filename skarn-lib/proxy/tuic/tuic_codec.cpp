/*
 * Turns TUIC commands into byte buffers and received bytes back into addresses and packets. The
 * encoders append their fields in wire order; Connect and Packet share write_tuic_address, and
 * tuic_read_address reads the same layouts back. Decoding goes through a TuicCursor that checks
 * each read against the bytes left, and SKARN_TRY passes its error up, so a short input ends as an
 * error instead of a read past the end. No state is kept between calls.
 */
#include "skarn-lib/proxy/tuic/tuic_codec.h"

#include <cstring>
#include <string_view>

#include "skarn-lib/common/encoding/percent.h"

namespace skarn::proxy::tuic {

namespace {

SkarnError tuic_codec_error(std::string_view text) {
  return SkarnError::io(std::make_error_code(std::errc::bad_message), std::string(text));
}

// High byte first: 0x1234 is appended as 0x12, 0x34.
void tuic_put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Reads a received command without ever stepping past its end.
class TuicCursor {
 public:
  explicit TuicCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Result<uint8_t> u8() {
    SKARN_TRY(auto b, take(1));
    return b[0];
  }
  // The bytes 0x01, 0xbb give 0x01bb, which is 443.
  Result<uint16_t> u16() {
    SKARN_TRY(auto b, take(2));
    return uint16_t((uint16_t(b[0]) << 8) | b[1]);
  }
  // Returns a view of the next n bytes and moves past them. On failure the position stays where it
  // was.
  Result<std::span<const uint8_t>> take(std::size_t n) {
    // Catches a sum that wraps around std::size_t.
    if (pos_ + n < pos_) return tuic_codec_error("TUIC field length overflow");
    // The subtraction cannot go below zero because pos_ only moves after this check. With 10
    // bytes, position 7 and n = 4, 3 < 4 is refused.
    if (bytes_.size() - pos_ < n) return tuic_codec_error("truncated TUIC command");
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  // Not owned: the caller's bytes have to outlive the cursor and the spans taken from it.
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Two levels of result: an error means malformed bytes, while an empty optional means a
// well-formed None. Whether None is allowed is left to the callers, as it depends on the command
// and the fragment.
Result<std::optional<session::SocksAddr>> tuic_read_address(TuicCursor& in) {
  using session::SocketAddr;
  SKARN_TRY(uint8_t type, in.u8());
  // The enum has a fixed underlying type, so casting an unknown byte such as 0x03 is well defined;
  // it matches no case and reaches the error after the switch.
  switch (TuicAddressType(type)) {
    case TuicAddressType::Domain: {
      SKARN_TRY(uint8_t n, in.u8());
      if (n == 0) return tuic_codec_error("TUIC domain must not be empty");
      SKARN_TRY(auto name, in.take(n));
      // Copied out of the input, so the address does not depend on the received buffer.
      std::string text(reinterpret_cast<const char*>(name.data()), name.size());
      if (!encoding::is_valid_utf8(text)) return tuic_codec_error("TUIC domain is not UTF-8");
      SKARN_TRY(uint16_t port, in.u16());
      SKARN_TRY(auto domain, session::SocksAddr::domain(std::move(text), port));
      return std::optional<session::SocksAddr>(std::move(domain));
    }
    case TuicAddressType::Ipv4: {
      SKARN_TRY(auto raw, in.take(4));
      SKARN_TRY(uint16_t port, in.u16());
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network order, so the bytes are copied without swapping.
      std::memcpy(b.data(), raw.data(), 4);
      return std::optional<session::SocksAddr>(SocketAddr(boost::asio::ip::address_v4(b), port));
    }
    case TuicAddressType::Ipv6: {
      SKARN_TRY(auto raw, in.take(16));
      SKARN_TRY(uint16_t port, in.u16());
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), raw.data(), 16);
      return std::optional<session::SocksAddr>(SocketAddr(boost::asio::ip::address_v6(b), port));
    }
    // None is the type byte alone; no port follows it.
    case TuicAddressType::None:
      return std::optional<session::SocksAddr>();
  }
  return tuic_codec_error("unknown TUIC address type");
}

}  // namespace

Result<void> write_tuic_address(std::vector<uint8_t>& out, const std::optional<session::SocksAddr>& address) {
  if (!address) {
    out.push_back(uint8_t(TuicAddressType::None));
    return ok();
  }
  if (const auto* domain = address->domain()) {
    // Checked before the length is cast to one byte, where 256 would become 0 and the reader would
    // lose its place.
    if (domain->name.empty() || domain->name.size() > 255)
      return tuic_codec_error("TUIC domain length is outside 1...255");
    out.push_back(uint8_t(TuicAddressType::Domain));
    out.push_back(uint8_t(domain->name.size()));
    out.insert(out.end(), domain->name.begin(), domain->name.end());
    tuic_put_u16(out, domain->port);
    return ok();
  }
  // An address that is not a domain holds an IP endpoint, so ip() is dereferenced without a check.
  const auto& ip = *address->ip();
  if (ip.ip.is_v6()) {
    out.push_back(uint8_t(TuicAddressType::Ipv6));
    auto b = ip.ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(uint8_t(TuicAddressType::Ipv4));
    auto b = ip.ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  tuic_put_u16(out, ip.port);
  return ok();
}

Result<std::vector<uint8_t>> encode_tuic_connect(const session::SocksAddr& destination) {
  std::vector<uint8_t> out{kTuicVersion, uint8_t(TuicCommandType::Connect)};
  SKARN_TRY_VOID(write_tuic_address(out, destination));
  return out;
}

Result<std::vector<uint8_t>> encode_tuic_packet(uint16_t association_id, uint16_t packet_id,
                                                uint8_t fragment_total, uint8_t fragment_id,
                                                const std::optional<session::SocksAddr>& address,
                                                std::span<const uint8_t> payload) {
  // This also refuses a total of 0, since no id is below it.
  if (fragment_id >= fragment_total) return tuic_codec_error("invalid TUIC fragment sequence");
  // The size field has 16 bits; 65536 would be written as 0.
  if (payload.size() > kTuicMaxFragmentPayload) return tuic_codec_error("TUIC fragment exceeds 65535 bytes");
  if (fragment_id > 0 && address) return tuic_codec_error("only the first TUIC fragment may contain an address");
  if (fragment_id == 0 && !address) return tuic_codec_error("first TUIC fragment requires an address");
  std::vector<uint8_t> out;
  // Only a size hint: the fields before the address take 10 bytes and an IPv4 address 7, but a
  // 255-byte domain takes 259 and may make the vector grow.
  out.reserve(payload.size() + kTuicPacketReserve);
  out.push_back(kTuicVersion);
  out.push_back(uint8_t(TuicCommandType::Packet));
  tuic_put_u16(out, association_id);
  tuic_put_u16(out, packet_id);
  out.push_back(fragment_total);
  out.push_back(fragment_id);
  tuic_put_u16(out, uint16_t(payload.size()));
  SKARN_TRY_VOID(write_tuic_address(out, address));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<TuicConnectHeader> decode_tuic_connect(std::span<const uint8_t> bytes) {
  TuicCursor in(bytes);
  // Both bytes are read before either is compared, so a single byte is reported as truncated
  // whatever its value.
  SKARN_TRY(uint8_t version, in.u8());
  SKARN_TRY(uint8_t type, in.u8());
  if (version != kTuicVersion || type != uint8_t(TuicCommandType::Connect))
    return tuic_codec_error("not a TUIC v5 Connect command");
  SKARN_TRY(auto address, tuic_read_address(in));
  if (!address) return tuic_codec_error("not a TUIC v5 Connect command");
  // Bytes after the header are not an error here, because the session's data follows on the same
  // stream; length tells where it starts, for example 2 + 1 + 4 + 2 = 9 for IPv4.
  return TuicConnectHeader{std::move(*address), in.position()};
}

std::vector<uint8_t> encode_tuic_authenticate(std::span<const uint8_t, 16> uuid,
                                              std::span<const uint8_t, kTuicTokenLength> token) {
  std::vector<uint8_t> out;
  out.reserve(kTuicAuthenticateLength);
  out.push_back(kTuicVersion);
  out.push_back(uint8_t(TuicCommandType::Authenticate));
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

std::vector<uint8_t> encode_tuic_dissociate(uint16_t association_id) {
  std::vector<uint8_t> out;
  out.reserve(kTuicDissociateLength);
  out.push_back(kTuicVersion);
  out.push_back(uint8_t(TuicCommandType::Dissociate));
  tuic_put_u16(out, association_id);
  return out;
}

std::span<const uint8_t> tuic_heartbeat() {
  // Static, so the returned span stays valid after the call.
  static constexpr uint8_t kTuicHeartbeat[2] = {kTuicVersion, uint8_t(TuicCommandType::Heartbeat)};
  return kTuicHeartbeat;
}

Result<TuicPacket> TuicPacket::decode(std::shared_ptr<const std::vector<uint8_t>> buffer) {
  TuicCursor in(*buffer);
  SKARN_TRY(uint8_t version, in.u8());
  // Compared before the type is read, so a lone 0x04 is refused as not a Packet, while a lone 0x05
  // counts as truncated.
  if (version != kTuicVersion) return tuic_codec_error("not a TUIC v5 Packet command");
  SKARN_TRY(uint8_t type, in.u8());
  if (type != uint8_t(TuicCommandType::Packet)) return tuic_codec_error("not a TUIC v5 Packet command");
  TuicPacket p;
  SKARN_TRY(p.association_id, in.u16());
  SKARN_TRY(p.packet_id, in.u16());
  SKARN_TRY(p.fragment_total, in.u8());
  SKARN_TRY(p.fragment_id, in.u8());
  if (p.fragment_id >= p.fragment_total) return tuic_codec_error("invalid TUIC fragment sequence");
  SKARN_TRY(p.size, in.u16());
  SKARN_TRY(p.address, tuic_read_address(in));
  if (p.fragment_id > 0 && p.address) return tuic_codec_error("non-first TUIC fragment must use address None");
  if (p.fragment_id == 0 && !p.address) return tuic_codec_error("first TUIC fragment requires an address");
  // Ten fixed bytes plus the address: 17 for IPv4, 11 for a later fragment with None.
  p.payload_offset = in.position();
  // The span is not needed; the call proves that size bytes are present, which payload() relies
  // on, and moves the cursor to the end of the payload.
  SKARN_TRY_VOID(in.take(p.size));
  if (in.remaining() > 0) return tuic_codec_error("trailing bytes after TUIC packet payload");
  // Moved only now because the cursor reads through *buffer. The vector itself stays where it is,
  // so payload_offset still fits.
  p.buffer = std::move(buffer);
  return p;
}

}  // namespace skarn::proxy::tuic
