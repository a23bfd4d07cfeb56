#pragma once

#include <algorithm>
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
//
// `capacity` bounds what the ring holds (the window a fast path needs),
// while the storage grows in powers of two only as far as the bytes held
// reach: a connection that never backs up keeps a small buffer, one on a
// 10 Gbit/s path grows to the whole window.
class ByteRing {
 public:
  static constexpr size_t kFirstStorage = 16384;

  explicit ByteRing(size_t capacity) : cap_(capacity) {}

  size_t capacity() const { return cap_; }
  size_t len() const { return len_; }
  size_t free() const { return cap_ - len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == cap_; }
  // The bytes of storage allocated now.
  size_t storage() const { return size_; }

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
    if (offset + data.size() > size_) grow(offset + data.size());
    size_t pos = wrap(read_ + offset);
    size_t first = std::min(data.size(), size_ - pos);
    std::memcpy(buf_.get() + pos, data.data(), first);
    if (first < data.size()) std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  }
  void commit(size_t n) { len_ += n; }

  // Up to `n` bytes at `offset` as one or two runs.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(size_t offset,
                                                                    size_t n) const {
    if (offset >= len_) return {};
    n = std::min(n, len_ - offset);
    size_t pos = wrap(read_ + offset);
    size_t first = std::min(n, size_ - pos);
    return {{buf_.get() + pos, first}, {buf_.get(), n - first}};
  }
  // The longest contiguous committed run at the read position.
  std::span<const uint8_t> front() const { return peek(0, len_).first; }
  void consume(size_t n) {
    if (n == 0) return;
    read_ = wrap(read_ + n);
    len_ -= n;
  }

 private:
  size_t wrap(size_t pos) const { return pos >= size_ ? pos - size_ : pos; }

  // Room for `need` bytes from the read position; what the old storage
  // held there (committed bytes and data written ahead alike) moves to the
  // front of the new one.
  void grow(size_t need) {
    size_t size = std::max(size_, std::min(kFirstStorage, cap_));
    while (size < need) size *= 2;
    size = std::min(size, std::max(cap_, need));
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (size_ > 0) {
      size_t first = size_ - read_;
      std::memcpy(buf.get(), buf_.get() + read_, first);
      std::memcpy(buf.get() + first, buf_.get(), read_);
    }
    buf_ = std::move(buf);
    size_ = size;
    read_ = 0;
  }

  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;  // the storage's length, at most cap_
  size_t read_ = 0;
  size_t len_ = 0;
};

}  // namespace skarn::netstack::tcp
