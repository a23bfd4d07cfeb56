#pragma once

#include <cstdint>
#include <vector>

namespace skarn::netstack {

// One whole IP packet without link-layer header.
using Packet = std::vector<uint8_t>;

// Recycles packet buffers so that steady traffic allocates nothing: a
// buffer keeps its capacity between uses. One pool per stack instance.
// Buffers of offloaded segments (up to 64 KiB) are kept apart and few: a
// large packet reuses one of them, a small one never does, so a burst of
// large packets leaves at most `max_large` of them behind, not one per
// pooled buffer, and never more than `kLargeKeptBytes` between them (an
// offloaded packet may be 256 KiB where the link takes it).
class PacketPool {
 public:
  static constexpr size_t kLargeCapacity = 16384;
  static constexpr size_t kLargeKeptBytes = 4 * 1024 * 1024;

  explicit PacketPool(size_t buffer_capacity = 2048, size_t max_kept = 8192, size_t max_large = 64)
      : capacity_(buffer_capacity), max_kept_(max_kept), max_large_(max_large) {}

  Packet get(size_t len) {
    Packet p;
    auto& list = len >= kLargeCapacity ? large_ : free_;
    if (!list.empty()) {
      p = std::move(list.back());
      list.pop_back();
      if (&list == &large_) large_bytes_ -= p.capacity();
    } else {
      p.reserve(len > capacity_ ? len : capacity_);
    }
    p.resize(len);
    return p;
  }
  void put(Packet&& p) {
    if (p.capacity() >= kLargeCapacity) {
      if (large_.size() < max_large_ && large_bytes_ + p.capacity() <= kLargeKeptBytes) {
        large_bytes_ += p.capacity();
        large_.push_back(std::move(p));
      }
      return;
    }
    if (free_.size() < max_kept_ && recycles(p)) free_.push_back(std::move(p));
  }
  // True for a buffer put() may keep; a smaller one (an exact-size copy
  // made elsewhere) it frees, so its holder may as well keep it.
  bool recycles(const Packet& p) const { return p.capacity() >= capacity_; }
  // Moves a kept large buffer into `out`, as it was put; false when none is
  // kept (nothing is allocated).
  bool take_large(Packet& out) {
    if (large_.empty()) return false;
    out = std::move(large_.back());
    large_.pop_back();
    large_bytes_ -= out.capacity();
    return true;
  }

 private:
  size_t capacity_;
  size_t max_kept_;
  size_t max_large_;
  size_t large_bytes_ = 0;
  std::vector<Packet> free_;
  std::vector<Packet> large_;
};

}  // namespace skarn::netstack
