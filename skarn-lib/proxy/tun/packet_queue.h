#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "skarn-netstack/stream_waker.h"

namespace skarn::proxy::tun {

namespace asio = boost::asio;

// One whole IP packet without link-layer header.
using Packet = std::vector<std::uint8_t>;

// A bounded queue of packets from any thread (the host's packet reader) to
// one consumer task on an engine executor (single-threaded or a strand).
// Pushing never waits: a full or closed queue refuses the packet. Closing
// the sending side lets the consumer drain what is queued before it sees the
// end.
class PacketQueue : public std::enable_shared_from_this<PacketQueue> {
 public:
  enum class Push { Ok, Full, Closed };

  // At most `capacity` packets, and at most `byte_capacity` bytes of their
  // buffers (what they hold, counted by capacity).
  explicit PacketQueue(std::size_t capacity, std::size_t byte_capacity = SIZE_MAX)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  // Any thread.
  Push try_push(Packet packet);
  // Any thread: the packets of `packets` from the front, in order, until
  // the queue is full (the rest are refused), under one lock and with one
  // wake-up of the consumer for all of them, where one try_push each could
  // wake it once per packet. How many were queued; they are moved out.
  std::size_t try_push_all(std::span<Packet> packets);
  // No more pushes; the consumer sees the end after the queued packets.
  void close();
  bool closed() const;
  std::size_t size() const;

  // The consumer, on its own executor: the next packet, waiting when none is
  // queued; none once the queue is closed and drained, or when the wait was
  // cancelled (asio per-operation cancellation).
  asio::awaitable<std::optional<Packet>> next();
  // Moves up to `max` queued packets into `out` without waiting; their count.
  std::size_t drain(std::vector<Packet>& out, std::size_t max);
  // The consumer, on its own executor: waits until a packet is queued, the
  // queue is closed or wake() was called since the last wait, whichever
  // comes first (at once when one of them holds already); it takes nothing.
  asio::awaitable<void> wait();
  // Any thread: ends the consumer's wait(), or the next one, without a
  // packet (its other source of packets has news).
  void wake();

 private:
  void wake_locked();

  // Takes the front packet out, uncounting it; the lock is held.
  Packet pop_locked();

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mutex_;
  std::deque<Packet> packets_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool woken_ = false;  // wake() since the last wait()
  // The consumer's wait. A push resumes the parked consumer on its own
  // executor in one step, where cancelling a timer there took two rounds
  // of its loop (the post, then the timer's completion), each polling the
  // reactor once.
  bool waiting_ = false;
  netstack::StreamWaker waker_;
};

}  // namespace skarn::proxy::tun
