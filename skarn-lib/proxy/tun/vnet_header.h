#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace skarn::proxy::tun {

// The header the kernel puts before every packet of a TUN device opened with
// IFF_VNET_HDR, and expects before every packet written to it (the virtio
// network header, in host byte order).
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr std::uint8_t kNeedsChecksum = 1;
// The kernel checked the packet's checksum already (one it received).
inline constexpr std::uint8_t kDataValid = 2;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
// Set beside a TCP kind: the segments carry ECN (CWR on the first only).
inline constexpr std::uint8_t kGsoEcn = 0x80;
// The largest packet handed to the kernel for segmentation: an IPv4 packet's
// length field bounds it, and IPv6 keeps the same size.
inline constexpr std::size_t kMaxOffloadedPacket = 65535;
// The largest IPv4 packet written for segmentation to a kernel that takes
// longer ones than the length field can say (which then says 0, and the
// kernel takes the write's length; Linux 6.3 on): a fourth of the writes
// of 64 KB packets, and of the receiver's ACKs that each of them draws.
// Its segments still fit the device's fragments: 17 of 16 KB pages.
inline constexpr std::size_t kMaxLargeOffloadedPacket = 256 * 1024;
// kMaxLargeOffloadedPacket where this kernel takes them, else
// kMaxOffloadedPacket.
std::size_t offloaded_output_limit();

// The header for one outbound IP packet of the stack. Without segmentation
// offload every packet is final ("no offload"). With it, a TCP packet carries
// only the pseudo-header's sum in its checksum field, so the kernel is asked
// to complete it, and a TCP packet longer than the MTU is cut by the kernel
// into segments of what the MTU leaves after its IP and TCP headers.
VnetHeader offload_header(std::span<const std::uint8_t> packet, std::size_t mtu, bool segmentation);
// The same for a packet of `length` bytes whose IP and TCP headers are
// `headers` (the payload lying elsewhere).
VnetHeader offload_header(std::span<const std::uint8_t> headers, std::size_t length, std::size_t mtu,
                          bool segmentation);

// False only for a TCP packet whose checksum is wrong; anything else passes
// on to the stack, whose IP check and TCP parse judge it. For packets that
// no header vouches for.
bool tcp_checksum_ok(std::span<const std::uint8_t> packet);

}  // namespace skarn::proxy::tun
