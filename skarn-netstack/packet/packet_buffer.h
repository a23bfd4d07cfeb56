#pragma once

#include <cstdint>
#include <vector>

namespace skarn::netstack {

// One whole IP packet without link-layer header.
using Packet = std::vector<uint8_t>;

// Recycles packet buffers so that steady traffic allocates nothing: a
// buffer keeps its capacity between uses. One pool per stack instance.
class PacketPool {
 public:
  explicit PacketPool(size_t buffer_capacity = 2048, size_t max_kept = 8192)
      : capacity_(buffer_capacity), max_kept_(max_kept) {}

  Packet get(size_t len) {
    Packet p;
    if (!free_.empty()) {
      p = std::move(free_.back());
      free_.pop_back();
    } else {
      p.reserve(len > capacity_ ? len : capacity_);
    }
    p.resize(len);
    return p;
  }
  void put(Packet&& p) {
    if (free_.size() < max_kept_ && p.capacity() >= capacity_) free_.push_back(std::move(p));
  }

 private:
  size_t capacity_;
  size_t max_kept_;
  std::vector<Packet> free_;
};

}  // namespace skarn::netstack
