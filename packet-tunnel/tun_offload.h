#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packet-tunnel/packet_flow.h"
#include "skarn-lib/proxy/tun/vnet_header.h"

namespace corvane::tunnel {

// The TUN device's segmentation offload. With it the kernel reads and
// writes TCP packets of up to 64 KB that stand for a run of MTU-sized
// segments, each packet behind a virtio network header (host byte order):
// one system call then carries dozens of segments instead of one.

// The virtio network header and its values are the engine TUN device's own.
using skarn::proxy::tun::VnetHeader;
inline constexpr std::uint8_t kVnetNeedsChecksum = skarn::proxy::tun::kNeedsChecksum;
inline constexpr std::uint8_t kVnetDataValid = skarn::proxy::tun::kDataValid;
inline constexpr std::uint8_t kVnetGsoNone = skarn::proxy::tun::kGsoNone;
inline constexpr std::uint8_t kVnetGsoTcpV4 = skarn::proxy::tun::kGsoTcpV4;
inline constexpr std::uint8_t kVnetGsoTcpV6 = skarn::proxy::tun::kGsoTcpV6;
inline constexpr std::uint8_t kVnetGsoEcn = skarn::proxy::tun::kGsoEcn;
// The largest packet the engine's packet input takes and an offloaded
// write carries.
using skarn::proxy::tun::kMaxOffloadedPacket;
// Where a TCP header's checksum lies from its first byte (a virtio
// header's csum_offset for TCP).
inline constexpr std::uint16_t kTcpChecksumOffset = 16;

// Fills in a checksum the kernel left partial (the header asks for it):
// the sum from csum_start to the end, over a field that holds the
// pseudo-header's sum. False when the header's offsets lie outside the
// packet (the packet is then malformed and is dropped).
bool complete_partial_checksum(std::span<std::uint8_t> packet, const VnetHeader& header);

// Cuts a TCP packet with final checksums into segments of at most
// `segment_payload` payload bytes, each a whole IP packet with its own
// lengths, sequence number, IPv4 identification and checksums, as the
// kernel's own segmentation would: FIN and PSH only on the last, CWR only
// on the first. False (nothing appended) for anything but a plain TCP
// packet of IPv4 without options or IPv6 without extension headers.
bool split_tcp_packet(std::span<const std::uint8_t> packet, std::size_t segment_payload, std::vector<Packet>& out);

// A run of a write batch that goes to the device as one packet: `count`
// packets from `first`. A run of one is the packet itself behind an empty
// header; a longer run is the first packet's IP and TCP headers (lengths,
// flags and checksums rewritten, in `headers`) followed by every packet's
// payload, which the kernel cuts back into those segments.
struct CoalescedRun {
  std::size_t first = 0;
  std::size_t count = 1;
  VnetHeader header{};
  std::size_t header_length = 0;                 // of `headers`, 0 for a run of one
  std::array<std::uint8_t, 40 + 60> headers{};   // IP (no options) and TCP headers
  std::size_t payload_offset = 0;                // where each packet's payload begins
};

// Groups a write batch, in order, into runs: consecutive packets of one TCP
// flow whose sequence numbers follow on, whose headers agree but for
// lengths, sequence, identification, checksums and a final PSH, and whose
// payloads (all but the last of equal size, the last no larger) fit one
// 64 KB packet. Everything else is a run of one.
std::vector<CoalescedRun> coalesce_tcp_segments(std::span<const Packet> packets);

// The bytes a run stands for (its offloaded packet); for tests and for a
// device that cannot gather.
Packet assemble_run(const CoalescedRun& run, std::span<const Packet> packets);

// The virtio header that has the kernel cut an offloaded TCP packet of the
// engine (its checksum field holding the pseudo-header's sum) into segments
// of `segment_payload` payload bytes, or only complete its checksum when
// the payload fits one segment. Nothing for anything but a plain TCP packet
// of IPv4 without options or IPv6 without extension headers.
std::optional<VnetHeader> offloaded_packet_header(std::span<const std::uint8_t> packet, std::size_t segment_payload);
// The same for a packet of `length` bytes whose IP and TCP headers are
// `headers` (its payload lying elsewhere).
std::optional<VnetHeader> offloaded_packet_header(std::span<const std::uint8_t> headers, std::size_t length,
                                                  std::size_t segment_payload);

}  // namespace corvane::tunnel
