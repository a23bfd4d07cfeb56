#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

// The framework's own byte format: a four-byte magic, a version byte, then
// fields of {tag u8, length u32 big-endian, bytes}. A tag may repeat (lists);
// readers skip tags they do not know, so a newer writer stays readable.
class TaggedWriter {
 public:
  TaggedWriter(std::string_view magic, std::uint8_t version);

  TaggedWriter& u8(std::uint8_t tag, std::uint8_t v);
  TaggedWriter& u16(std::uint8_t tag, std::uint16_t v);
  TaggedWriter& u32(std::uint8_t tag, std::uint32_t v);
  TaggedWriter& u64(std::uint8_t tag, std::uint64_t v);
  TaggedWriter& i64(std::uint8_t tag, std::int64_t v) { return u64(tag, static_cast<std::uint64_t>(v)); }
  TaggedWriter& boolean(std::uint8_t tag, bool v) { return u8(tag, v ? 1 : 0); }
  TaggedWriter& text(std::uint8_t tag, std::string_view v);
  TaggedWriter& bytes(std::uint8_t tag, ByteView v);

  Bytes take() { return out_.take(); }

 private:
  ByteWriter out_;
};

// The fields of one tagged record, by tag, in their order.
class TaggedReader {
 public:
  // Fails with "malformed" on a wrong magic, a version above
  // `max_version`, or a field that runs past the end.
  static Result<TaggedReader> open(ByteView data, std::string_view magic,
                                   std::uint8_t max_version);

  std::uint8_t version() const { return version_; }
  bool has(std::uint8_t tag) const { return fields_.count(tag) != 0; }

  Result<std::uint8_t> u8(std::uint8_t tag) const;
  Result<std::uint16_t> u16(std::uint8_t tag) const;
  Result<std::uint32_t> u32(std::uint8_t tag) const;
  Result<std::uint64_t> u64(std::uint8_t tag) const;
  Result<std::int64_t> i64(std::uint8_t tag) const;
  Result<bool> boolean(std::uint8_t tag) const;
  // Valid UTF-8 text of a required field.
  Result<std::string> text(std::uint8_t tag) const;
  Result<Bytes> bytes(std::uint8_t tag) const;
  // Every occurrence of a repeated field, in order (empty when absent).
  std::vector<ByteView> all(std::uint8_t tag) const;
  Result<std::vector<std::string>> texts(std::uint8_t tag) const;

 private:
  Result<ByteView> one(std::uint8_t tag, std::size_t exact_size) const;

  std::uint8_t version_ = 0;
  std::map<std::uint8_t, std::vector<ByteView>> fields_;
};

// The error every decoder gives for bytes it cannot read.
Error malformed(std::string what);

}  // namespace kit
