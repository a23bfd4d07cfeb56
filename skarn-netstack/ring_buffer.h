#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace skarn::netstack {

// Single-producer single-consumer byte ring between a TcpStream and the
// poll task. Holds at most capacity - 1 bytes (full when the write index is
// one behind the read index).
class RingBuffer {
 public:
  // A stream's share of a 10 Gbit/s path: the ring must hold the bytes
  // that pass while the other side's thread is woken and scheduled, which
  // on a busy machine is a millisecond or more (1.25 MB at that rate).
  // Storage pages are touched only as far as the bytes have reached.
  static constexpr size_t kDefaultCapacity = 4 << 20;

  explicit RingBuffer(size_t capacity = kDefaultCapacity);

  size_t capacity() const { return capacity_; }
  bool is_empty() const;
  bool is_full() const;
  size_t available() const;  // bytes to read
  size_t free_space() const;

  // Copies in what fits; returns the count.
  size_t enqueue(std::span<const uint8_t> data);
  // Copies out what is there, up to out.size(); returns the count.
  size_t dequeue(std::span<uint8_t> out);
  // The longest contiguous readable run; consume() then releases it.
  std::span<const uint8_t> readable() const;
  void consume(size_t n);
  // Up to `n` readable bytes at `offset` from the read position, as one or
  // two runs, for a reader that consumes only later.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(size_t offset, size_t n) const;
  // The longest contiguous free run; commit() then publishes the first n
  // bytes written into it.
  std::span<uint8_t> writable();
  void commit(size_t n);

 private:
  uint8_t* storage();  // allocated on first write: idle connections cost no buffer

  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_;
  std::atomic<size_t> write_index_{0};
  std::atomic<size_t> read_index_{0};
};

}  // namespace skarn::netstack
