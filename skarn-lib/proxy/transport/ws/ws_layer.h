#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

// The WebSocket transport: the stream's bytes as binary messages of one
// WebSocket client connection.
namespace skarn::proxy::transport {

// Without early data (max_early_data 0) the opening handshake runs here:
// a status other than 101 fails with "invalid response". With early data
// the stream comes back at once and its first write carries up to
// max_early_data bytes in the request header early_data_header_name
// (URL-safe Base64, no padding); the handshake runs inside that write,
// which reports how many bytes went, and fails with "msg: websocket early
// data handshake failed" on a status other than 101. Reads and flushes
// wait for that handshake.
//
// Reads deliver the payload of binary messages; a close message ends the
// stream; a text message fails the read (protocol error, "ws invalid
// message type" in the log); any receive failure is a broken pipe from
// then on. Each write is one binary message; shutdown sends a close message.
asio::awaitable<Result<ProxyStreamPtr>> ws_proxy_stream(const WsOptions& options, ProxyStreamPtr stream);

// The request-target and headers of the opening request, in order after
// the ones the WebSocket library writes itself (Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key): Host (unless the options'
// headers carry one, in any case), then the options' headers, then the
// early-data header with its placeholder. Fails (invalid input) on a path,
// header name or value that cannot go into a request.
struct WsRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};
Result<WsRequest> ws_request(const WsOptions& options);

}  // namespace skarn::proxy::transport
