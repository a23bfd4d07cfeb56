// One IP packet through the checked views: IP, then TCP (with and without
// the checksum), UDP, the echo reply and the trace rendering.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-netstack/packet/describe.h"
#include "skarn-netstack/packet/icmp.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"

using namespace skarn::netstack::packet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::span<const uint8_t> bytes(data, size);
  (void)describe_packet(bytes);
  auto view = check_ip_packet(bytes);
  if (!view) return 0;
  (void)ipv4_header_checksum_ok(*view);
  (void)parse_tcp(view->payload, view->src, view->dst, false);
  (void)parse_tcp(view->payload, view->src, view->dst, true);
  (void)parse_udp(view->payload);
  std::vector<uint8_t> reply;
  if (build_echo_reply(*view, reply)) {
    if (!check_ip_packet(reply)) __builtin_trap();
  }
  return 0;
}
