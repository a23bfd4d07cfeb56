#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

// The transport slot of the stream outbounds: one call that layers a
// transport (TLS, WebSocket, HTTP/2, gRPC, v2ray-plugin ...) over a stream.
namespace skarn::proxy::transport {

// Runs the layer that `transport` names over `stream` and returns its
// stream, or the layer's own error unchanged (no time-out, no log line, no
// added context). The stream is consumed in every case. A kind this build
// does not carry fails with "<kind> transport is not supported".
asio::awaitable<Result<ProxyStreamPtr>> proxy_stream(const Transport& transport, ProxyStreamPtr stream);

// The slots of an outbound in the order they apply: `first` (tls) over the
// dialed connection, `second` (transport) over what the first produced.
// An empty slot is skipped.
asio::awaitable<Result<ProxyStreamPtr>> apply_slots(ProxyStreamPtr stream, const std::optional<Transport>& first,
                                                    const std::optional<Transport>& second);
asio::awaitable<Result<ProxyStreamPtr>> apply_slots(ProxyStreamPtr stream, const std::optional<Transport>& only);

// "Tls", "Reality", "Grpc", "H2", "Ws", "ShadowTls", "SimpleObfsHttp",
// "SimpleObfsTls", "V2rayPlugin".
const char* kind_name(const Transport& transport);

}  // namespace skarn::proxy::transport
