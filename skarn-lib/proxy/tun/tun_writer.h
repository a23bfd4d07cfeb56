#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/tun/vnet_header.h"

namespace skarn::proxy::tun {

// Writes the stack's packets into a TUN descriptor opened with the virtio
// header, on the caller's thread where it can and on a few threads of its
// own where it cannot. A write into the device is the kernel's copy of the
// packet and, on the writing thread, its delivery to the receiving socket.
//
// Each packet goes to the lane of its flow (addresses, protocol and
// ports), so one flow's packets stay in order. A packet whose lane has
// nothing queued or under way is written at once from the caller's
// memory: no copy and no hand-off, which on a busy machine costs the
// least (a large packet copied to a lane cost a copy per byte and a wake
// of a thread that then waits for a core). On a blocking descriptor, where
// a large write could wait for room, only a packet of up to kHandOff bytes
// (an acknowledgement, a handshake) goes at once. Any other packet is
// copied into the lane's queue (the stack's memory is its own again once
// write() returns), and the lane's thread writes it.
class TunWriter {
 public:
  // On a blocking descriptor, packets longer than this are handed to their
  // lane's thread.
  static constexpr std::size_t kHandOff = 2048;
  // What one lane holds before a packet for it is dropped, as a full
  // device queue drops: a few windows of a fast stream.
  static constexpr std::size_t kLaneBytes = 8u << 20;
  // Buffers a lane keeps for the next copies.
  static constexpr std::size_t kMaxSpares = 32;
  static constexpr std::size_t kMaxParts = 8;

  // A lane per four cores, one to four.
  static std::size_t default_lanes();

  // `fd` is a TUN descriptor with the virtio header that stays the
  // caller's and must outlive the writer.
  TunWriter(int fd, std::size_t lanes);
  // One lane per queue of a multi-queue device (at most kMaxQueues are
  // used), each writing its flows on its own queue: the kernel then hands
  // a flow's packets to the reader of the queue that wrote it, so one
  // flow stays on one queue both ways.
  explicit TunWriter(std::span<const int> queues);
  // Stops the lanes and waits for them; what they hold is dropped.
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // Starts the lanes' threads once, before the first write(); "create tun
  // writer" errors when it cannot (write() then writes everything at once).
  Result<void> start();

  // One packet: its virtio header and its bytes in `parts` (at most
  // kMaxParts), the first of which holds its IP header and the ports after
  // it; `length` is their sum. Any thread; a flow's packets keep the order
  // of the calls that wrote them. It never waits for a lane. A packet written
  // at once that the device refuses is the caller's "write to tun" error;
  // one for a full lane, or one its lane's write fails, is dropped, as a
  // device queue drops, and counted.
  Result<void> write(const VnetHeader& header, std::span<const std::span<const std::uint8_t>> parts,
                     std::size_t length);

  // The descriptor the packets of the flow that `headers` (an IP header
  // and the ports after it) begins go out on; for writes made beside the
  // writer, which keep the flow on its queue.
  int descriptor_of(std::span<const std::uint8_t> headers) const;

  // The most lanes, and so the most queues one writer serves.
  static constexpr std::size_t kMaxQueues = 8;

  // Packets queued and dropped so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // The virtio header and the packet, in the first `size` bytes of a
  // buffer of `capacity` bytes that nothing clears: a fresh one costs an
  // allocation, not a pass over its memory. A lane counts its buffers'
  // whole capacities.
  struct Copy {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };
  struct Lane {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Copy> queue;
    std::size_t bytes = 0;
    std::vector<Copy> spares;
    bool busy = false;  // a write of this lane is under way, its thread's or a caller's
    bool stop = false;
    int fd = -1;  // the queue its packets go out on
    // A non-blocking descriptor: a write at once never waits, whatever its
    // size.
    bool never_waits = false;
    std::thread thread;
  };

  void add_lane(int fd);
  void run(Lane& lane);
  // Stops every lane's thread started and waits for it.
  void stop_lanes();
  Lane& lane_of(std::span<const std::uint8_t> headers) const;
  // One writev of the whole packet on `fd`; the errno when the device
  // refused it.
  static int write_out(int fd, const iovec* parts, int count);
  // The same from the caller's memory: the header, then the parts.
  static int write_at_once(int fd, const VnetHeader& header, std::span<const std::span<const std::uint8_t>> parts);

  std::vector<std::unique_ptr<Lane>> lanes_;
  bool started_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace skarn::proxy::tun
