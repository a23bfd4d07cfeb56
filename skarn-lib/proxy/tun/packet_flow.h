#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/tun/packet_queue.h"
#include "skarn-lib/proxy/tun/vnet_header.h"

// The packet-flow bridge: raw IP packets between a host in the same process
// (which reads them from the system and writes the engine's back) and the
// tun runner. One per process. The host installs an output callback and
// feeds packets in; a tun runner takes the packet queue out once, builds its
// stack over it and reports readiness through the ready flag.
namespace skarn::proxy::tun::packet_flow {

// The host's output callback: packet bytes, length, IP version (the high
// nibble of the first byte, 0 for an empty packet), the host's context.
using HostCallback = void (*)(const std::uint8_t* packet, std::size_t length, std::uint32_t ip_version,
                              void* context);
// The output callback of a host that takes offloaded TCP packets: the same,
// and the payload size of the segments a TCP packet stands for (0 for a
// final packet with its checksums complete).
using OffloadHostCallback = void (*)(const std::uint8_t* packet, std::size_t length, std::uint32_t ip_version,
                                     std::uint32_t segment_size, void* context);

// One run of a packet's bytes (laid out as the C interface's).
struct PacketPart {
  const std::uint8_t* data;
  std::size_t length;
};
// The output callback of a host that takes offloaded TCP packets with a
// payload in parts: their headers, then the payload in one or two runs.
using PartsHostCallback = void (*)(const PacketPart* parts, std::size_t count, std::size_t length,
                                   std::uint32_t ip_version, std::uint32_t segment_size, void* context);

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kMaxPacket = 65535;
// The only device id the bridge serves.
inline constexpr std::string_view kDeviceId = "packet-flow://corvane";

// False for a null callback (nothing changes). Otherwise replaces the
// callback and context, clears the ready flag and starts a new generation
// with a new queue of 4096 packets; a runner on the old queue sees it end.
bool install(HostCallback callback, void* context);
// As install, for a host that takes offloaded output: the runner that takes
// this generation's queue hands it TCP packets of up to 64 KB with partial
// checksums (see deliver_offloaded_packet).
bool install_offload(OffloadHostCallback callback, void* context);
// As install_offload, and TCP packets with a payload go to `parts` instead
// (see deliver_offloaded_parts). False for a null callback. `largest`
// (clamped to kMaxOffloadedPacket..kMaxLargeOffloadedPacket) is the longest
// offloaded IPv4 packet the host's system takes; one above 65535 bytes says
// 0 in its length field.
bool install_offload_parts(OffloadHostCallback callback, PartsHostCallback parts, void* context,
                           std::size_t largest = kMaxOffloadedPacket);
// Clears the ready flag, closes the queue (a runner drains it, then sees its
// end) and removes the callback.
void uninstall();
// Whose word a packet's TCP checksum has: none yet (the bridge checks it
// on the host's thread, so the engine's stack never sums a packet), or the
// host's system's, which checked it or left it partial on its own packet.
enum class Checksum { unchecked, verified };
// Copies one packet into the queue without waiting; false for a null or
// empty packet, one above 65535 bytes, an unchecked TCP packet whose
// checksum is wrong, no installed bridge, or a full or closed queue (the
// packet is dropped).
bool input(const std::uint8_t* packet, std::size_t length, Checksum checksum = Checksum::unchecked);

// A buffer lent to the host to read one inbound packet into, so that a
// large one (a run of segments its system offloaded) is queued in the
// memory it was read into instead of being copied. Any thread.
struct LentBuffer {
  Packet bytes;
};
// The most a lent buffer holds: the largest packet and a margin, so that a
// host reading with a larger buffer tells a longer packet apart.
inline constexpr std::size_t kMaxLentBuffer = kMaxPacket + 1 + 4096;
// How many large buffers the engine keeps for lending at most.
inline constexpr std::size_t kMaxSpareBuffers = 32;
// A buffer of `capacity` bytes (1..kMaxLentBuffer), one the engine gave
// back where there is one; null for another capacity. Its bytes are the
// host's until it hands it in or gives it back.
LentBuffer* lend(std::size_t capacity);
// Queues the buffer's first `length` bytes as one packet, exactly as input()
// would, without copying them; the buffer is spent whatever the answer.
bool input_lent(LentBuffer* buffer, std::size_t length, Checksum checksum = Checksum::unchecked);
// A buffer the host did not hand in; null is ignored.
void give_back(LentBuffer* buffer);
// One packet of a batch the host read: its bytes (copied), or a lent
// buffer whose first `length` bytes it is (queued where it lies).
struct InputPacket {
  const std::uint8_t* bytes = nullptr;  // ignored with `lent`
  std::size_t length = 0;
  LentBuffer* lent = nullptr;
  Checksum checksum = Checksum::unchecked;
};
// Queues the packets in order as input() and input_lent() would one by
// one, but under one lock and with one wake-up of the engine for all of
// them: a host reading a batch otherwise wakes the stack's thread for
// nearly every packet. Every lent buffer is spent. How many were queued.
std::size_t input_batch(std::span<const InputPacket> packets);
// How many buffers lend has taken anew, not from the spares, since the
// process started: a reader whose buffers come back keeps it still.
std::uint64_t buffers_lent_anew();
// How many more large buffers the engine would keep for lending.
std::size_t spare_room();
// Keeps a buffer the engine is done with for a later lend, while there is
// room and it holds kMaxLentBuffer bytes (as every lent one does); any
// other is freed.
void keep_spare(Packet&& buffer);

// The host's reads on the engine's thread: reads what its device holds now,
// without waiting, and hands it in through the input above; how many
// packets it handed in.
using PullCallback = std::size_t (*)(void* context);
// Lets the engine read the installed host's device itself while it waits
// for packets: it waits until one of `descriptors` is readable (the host
// keeps them open while installed) and then calls `pull` on its own
// thread, where the host's reader thread would otherwise wake it for
// every batch. False with nothing installed, a null callback, no
// descriptor or one that cannot be waited on (the host keeps reading on
// its own then); the next install or an uninstall removes it.
bool set_pull(std::span<const int> descriptors, PullCallback pull, void* context);
// The runner's side: an epoll set (edge-triggered, EPOLLIN) of the
// installed host's descriptors, the caller's to close; -1 when there is
// none, it was taken, or `generation` (the runner's, see Taken) is no
// longer the installed one.
int take_pull_set(std::uint64_t generation);
// Runs the installed pull under the callback's lock (an uninstall waits
// for it); 0 without one.
std::size_t pull_now();

// The ready flag: a runner holds this generation's queue and its stack is
// built.
bool ready();

// Hands one packet to the installed callback, synchronously, under the
// callback's lock; dropped silently when none is installed. The callback
// must not install or uninstall.
void deliver_output_packet(std::span<const std::uint8_t> packet);
// Hands one TCP packet with a partial checksum, standing for segments of
// `segment_size` payload bytes, to an installed offload callback. A plain
// callback never sees one: the packet is dropped (only a runner of an
// earlier, offloaded install that is still ending sends one then).
void deliver_offloaded_packet(std::span<const std::uint8_t> packet, std::uint32_t segment_size);
// Hands one offloaded TCP packet given in parts (headers, payload, its
// tail) to an installed parts callback; false when none is installed (the
// caller then hands it over whole).
bool deliver_offloaded_parts(std::span<const std::uint8_t> headers, std::span<const std::uint8_t> payload,
                             std::span<const std::uint8_t> tail, std::uint32_t segment_size);

// What a tun runner takes out of the bridge.
struct Taken {
  std::shared_ptr<PacketQueue> receiver;
  std::function<void(std::span<const std::uint8_t>)> output;
  std::uint64_t generation = 0;
  // Present when the host installed an offload callback: the output of
  // offloaded TCP packets and their segment size.
  std::function<void(std::span<const std::uint8_t>, std::uint32_t)> offload_output;
  // Present when the host installed a parts callback too: headers, payload,
  // its tail and the segment size; false when the host is gone.
  std::function<bool(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                     std::uint32_t)>
      offload_parts_output;
  // The longest offloaded packet the host takes, with offload_output.
  std::size_t offload_limit = 0;
};
// Takes this generation's queue. Fails with the operation error "packet-flow
// bridge is not installed or is already in use" when nothing is installed
// or a runner took it already (a taken queue never returns to the slot).
Result<Taken> take();
// Sets the ready flag for `generation` when it is still the installed one;
// true when set.
bool mark_ready(std::uint64_t generation);
// Clears the ready flag only when `generation` set it: a newer install's
// flag is never touched.
void clear_ready(std::uint64_t generation);

}  // namespace skarn::proxy::tun::packet_flow
