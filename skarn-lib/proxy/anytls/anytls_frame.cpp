/*
 * Builds and parses AnyTLS frames, either in memory or directly on a stream. The size check, the
 * header layout and the read error mapping each sit in one helper, so the buffer and stream paths
 * agree on them. The opening burst is composed from the same append function, and alert data is
 * turned into valid UTF-8 before it is used as text.
 */
#include "skarn-lib/proxy/anytls/anytls_frame.h"

#include <boost/asio/error.hpp>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::anytls {

namespace {

// Three lines parted by newlines with none at the end, 71 bytes in all. The frame tests compare it
// byte for byte.
constexpr std::string_view kAnytlsSettingsText =
    "v=2\nclient=skarn-rs/0.10.8\npadding-md5=47edb1f4ed8a99480bf416d178311f10";

SkarnError oversized_frame_error() {
  return io_error(IoKind::InvalidInput, "anytls frame payload exceeds 65535 bytes");
}

SkarnError frame_read_error(const ErrorCode& ec) {
  if (ec == asio::error::eof) return io_error(IoKind::UnexpectedEof, "unexpected eof");
  return SkarnError::io(ec);
}

// The length of the valid UTF-8 sequence at `p`, or 0 when the
// bytes there do not start one.
std::size_t utf8_sequence_length(std::span<const std::uint8_t> s, std::size_t p) {
  const std::uint8_t c = s[p];
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // `min` is the smallest code point that needs this many bytes. It rejects overlong forms: C0 80
  // decodes to 0, which is below 0x80.
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (p + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((s[p + i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (s[p + i] & 0x3F);
  }
  // Surrogates and values above U+10FFFF are no valid characters even when the byte pattern fits.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string_view client_settings_text() { return kAnytlsSettingsText; }

PasswordHash anytls_password_hash(std::string_view password) { return utils::sha256(password); }

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint8_t command, std::uint32_t stream_id,
                                                        std::uint16_t length) {
  return {command,
          static_cast<std::uint8_t>(stream_id >> 24),
          static_cast<std::uint8_t>(stream_id >> 16),
          static_cast<std::uint8_t>(stream_id >> 8),
          static_cast<std::uint8_t>(stream_id),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Result<void> append_anytls_frame(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint32_t stream_id,
                                 std::span<const std::uint8_t> data) {
  // Checked before the cast below, which would otherwise cut 65536 down to a length of 0. `data`
  // must not point into `out`, because the first insert may move the buffer.
  if (data.size() > kMaxFramePayload) return oversized_frame_error();
  const auto header = frame_header(command, stream_id, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return ok();
}

Result<std::vector<std::uint8_t>> encode_anytls_frame(std::uint8_t command, std::uint32_t stream_id,
                                                      std::span<const std::uint8_t> data) {
  // Checked here as well, so that oversized data reserves no memory and the append below cannot
  // fail.
  if (data.size() > kMaxFramePayload) return oversized_frame_error();
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderSize + data.size());
  (void)append_anytls_frame(out, command, stream_id, data);
  return out;
}

asio::awaitable<Result<void>> write_anytls_frame(ProxyStream& stream, std::uint8_t command,
                                                 std::uint32_t stream_id, std::span<const std::uint8_t> data) {
  // Nothing is on the wire yet when this fails. The caller keeps `stream` and the bytes behind
  // `data` alive until the coroutine ends, and does not overlap two calls on one stream, because
  // header and data go out in separate writes.
  if (data.size() > kMaxFramePayload) co_return oversized_frame_error();
  const auto header = frame_header(command, stream_id, static_cast<std::uint16_t>(data.size()));
  auto wrote = co_await write_all(stream, asio::buffer(header));
  if (!wrote.ok()) co_return SkarnError::io(wrote.ec);
  if (!data.empty()) {
    wrote = co_await write_all(stream, asio::buffer(data.data(), data.size()));
    if (!wrote.ok()) co_return SkarnError::io(wrote.ec);
  }
  co_return ok();
}

asio::awaitable<Result<Frame>> read_anytls_frame(ProxyStream& stream) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  auto got = co_await read_exact(stream, asio::buffer(header));
  if (!got.ok()) co_return frame_read_error(got.ec);
  Frame frame;
  frame.command = header[0];
  frame.stream_id = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                    (std::uint32_t{header[3]} << 8) | header[4];
  // The length is at most 65535 by its two bytes, which bounds the allocation. Bytes 1 and 44 mean
  // 300.
  frame.data.resize((std::size_t{header[5]} << 8) | header[6]);
  if (!frame.data.empty()) {
    got = co_await read_exact(stream, asio::buffer(frame.data));
    if (!got.ok()) co_return frame_read_error(got.ec);
  }
  co_return frame;
}

std::vector<std::uint8_t> opening_burst(const PasswordHash& hash, const session::SocksAddr& destination) {
  std::vector<std::uint8_t> address;
  socks::write_socks_addr(destination, address);
  const auto settings = client_settings_text();
  std::vector<std::uint8_t> out;
  // For an IPv4 destination this is 32 + 2 + 21 + 71 + 7 = 133 bytes.
  out.reserve(hash.size() + 2 + 3 * kFrameHeaderSize + settings.size() + address.size());
  out.insert(out.end(), hash.begin(), hash.end());
  // The 16-bit padding length, zero, so the first frame follows at once.
  out.push_back(0);
  out.push_back(0);
  const std::span<const std::uint8_t> settings_bytes(reinterpret_cast<const std::uint8_t*>(settings.data()),
                                                     settings.size());
  // Neither can exceed a frame: the settings are fixed, an address is at
  // most 259 bytes.
  (void)append_anytls_frame(out, kCmdSettings, 0, settings_bytes);
  (void)append_anytls_frame(out, kCmdSyn, kClientStreamId, {});
  (void)append_anytls_frame(out, kCmdPsh, kClientStreamId, address);
  return out;
}

std::string alert_text(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t p = 0; p < data.size();) {
    const std::size_t n = utf8_sequence_length(data, p);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the scan can pick up a valid character right behind a bad
      // one. A cut-off E2 82 therefore gives two replacement characters.
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(data.data() + p), n);
    p += n;
  }
  return out;
}

}  // namespace skarn::proxy::anytls
