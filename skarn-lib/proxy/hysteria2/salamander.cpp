/*
 * Turns a datagram into a salt followed by masked payload, and back. Both directions derive the
 * same 32-byte key from the password and the packet's own salt, and since XOR undoes itself one
 * helper serves both. Nothing is kept between packets, so loss or reordering does not matter.
 */
#include "skarn-lib/proxy/hysteria2/salamander.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "skarn-lib/common/encoding/blake2b.h"

namespace skarn::proxy::hysteria2 {
namespace {

// `out` must have room for in.size() bytes.
void apply_key(std::span<const uint8_t> in, const encoding::Blake2b256& key, uint8_t* out) {
  for (size_t i = 0; i < in.size(); ++i) out[i] = uint8_t(in[i] ^ key[i % key.size()]);
}

}  // namespace

std::vector<uint8_t> Salamander::obfuscate(std::span<const uint8_t> datagram) const {
  Salt salt{};
  // A failed random source ends the process rather than sending under a predictable salt.
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) std::abort();
  return obfuscate(datagram, salt);
}

std::vector<uint8_t> Salamander::obfuscate(std::span<const uint8_t> datagram,
                                           const Salt& salt) const {
  auto key = encoding::blake2b_256(
      std::span(reinterpret_cast<const uint8_t*>(password_.data()), password_.size()), salt);
  std::vector<uint8_t> out(salt.size() + datagram.size());
  std::copy(salt.begin(), salt.end(), out.begin());
  apply_key(datagram, key, out.data() + salt.size());
  return out;
}

std::optional<std::vector<uint8_t>> Salamander::deobfuscate(std::span<const uint8_t> packet) const {
  if (packet.size() < sizeof(Salt)) return std::nullopt;
  auto salt = packet.first(sizeof(Salt));
  auto key = encoding::blake2b_256(
      std::span(reinterpret_cast<const uint8_t*>(password_.data()), password_.size()), salt);
  std::vector<uint8_t> out(packet.size() - sizeof(Salt));
  // A wrong password is not noticed here: it yields other bytes of the same length.
  apply_key(packet.subspan(sizeof(Salt)), key, out.data());
  return out;
}

}  // namespace skarn::proxy::hysteria2
