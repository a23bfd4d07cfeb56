// WireGuard datagrams from the peer: the message decoder and the tunnel's
// handling of whatever it decodes (handshakes, cookie replies, data).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/wireguard/noise_messages.h"
#include "skarn-lib/proxy/wireguard/noise_tunnel.h"

namespace wg = skarn::proxy::wireguard;

namespace {

// Byte i is seed + 7 * i cut to eight bits, so different seeds give different but repeatable keys:
// with seed 50, byte 30 is 260, stored as 4.
wg::Key32 fuzz_key(uint8_t seed) {
  wg::Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  return k;
}

// Built on the first call and then kept for the whole process, so state a datagram leaves in the
// tunnel is there for the next input.
wg::NoiseTunnel& fuzz_tunnel() {
  static wg::NoiseTunnel* tunnel = [] {
    wg::NoiseConfig c;
    c.private_key = fuzz_key(50);
    c.peer_public_key = wg::x25519_public_key(fuzz_key(1));
    // A constant time keeps the tunnel's clock from differing between runs of the same input.
    c.clock = [] { return wg::NoiseMicros(1000) * wg::kNoiseSecond; };
    return new wg::NoiseTunnel(c);
  }();
  return *tunnel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::span<const uint8_t> datagram(data, size);
  const wg::Message m = wg::decode_message(datagram);
  // Header and encrypted part must add up to the whole datagram, so the decoder may neither drop
  // nor invent bytes.
  if (const auto* t = std::get_if<wg::TransportData>(&m)) {
    if (t->encrypted.size() + wg::kTransportHeaderSize != size) std::abort();
  }
  static std::vector<uint8_t> out(65535);
  static const uint8_t source[6] = {10, 0, 0, 1, 0, 53};
  auto r = fuzz_tunnel().decapsulate(source, datagram, out);
  // A returned packet has to lie wholly within out.
  if (!r.packet.empty() && (r.packet.data() < out.data() || r.packet.data() + r.packet.size() > out.data() + out.size())) {
    std::abort();
  }
  return 0;
}
