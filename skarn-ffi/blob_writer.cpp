/*
 * Patches and decodes big-endian binary data. The fixed-width reads share one bounds-checked loop,
 * and strings build on them. A failed read returns nullopt with the cursor back where it began.
 */
#include "skarn-ffi/blob_writer.h"

#include "skarn-lib/common/encoding/percent.h"

namespace skarn::ffi {

void BlobWriter::patch_u32(std::size_t at, std::uint32_t v) {
  // Highest byte first: 0x01020304 is stored as 01 02 03 04. All four bytes must already exist.
  for (int i = 0; i < 4; ++i) bytes_[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

std::optional<std::uint64_t> BlobCursor::read_be(std::size_t width) {
  if (remaining() < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += width;
  return v;
}

std::optional<std::uint8_t> BlobCursor::read_u8() {
  auto v = read_be(1);
  if (!v) return std::nullopt;
  return std::uint8_t(*v);
}

std::optional<std::uint16_t> BlobCursor::read_u16() {
  auto v = read_be(2);
  if (!v) return std::nullopt;
  return std::uint16_t(*v);
}

std::optional<std::uint64_t> BlobCursor::read_u64() { return read_be(8); }

std::optional<std::string> BlobCursor::read_string() {
  std::size_t start = pos_;
  auto len = read_u16();
  if (!len) return std::nullopt;
  // The length prefix is already consumed here, so each later failure must rewind to start.
  if (remaining() < *len) {
    pos_ = start;
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(data_ + pos_), *len);
  if (!encoding::is_valid_utf8(text)) {
    pos_ = start;
    return std::nullopt;
  }
  pos_ += *len;
  return text;
}

}  // namespace skarn::ffi
