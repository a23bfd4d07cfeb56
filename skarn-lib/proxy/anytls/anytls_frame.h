#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

// The AnyTLS wire forms both sides share. After the TLS handshake the
// client sends a preamble (SHA-256 of the password, a 16-bit padding length
// and that much padding); from then on both directions are frames: a
// command byte, a 32-bit stream id and a 16-bit length (all big-endian),
// then that many data bytes. One TLS connection carries one stream, always
// stream 1; the client sends no padding and answers no command.
namespace skarn::proxy::anytls {

enum Command : std::uint8_t {
  kCmdSyn = 1,
  kCmdPsh = 2,
  kCmdFin = 3,
  kCmdSettings = 4,
  kCmdAlert = 5,
};

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFramePayload = 65535;
// What the senders put in one PSH frame.
inline constexpr std::size_t kChunkSize = 16 * 1024;
inline constexpr std::uint32_t kClientStreamId = 1;

using PasswordHash = std::array<std::uint8_t, 32>;

// "v=2\nclient=skarn-rs/0.10.8\npadding-md5=47edb1f4ed8a99480bf416d178311f10":
// the client's settings frame data (the digest names the padding scheme
// servers expect; this client pads nothing).
std::string_view client_settings_text();

// SHA-256 of the password's bytes.
PasswordHash anytls_password_hash(std::string_view password);

struct Frame {
  std::uint8_t command = 0;
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> data;
};

// The 7-byte header of a frame with `length` data bytes.
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint8_t command, std::uint32_t stream_id,
                                                        std::uint16_t length);

// Header and data in one buffer of exactly 7 + data.size() bytes. Data of
// 65,536 bytes or more: invalid input "anytls frame payload exceeds 65535
// bytes".
Result<std::vector<std::uint8_t>> encode_anytls_frame(std::uint8_t command, std::uint32_t stream_id,
                                                      std::span<const std::uint8_t> data);
// Appends the frame to `out` (same check, nothing appended on failure).
Result<void> append_anytls_frame(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint32_t stream_id,
                                 std::span<const std::uint8_t> data);

// Writes one frame completely, without flushing. The size check fails with
// the encoder's error; a write error is the stream's.
asio::awaitable<Result<void>> write_anytls_frame(ProxyStream& stream, std::uint8_t command,
                                                 std::uint32_t stream_id, std::span<const std::uint8_t> data);

// Reads one whole frame. A stream that ends anywhere in it, before its
// first byte too, is an unexpected end ("unexpected eof"); other read
// errors are the stream's.
asio::awaitable<Result<Frame>> read_anytls_frame(ProxyStream& stream);

// What the client sends right after the TLS handshake, in one buffer: the
// password hash, padding length 0, the settings frame, SYN on stream 1 and
// the first PSH on stream 1 carrying `destination` in the SOCKS wire form.
std::vector<std::uint8_t> opening_burst(const PasswordHash& hash, const session::SocksAddr& destination);

// An alert's text with invalid UTF-8 replaced by U+FFFD.
std::string alert_text(std::span<const std::uint8_t> data);

}  // namespace skarn::proxy::anytls
