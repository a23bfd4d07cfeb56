#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Appends big-endian integers and length-prefixed fields to one buffer.
class ByteWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  // A 32-bit length followed by the bytes.
  void blob32(ByteView bytes) { u32(static_cast<std::uint32_t>(bytes.size())); raw(bytes); }
  void text32(std::string_view text) { u32(static_cast<std::uint32_t>(text.size())); raw(text); }
  // A 16-bit length followed by the bytes; the caller keeps it under 65536.
  void text16(std::string_view text) { u16(static_cast<std::uint16_t>(text.size())); raw(text); }
  // Overwrites four bytes at `offset` with a big-endian value.
  void patch_u32(std::size_t offset, std::uint32_t v);

  std::size_t size() const { return out_.size(); }
  const Bytes& bytes() const& { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void put(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// Reads big-endian integers from a byte slice; every read fails (empty
// optional) instead of running past the end, and a failed read keeps the
// position.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  std::optional<std::uint8_t> u8() { return get<std::uint8_t>(1); }
  std::optional<std::uint16_t> u16() { return get<std::uint16_t>(2); }
  std::optional<std::uint32_t> u32() { return get<std::uint32_t>(4); }
  std::optional<std::uint64_t> u64() { return get<std::uint64_t>(8); }
  std::optional<ByteView> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::string> text(std::size_t n) {
    auto bytes = take(n);
    if (!bytes) return std::nullopt;
    return to_string(*bytes);
  }
  std::optional<std::string> text16() {
    auto saved = pos_;
    auto n = u16();
    if (!n) return std::nullopt;
    auto out = text(*n);
    if (!out) pos_ = saved;
    return out;
  }
  std::optional<std::string> text32() {
    auto saved = pos_;
    auto n = u32();
    if (!n) return std::nullopt;
    auto out = text(*n);
    if (!out) pos_ = saved;
    return out;
  }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  template <typename T>
  std::optional<T> get(int width) {
    if (remaining() < static_cast<std::size_t>(width)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return static_cast<T>(v);
  }
  ByteView data_;
  std::size_t pos_ = 0;
};

inline void ByteWriter::patch_u32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_[offset + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace kit
