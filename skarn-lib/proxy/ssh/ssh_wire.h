#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The SSH wire encodings (uint32, string, mpint, name-list, boolean) for
// building and reading messages. A reader never reads past its bytes: a
// field that does not fit makes it fail, and every later read fails too,
// so a message is read whole and checked once with ok().
namespace skarn::proxy::ssh::wire {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

inline void put_u32(Bytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

inline void store_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t load_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

inline void put_bytes(Bytes& out, std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

inline void put_string(Bytes& out, std::string_view s) {
  put_bytes(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

inline void put_bool(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }

// An unsigned big-endian number as an mpint: no leading zero bytes, one
// zero byte before a set top bit.
inline void put_mpint(Bytes& out, std::span<const std::uint8_t> magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  const auto rest = magnitude.subspan(skip);
  const bool pad = !rest.empty() && (rest[0] & 0x80);
  put_u32(out, static_cast<std::uint32_t>(rest.size() + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), rest.begin(), rest.end());
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(std::min(at_, bytes_.size())); }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return bytes_[at_++];
  }
  bool boolean() { return u8() != 0; }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    const auto v = load_u32(bytes_.data() + at_);
    at_ += 4;
    return v;
  }
  std::span<const std::uint8_t> bytes() {
    const auto n = u32();
    if (!need(n)) return {};
    const auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  std::string string() {
    const auto b = bytes();
    return std::string(b.begin(), b.end());
  }
  // An mpint that must be non-negative: its magnitude, leading zeros dropped.
  std::span<const std::uint8_t> mpint() {
    auto b = bytes();
    if (!b.empty() && (b[0] & 0x80)) ok_ = false;
    while (!b.empty() && b[0] == 0) b = b.subspan(1);
    return b;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The names of a comma-separated name-list.
inline std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The first of the client's names that the server lists too (RFC 4253 7.1).
inline std::optional<std::string> first_common(std::string_view client, std::string_view server) {
  const auto theirs = split_names(server);
  for (const auto& name : split_names(client)) {
    for (const auto& t : theirs) {
      if (t == name) return name;
    }
  }
  return std::nullopt;
}

}  // namespace skarn::proxy::ssh::wire
