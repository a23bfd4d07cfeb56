#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace skarn::netstack::tcp {

// A socket's byte buffer: `len` committed bytes from `read`, wrapping. The
// receive side may write ahead of the committed end (out-of-order data);
// the send side reads at any offset (retransmission).
class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : cap_(capacity) {}

  size_t capacity() const { return cap_; }
  size_t len() const { return len_; }
  size_t free() const { return cap_ - len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == cap_; }

  // Appends what fits; returns the count.
  size_t append(std::span<const uint8_t> data) {
    size_t n = std::min(data.size(), free());
    write_at(len_, data.first(n));
    len_ += n;
    return n;
  }
  // Writes at `offset` from the read position without committing; the
  // caller keeps offset + size within capacity.
  void write_at(size_t offset, std::span<const uint8_t> data) {
    if (data.empty()) return;
    // Allocated on first use, so that pending handshakes hold no buffers.
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    size_t pos = (read_ + offset) % cap_;
    size_t first = std::min(data.size(), cap_ - pos);
    std::memcpy(buf_.get() + pos, data.data(), first);
    if (first < data.size()) std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  }
  void commit(size_t n) { len_ += n; }

  // Up to `n` bytes at `offset` as one or two runs.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(size_t offset,
                                                                    size_t n) const {
    if (offset >= len_) return {};
    n = std::min(n, len_ - offset);
    size_t pos = (read_ + offset) % cap_;
    size_t first = std::min(n, cap_ - pos);
    return {{buf_.get() + pos, first}, {buf_.get(), n - first}};
  }
  // The longest contiguous committed run at the read position.
  std::span<const uint8_t> front() const { return peek(0, len_).first; }
  void consume(size_t n) {
    read_ = (read_ + n) % cap_;
    len_ -= n;
  }

 private:
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t read_ = 0;
  size_t len_ = 0;
};

}  // namespace skarn::netstack::tcp
