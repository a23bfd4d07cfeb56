#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

// What the AnyTLS inbound reads from a client once the password hash has
// matched: the preamble's padding, then frames up to the stream's SYN and
// its first PSH, which names the destination. Every refusal is logged with
// the peer (`peer`) and yields nothing; nothing is sent back.
namespace skarn::proxy::anytls {

struct StreamOpening {
  std::uint32_t stream_id = 0;
  session::SocksAddr destination;
  // Bytes behind the address in the first PSH: the stream's first data.
  std::vector<std::uint8_t> early_data;
};

// Reads the 16-bit padding length and skips that many bytes.
asio::awaitable<bool> skip_preamble_padding(ProxyStream& stream, const std::string& peer);

// Reads frames until the stream is opened. SYN fixes the stream id (a
// repeat of it is ignored, another id refuses); PSH before SYN, on another
// id, or whose data is no address refuses; FIN or an alert first refuses;
// settings and unknown commands are skipped.
asio::awaitable<std::optional<StreamOpening>> read_stream_opening(ProxyStream& stream, const std::string& peer);

}  // namespace skarn::proxy::anytls
