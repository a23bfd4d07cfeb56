#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skarn-netstack/packet/packet_buffer.h"

namespace skarn::netstack {

// Single-producer single-consumer queue of the bytes a TcpStream's reader
// has not read yet, between the poll task (the producer) and the reader.
// A segment's payload stays in the packet it arrived in: the queue keeps
// the packet and lends the reader its bytes, so a byte received is copied
// out of the kernel once and into the reader's next hop once, never into a
// ring between them. Bytes that are not in a packet of their own (what the
// socket held back) are copied into a piece of their own.
//
// `capacity` bounds the bytes held, as a ring of that size would: a kept
// packet counts with its payload (the devices keep a payload of under a
// quarter of its buffer in a buffer of its own size). A packet's buffer
// goes back to the producer once read: adopt hands one over in exchange
// for each packet it keeps, so a steady stream allocates (and clears) no
// buffers. The queue keeps up to kSpareBuffers read buffers for that,
// which it frees when it goes.
class ReceiveQueue {
 public:
  // A stream's share of a 10 Gbit/s path: what passes while the reader's
  // thread is woken and scheduled on a busy machine (a millisecond holds
  // 1.25 MB there).
  static constexpr size_t kDefaultCapacity = 4 << 20;
  // What a stream needs to give back one buffer per packet kept after its
  // reader took many at once (64 offloaded packets of 64 KB fill it).
  static constexpr size_t kSpareBuffers = 64;

  explicit ReceiveQueue(size_t capacity = kDefaultCapacity);
  ~ReceiveQueue();
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // Producer side.
  // True when no more bytes go in now.
  bool is_full() const;
  // How many more bytes go in now, and how many it takes when empty.
  size_t room() const;
  size_t capacity() const { return size_t(capacity_); }
  // Keeps `packet` and queues `data`, which lies in it, when both fit;
  // `packet` then holds the buffer of a packet read since (or none), for
  // the caller to use again. False, and `packet` untouched, otherwise.
  bool adopt(Packet& packet, std::span<const uint8_t> data);
  // Copies in what fits; returns the count.
  size_t enqueue(std::span<const uint8_t> data);

  // Consumer side.
  bool is_empty() const;
  // The unread bytes of the oldest piece; consume() then releases them.
  std::span<const uint8_t> readable() const;
  // The unread bytes of up to runs.size() pieces from the oldest on, one
  // run per piece; returns how many runs it filled (0 when empty).
  size_t readable_runs(std::span<std::span<const uint8_t>> runs) const;
  void consume(size_t n);
  // Copies out what is there, up to out.size(); returns the count.
  size_t dequeue(std::span<uint8_t> out);

 private:
  struct Piece {
    Packet buffer;
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t read = 0;
    int64_t charge = 0;  // what it counts against the capacity
    std::atomic<Piece*> next{nullptr};
  };
  void push(Piece* piece);
  // Frees the pieces the consumer has read through, keeping their buffers
  // as spares while there is room.
  void reclaim();
  // A spare buffer, or none.
  Packet take_spare();

  const int64_t capacity_;
  // Charged by the producer once a piece is linked, given back by the
  // consumer once it is read; it may dip below zero in between.
  std::atomic<int64_t> held_{0};
  // The consumer's: the piece before the oldest unread one (read already,
  // or the empty first one); published in `consumed_` for the producer.
  Piece* head_;
  std::atomic<Piece*> consumed_;
  // The producer's: the oldest piece not yet freed (the consumer is done
  // with every one before `consumed_`), and the newest.
  Piece* oldest_;
  Piece* tail_;
  std::vector<Packet> spares_;  // the producer's
};

}  // namespace skarn::netstack
