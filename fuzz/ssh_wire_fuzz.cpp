// What an SSH server sends before anything is trusted: host keys and
// signatures, name-lists, and packets under each cipher (length, tag and
// padding checks on forged bytes). Nothing may crash, and no packet
// forged without the key may pass. (A signature under a key the input
// chose proves nothing either way: a weak ed25519 key verifies some.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/ssh/ssh_crypto.h"
#include "skarn-lib/proxy/ssh/ssh_wire.h"

namespace c = skarn::proxy::ssh::crypto;
namespace w = skarn::proxy::ssh::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::span<const uint8_t> input(data, size);
  w::Reader r(input);
  const auto key = r.bytes();
  const auto signature = r.bytes();
  const auto names = r.string();
  const std::vector<uint8_t> hash(32, 0x5a);
  for (const char* algorithm : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}) {
    (void)c::verify_host_signature(algorithm, key, signature, hash);
  }
  (void)w::first_common(c::kCiphers, names);
  const std::vector<uint8_t> secret(64, 7);
  const std::vector<uint8_t> iv(12, 9);
  for (const char* name : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
    auto cipher = c::PacketCipher::create(name, std::span(secret).first(c::PacketCipher::key_size(name)),
                                          std::span(iv).first(c::PacketCipher::iv_size(name)));
    if (!cipher.ok() || size < 4 + c::kTagSize) continue;
    std::vector<uint8_t> packet(input.begin(), input.end());
    (void)(*cipher)->length(packet.data(), 3);
    if ((*cipher)->open(packet.data(), packet.size() - c::kTagSize, 3)) std::abort();
  }
  return 0;
}
