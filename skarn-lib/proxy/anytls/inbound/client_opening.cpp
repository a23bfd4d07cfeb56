/*
 * Reads the part of a connection that follows a matching password hash. skip_preamble_padding has
 * to run first, leaving the stream at the first frame; read_stream_opening then takes frames until
 * a PSH yields the stream id, destination and leftover data. Each failure is logged here, so the
 * caller only needs to drop the connection.
 */
#include "skarn-lib/proxy/anytls/inbound/client_opening.h"

#include <array>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/anytls/anytls_frame.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::anytls {

namespace {

constexpr std::string_view kAnytlsOpeningLog = "skarn::proxy::anytls";

// The destination at the front of a PSH frame's data. A frame that ends
// inside the address is "early eof".
Result<std::pair<session::SocksAddr, std::size_t>> frame_destination(std::span<const std::uint8_t> data) {
  if (data.empty()) return SkarnError::other("early eof");
  auto parsed = socks::parse_socks_addr(data);
  // Matches the parser's error by its text, so this line depends on that exact wording.
  if (!parsed.ok() && parsed.error().display() == "invalid buf") return SkarnError::other("early eof");
  return parsed;
}

}  // namespace

asio::awaitable<bool> skip_preamble_padding(ProxyStream& stream, const std::string& peer) {
  std::array<std::uint8_t, 2> length{};
  auto got = co_await read_exact(stream, asio::buffer(length));
  if (!got.ok()) {
    log::debug(kAnytlsOpeningLog, "anytls inbound failed to read padding length from {}: {}", peer,
               got.ec.message());
    co_return false;
  }
  // High byte first: 0x12 0x34 gives 4660, skipped below as one read of 4096 and one of 564. Zero
  // skips the loop and succeeds.
  std::size_t left = (std::size_t{length[0]} << 8) | length[1];
  std::array<std::uint8_t, 4096> discard{};
  while (left > 0) {
    got = co_await read_exact(stream, asio::buffer(discard.data(), std::min(left, discard.size())));
    if (!got.ok()) {
      log::debug(kAnytlsOpeningLog, "anytls inbound failed to skip padding from {}: {}", peer, got.ec.message());
      co_return false;
    }
    left -= got.n;
  }
  co_return true;
}

asio::awaitable<std::optional<StreamOpening>> read_stream_opening(ProxyStream& stream, const std::string& peer) {
  // Optional, so that a stream id of 0 counts as a SYN like any other id.
  std::optional<std::uint32_t> syn;
  for (;;) {
    auto frame = co_await read_anytls_frame(stream);
    if (!frame.ok()) {
      log::debug(kAnytlsOpeningLog, "anytls inbound failed to read handshake frame from {}: {}", peer,
                 frame.error().display());
      co_return std::nullopt;
    }
    switch (frame->command) {
      case kCmdSyn:
        // The first SYN settles the id that every later SYN and PSH must carry.
        if (!syn) {
          syn = frame->stream_id;
        } else if (*syn != frame->stream_id) {
          log::warn(kAnytlsOpeningLog, "anytls inbound received mismatched SYN stream_id={} (expected {}) from {}",
                    frame->stream_id, *syn, peer);
          co_return std::nullopt;
        }
        break;
      case kCmdPsh: {
        if (!syn) {
          log::warn(kAnytlsOpeningLog, "anytls inbound missing SYN before PSH from {}", peer);
          co_return std::nullopt;
        }
        if (frame->stream_id != *syn) {
          log::warn(kAnytlsOpeningLog, "anytls inbound received PSH on stream_id={} (expected {}) from {}",
                    frame->stream_id, *syn, peer);
          co_return std::nullopt;
        }
        auto parsed = frame_destination(frame->data);
        if (!parsed.ok()) {
          log::debug(kAnytlsOpeningLog, "anytls inbound failed to parse destination from {}: {}", peer,
                     parsed.error().display());
          co_return std::nullopt;
        }
        StreamOpening opening;
        opening.stream_id = *syn;
        opening.destination = std::move(parsed->first);
        // With 20 bytes of data and a 7-byte IPv4 address, the last 13 become early data; an
        // address that fills the frame leaves it empty.
        opening.early_data.assign(frame->data.begin() + static_cast<std::ptrdiff_t>(parsed->second),
                                  frame->data.end());
        co_return opening;
      }
      case kCmdFin:
      case kCmdAlert:
        log::debug(kAnytlsOpeningLog, "anytls inbound received early {} from {}", frame->command, peer);
        co_return std::nullopt;
      default:
        // Leaves the switch only; the loop goes on with the next frame, and the deadline set in
        // serve bounds the wait.
        break;  // settings and commands this side does not know
    }
  }
}

}  // namespace skarn::proxy::anytls
