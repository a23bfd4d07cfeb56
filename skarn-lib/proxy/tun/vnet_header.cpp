/*
 * Works out what the kernel is asked to finish on an outbound packet, how large such a packet may
 * be, and whether an inbound TCP checksum holds. offload_header() reads just the IP and TCP
 * headers and falls back to an all-zero header, meaning no offload, whenever they are not TCP or
 * not complete.
 */
#include "skarn-lib/proxy/tun/vnet_header.h"

#include <sys/utsname.h>

#include <cstdio>

#include "skarn-netstack/packet/checksum.h"
#include "skarn-netstack/packet/ip.h"

namespace skarn::proxy::tun {

namespace {
constexpr std::uint8_t kTcpProtocol = 6;
}  // namespace

VnetHeader offload_header(std::span<const std::uint8_t> packet, std::size_t mtu, bool segmentation) {
  return offload_header(packet, packet.size(), mtu, segmentation);
}

VnetHeader offload_header(std::span<const std::uint8_t> packet, std::size_t length, std::size_t mtu,
                          bool segmentation) {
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
  // The TCP header's length is read from its byte 12, so its fixed 20 bytes must be present first.
  if (packet.size() < ip_len + 20) return h;
  std::size_t headers = ip_len + std::size_t(packet[ip_len + 12] >> 4) * 4;
  if (headers > packet.size()) return h;
  h.flags = kNeedsChecksum;
  h.csum_start = std::uint16_t(ip_len);
  h.csum_offset = 16;
  // With an MTU of 1500 and 20 + 32 bytes of headers, a longer packet is cut into segments of 1448
  // bytes. Requiring the MTU to exceed the headers keeps the subtraction from wrapping.
  if (length > mtu && mtu > headers) {
    h.gso_type = packet[0] >> 4 == 6 ? kGsoTcpV6 : kGsoTcpV4;
    h.gso_size = std::uint16_t(mtu - headers);
    h.hdr_len = std::uint16_t(headers);
  }
  return h;
}

std::size_t offloaded_output_limit() {
  static const std::size_t limit = [] {
    utsname name{};
    int major = 0;
    int minor = 0;
    // A release that cannot be read gets the smaller limit, which older kernels take too.
    if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return kMaxOffloadedPacket;
    return major > 6 || (major == 6 && minor >= 3) ? kMaxLargeOffloadedPacket : kMaxOffloadedPacket;
  }();
  return limit;
}

bool tcp_checksum_ok(std::span<const std::uint8_t> packet) {
  auto ip = netstack::packet::check_ip_packet(packet);
  // A fragment holds only part of the segment the checksum covers, so it cannot be judged here.
  if (!ip || ip->protocol != netstack::packet::ip_protocol::kTcp || ip->fragment) return true;
  netstack::packet::Checksum sum;
  netstack::packet::add_pseudo_header(sum, ip->src, ip->dst, netstack::packet::ip_protocol::kTcp,
                                      std::uint32_t(ip->payload.size()));
  sum.add(ip->payload);
  // The sum includes the checksum field itself, so an intact segment comes to 0.
  return sum.finish() == 0;
}

}  // namespace skarn::proxy::tun
