/*
 * Passes bytes through a circular array with two indices, each stored by one side: the writer
 * moves write_index_, the reader read_index_. A release store follows the copy and pairs with the
 * other side's acquire load, so bytes are in place before they are counted, and slots are read out
 * before they are refilled. enqueue and dequeue copy; otherwise the writer fills writable() and
 * then commits, and the reader looks through readable() or peek() and then consumes.
 */
#include "skarn-netstack/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace skarn::netstack {

RingBuffer::RingBuffer(size_t capacity) : capacity_(capacity) {}

// Called on the writer's side alone. The reader uses storage_ only after it has seen bytes, and
// the store that published them also makes the pointer visible.
uint8_t* RingBuffer::storage() {
  if (!storage_) storage_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
  return storage_.get();
}

bool RingBuffer::is_empty() const {
  return write_index_.load(std::memory_order_acquire) == read_index_.load(std::memory_order_acquire);
}

bool RingBuffer::is_full() const {
  size_t w = write_index_.load(std::memory_order_acquire);
  return (w + 1) % capacity_ == read_index_.load(std::memory_order_acquire);
}

size_t RingBuffer::available() const {
  size_t w = write_index_.load(std::memory_order_acquire);
  size_t r = read_index_.load(std::memory_order_acquire);
  return w >= r ? w - r : w + capacity_ - r;
}

size_t RingBuffer::free_space() const {
  size_t w = write_index_.load(std::memory_order_acquire);
  size_t r = read_index_.load(std::memory_order_acquire);
  // With capacity 16, w = 8 and r = 10 leave 1 slot, while w = 12 and r = 10 leave 13.
  return w < r ? r - w - 1 : capacity_ - w - 1 + r;
}

size_t RingBuffer::enqueue(std::span<const uint8_t> data) {
  size_t n = std::min(free_space(), data.size());
  if (n == 0) return 0;
  size_t w = write_index_.load(std::memory_order_relaxed);
  size_t first = std::min(n, capacity_ - w);
  uint8_t* buf = storage();
  std::memcpy(buf + w, data.data(), first);
  if (first < n) std::memcpy(buf, data.data() + first, n - first);
  write_index_.store((w + n) % capacity_, std::memory_order_release);
  return n;
}

size_t RingBuffer::dequeue(std::span<uint8_t> out) {
  size_t n = std::min(available(), out.size());
  if (n == 0) return 0;
  size_t r = read_index_.load(std::memory_order_relaxed);
  size_t first = std::min(n, capacity_ - r);
  std::memcpy(out.data(), storage_.get() + r, first);
  if (first < n) std::memcpy(out.data() + first, storage_.get(), n - first);
  read_index_.store((r + n) % capacity_, std::memory_order_release);
  return n;
}

std::span<const uint8_t> RingBuffer::readable() const {
  size_t w = write_index_.load(std::memory_order_acquire);
  size_t r = read_index_.load(std::memory_order_relaxed);
  size_t n = w >= r ? w - r : capacity_ - r;
  if (n == 0) return {};
  return {storage_.get() + r, n};
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> RingBuffer::peek(size_t offset, size_t n) const {
  size_t avail = available();
  if (offset >= avail) return {};
  n = std::min(n, avail - offset);
  size_t pos = (read_index_.load(std::memory_order_relaxed) + offset) % capacity_;
  size_t first = std::min(n, capacity_ - pos);
  return {{storage_.get() + pos, first}, {storage_.get(), n - first}};
}

// The caller keeps `n` within available(), since the index simply moves on modulo the capacity.
void RingBuffer::consume(size_t n) {
  size_t r = read_index_.load(std::memory_order_relaxed);
  read_index_.store((r + n) % capacity_, std::memory_order_release);
}

// Unless the free run ends before the reader, it goes to the end of storage, less one slot when r
// is 0, where filling it would wrap the write index onto r. With capacity 16 and w = 12, r = 0
// gives 3 and r = 10 gives 4.
std::span<uint8_t> RingBuffer::writable() {
  size_t r = read_index_.load(std::memory_order_acquire);
  size_t w = write_index_.load(std::memory_order_relaxed);
  // One slot stays free, so that a full ring differs from an empty one.
  size_t n = w < r ? r - w - 1 : capacity_ - w - (r == 0 ? 1 : 0);
  if (n == 0) return {};
  return {storage() + w, n};
}

void RingBuffer::commit(size_t n) {
  size_t w = write_index_.load(std::memory_order_relaxed);
  write_index_.store((w + n) % capacity_, std::memory_order_release);
}

}  // namespace skarn::netstack
