#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The byte-level tools of the C interface's binary records: a writer that
// appends big-endian integers and raw bytes to one growing buffer, and a
// cursor that reads them back from a caller's request.
namespace skarn::ffi {

using Blob = std::vector<std::uint8_t>;

class BlobWriter {
 public:
  // `expected` sizes the buffer up front so most blobs are built without a
  // reallocation.
  explicit BlobWriter(std::size_t expected = 0) { bytes_.reserve(expected); }

  void magic(std::string_view four) { bytes(four.substr(0, 4)); }
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void bytes(std::string_view b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

  // A 32-bit slot written later with patch_u32 (a count known only at the end).
  std::size_t reserve_u32() {
    std::size_t at = bytes_.size();
    u32(0);
    return at;
  }
  void patch_u32(std::size_t at, std::uint32_t v);

  std::size_t size() const { return bytes_.size(); }
  Blob take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(v >> shift));
  }
  Blob bytes_;
};

// Reads a request front to back; every read fails (none) on short data and
// leaves the position where it was.
class BlobCursor {
 public:
  BlobCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::optional<std::uint8_t> read_u8();
  std::optional<std::uint16_t> read_u16();
  std::optional<std::uint64_t> read_u64();
  // A 16-bit length, then that many bytes of valid UTF-8.
  std::optional<std::string> read_string();

  std::size_t remaining() const { return size_ - pos_; }

 private:
  std::optional<std::uint64_t> read_be(std::size_t width);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace skarn::ffi
