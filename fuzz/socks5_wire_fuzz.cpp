// A peer's SOCKS5 UDP datagram and the address wire form at its front; what
// decodes must encode back to a datagram that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/socks/socks5_udp_codec.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace socks = skarn::proxy::socks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::span<const uint8_t> bytes(data, size);
  (void)socks::parse_socks_addr(bytes);
  (void)socks::Socks5UdpCodec::decode_packet(bytes);
  auto item = socks::Socks5UdpCodec::decode(bytes);
  if (!item || !*item) return 0;
  std::vector<uint8_t> again;
  socks::Socks5UdpCodec::encode((*item)->payload, (*item)->addr, again);
  auto back = socks::Socks5UdpCodec::decode(again);
  if (!back || !*back || (*back)->addr != (*item)->addr || (*back)->payload != (*item)->payload) {
    std::abort();
  }
  return 0;
}
