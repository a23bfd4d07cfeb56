#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// `skarn ctl` talks to `skarn run` over a Unix socket in the runtime
// directory. One request per connection, the arguments of one packet-family
// control call:
//   request:  u8 call, u8 argument count, per argument u32 length + bytes
//   response: u32 status, u32 length + the call's blob (empty without one)
// Integers are big-endian. The socket is the owner's only (mode 0600).
namespace skarn::cli::ctl {

inline constexpr const char* kSocketName = "skarn-ctl.sock";
inline constexpr std::size_t kMaxFrame = 1u << 20;

enum class Call : std::uint8_t {
  Mode = 0,           // mode number as text
  Snapshot = 1,       // group
  Select = 2,         // group, member
  Latency = 3,        // group, url, time-out in ms as text
  ActiveLatency = 4,  // likewise
  Telemetry = 5,      // limit as text
  Reset = 6,
  Close = 7,          // a "QVC1" request
};

struct Request {
  Call call = Call::Mode;
  std::vector<std::string> args;
};

struct Response {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> blob;
};

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

inline bool write_u32(int fd, std::uint32_t v) {
  std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  return write_all(fd, b, 4);
}

inline std::optional<std::uint32_t> read_u32(int fd) {
  std::uint8_t b[4];
  if (!read_all(fd, b, 4)) return std::nullopt;
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// A length and that many bytes, at most kMaxFrame.
inline std::optional<std::string> read_chunk(int fd) {
  auto len = read_u32(fd);
  if (!len || *len > kMaxFrame) return std::nullopt;
  std::string bytes(*len, '\0');
  if (!read_all(fd, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

inline std::optional<sockaddr_un> socket_address(const std::string& runtime_dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = runtime_dir + "/" + kSocketName;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  path.copy(addr.sun_path, path.size());
  return addr;
}

}  // namespace skarn::cli::ctl
