/*
 * Builds and opens self-contained UDP packets: a clear salt, then the address and payload
 * encrypted together. Both directions derive the cipher state from the key and that salt, through
 * a session subkey for AEAD ciphers and directly for RC4, so nothing is kept from one packet to
 * the next.
 */
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowsocks {

void encode_udp_packet(const CipherSpec& spec, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                       const session::SocksAddr& addr, std::span<const std::uint8_t> payload,
                       std::vector<std::uint8_t>& out) {
  out.insert(out.end(), salt.begin(), salt.end());
  // An offset, not a pointer: `out` may already hold data, and the appends below can reallocate
  // it.
  const std::size_t body = out.size();
  socks::write_socks_addr(addr, out);
  out.insert(out.end(), payload.begin(), payload.end());
  const std::size_t plain = out.size() - body;
  if (spec.aead()) {
    // Room for the tag is added before the pointers are taken, as sealing works in place over the
    // plaintext.
    out.resize(out.size() + kTagSize);
    AeadCipher sealer(spec, session_subkey(key, salt));
    sealer.seal({out.data() + body, plain}, out.data() + body);
  } else {
    Rc4(key, salt).apply({out.data() + body, plain});
  }
}

Result<UdpPacket> decode_udp_packet(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> packet) {
  const std::size_t overhead = spec.salt_size + (spec.aead() ? kTagSize : 0);
  // Equality is refused too, since it would leave no address; the check also keeps the subtraction
  // below from wrapping.
  if (packet.size() <= overhead) return io_error(IoKind::InvalidInput, "packet too short");
  const auto salt = packet.first(spec.salt_size);
  const auto sealed = packet.subspan(spec.salt_size);
  std::vector<std::uint8_t> plain(sealed.size() - (spec.aead() ? kTagSize : 0));
  if (spec.aead()) {
    AeadCipher opener(spec, session_subkey(key, salt));
    if (!opener.open(sealed, plain.data())) return io_error(IoKind::InvalidInput, "invalid tag");
  } else {
    std::copy(sealed.begin(), sealed.end(), plain.begin());
    // RC4 XORs a keystream, so the call that encrypts also decrypts.
    Rc4(key, salt).apply(plain);
  }
  SKARN_TRY(auto parsed, socks::parse_socks_addr(plain));
  UdpPacket out;
  out.addr = std::move(parsed.first);
  // `parsed.second` is where the address ended; the payload after it may be empty.
  out.payload.assign(plain.begin() + static_cast<std::ptrdiff_t>(parsed.second), plain.end());
  return out;
}

}  // namespace skarn::proxy::shadowsocks
