/*
 * Parses and builds messages over plain byte buffers. Reader walks a span it does not own, so the
 * bytes must outlive it and the sub-spans it hands out, and a read returns false when too few
 * bytes are left. Writer appends to a growing vector; a block of unknown length is opened with
 * begin() and closed with end() once its content is written.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// The byte readers and writers of the own TLS 1.3 engines' handshake
// messages: big-endian integers and length-prefixed vectors.
namespace skarn::proxy::transport::tls13 {

// A bounds-checked reader over one message.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (left() < 3) return false;
    v = uint32_t(data_[pos_]) << 16 | uint32_t(data_[pos_ + 1]) << 8 | data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    // The casts come first because a byte would otherwise be promoted to int, and a shift by 24
    // could reach its sign bit.
    v = uint32_t(data_[pos_]) << 24 | uint32_t(data_[pos_ + 1]) << 16 | uint32_t(data_[pos_ + 2]) << 8 |
        data_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // Bytes read so far.
  std::size_t position() const { return pos_; }
  bool bytes(std::size_t n, std::span<const uint8_t>& out) {
    // Comparing with left() cannot wrap, as pos_ + n could for a huge `n`. pos_ never passes the
    // end.
    if (left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool vec8(std::span<const uint8_t>& out) {
    uint8_t n;
    return u8(n) && bytes(n, out);
  }
  // When the body is too short the length stays consumed: 00 05 with three bytes after it returns
  // false with pos_ moved by two. Stop parsing after a failure.
  bool vec16(std::span<const uint8_t>& out) {
    uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool vec24(std::span<const uint8_t>& out) {
    uint32_t n;
    return u24(n) && bytes(n, out);
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void u24(uint32_t v) {
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void bytes(std::string_view b) { out.insert(out.end(), b.begin(), b.end()); }
  // Starts a length-prefixed block of `width` bytes; end() fills it in.
  std::size_t begin(int width) {
    // An index and not a pointer, since later appends may move the vector's storage.
    const std::size_t at = out.size();
    out.insert(out.end(), std::size_t(width), 0);
    return at;
  }
  void end(std::size_t at, int width) {
    // With `at` 10, `width` 2 and 17 bytes written, n is 5 and 00 05 is stored. Close inner blocks
    // first, and keep n within `width` bytes, as higher bits are dropped.
    const std::size_t n = out.size() - at - std::size_t(width);
    for (int i = 0; i < width; ++i) out[at + std::size_t(i)] = uint8_t(n >> (8 * (width - 1 - i)));
  }
};

}  // namespace skarn::proxy::transport::tls13
