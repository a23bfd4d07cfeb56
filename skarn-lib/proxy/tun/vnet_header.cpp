#include "skarn-lib/proxy/tun/vnet_header.h"

namespace skarn::proxy::tun {

namespace {
constexpr std::uint8_t kTcpProtocol = 6;
}  // namespace

VnetHeader offload_header(std::span<const std::uint8_t> packet, std::size_t mtu, bool segmentation) {
  VnetHeader h{};
  if (!segmentation || packet.empty()) return h;
  std::size_t ip_len;
  if (packet[0] >> 4 == 6) {
    if (packet.size() < 40 || packet[6] != kTcpProtocol) return h;
    ip_len = 40;
  } else {
    if (packet[0] >> 4 != 4 || packet.size() < 20 || packet[9] != kTcpProtocol) return h;
    ip_len = std::size_t(packet[0] & 0x0f) * 4;
  }
  if (packet.size() < ip_len + 20) return h;
  std::size_t headers = ip_len + std::size_t(packet[ip_len + 12] >> 4) * 4;
  if (headers > packet.size()) return h;
  h.flags = kNeedsChecksum;
  h.csum_start = std::uint16_t(ip_len);
  h.csum_offset = 16;
  if (packet.size() > mtu && mtu > headers) {
    h.gso_type = packet[0] >> 4 == 6 ? kGsoTcpV6 : kGsoTcpV4;
    h.gso_size = std::uint16_t(mtu - headers);
    h.hdr_len = std::uint16_t(headers);
  }
  return h;
}

}  // namespace skarn::proxy::tun
