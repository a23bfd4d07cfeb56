#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/tun/packet_queue.h"

namespace skarn::proxy::tun {

// Reads a system TUN descriptor on a thread of its own into a bounded
// queue that the stack's device drains. The kernel's copy out of the
// device, and the checksum checks, then run beside the stack instead of on
// its thread: a one-stream upload otherwise has one thread read, check
// and run the stack for every byte.
//
// Every packet is read into a buffer of the largest read's size. A large
// one (an offloaded segment) goes on in it; a small one is copied out and
// the buffer takes the next read. The stack gives the large buffers it is
// done with back (keep_spare), so a steady upload allocates none.
class TunReader {
 public:
  // The largest read: a 64 KB offloaded segment and its headers.
  static constexpr std::size_t kMaxRead = 65536 + 256;
  // What the queue holds before a packet read is dropped: as many packets
  // as the bridge's queue, and as many bytes as a device queue of 500
  // offloaded segments, so a stack that falls behind a flood of large
  // datagrams holds no more memory than the kernel would have.
  static constexpr std::size_t kQueueCapacity = 4096;
  static constexpr std::size_t kQueueBytes = 500 * kMaxRead;
  // Large buffers kept for reading into.
  static constexpr std::size_t kMaxSpares = 32;

  // `fd` is a non-blocking TUN descriptor that stays the caller's and must
  // outlive the reader. With `vnet_header` each read starts with the
  // kernel's per-packet header, which the reader strips.
  TunReader(int fd, bool vnet_header);
  // The queues of one multi-queue device (one or more), each read on a
  // thread of its own into the one queue: the kernel's copies of flows on
  // different queues then run side by side.
  TunReader(std::vector<int> queues, bool vnet_header);
  // Stops the thread and waits for it.
  ~TunReader();
  TunReader(const TunReader&) = delete;
  TunReader& operator=(const TunReader&) = delete;

  // Starts the threads once; "create tun reader" errors when it cannot.
  Result<void> start();

  // The packets read. Closed when reading ended: at the device's end, on a
  // read error (then failure() says which) or on stop.
  const std::shared_ptr<PacketQueue>& queue() const { return queue_; }
  // The error that ended reading; read once the queue is closed.
  std::optional<SkarnError> failure() const;

  // Any thread: how many more large buffers the reader keeps, and one to
  // keep (of kMaxRead capacity or more).
  std::size_t spare_room() const;
  void keep_spare(Packet buffer);

 private:
  // What one read came to: a packet (passed on or dropped), nothing
  // waiting, or the end of reading.
  enum class Read { Packet, Empty, Ended };

  void run(int fd);
  // Reads one packet into `buffer`, which then holds the next read's
  // buffer, and adds it to `batch` (of `batch_bytes` capacity), handing
  // the batch over once it is full.
  Read read_one(int fd, Packet& buffer, std::vector<Packet>& batch, std::size_t& batch_bytes);
  // Queues the batch for the stack in one push and empties it; false once
  // the queue is closed.
  bool hand_over(std::vector<Packet>& batch, std::size_t& batch_bytes);
  void stop_threads();
  Packet take_buffer();

  const std::vector<int> fds_;
  const bool vnet_header_;
  int stop_fd_ = -1;
  std::shared_ptr<PacketQueue> queue_;
  mutable std::mutex mutex_;
  std::vector<Packet> spares_;
  std::optional<SkarnError> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace skarn::proxy::tun
