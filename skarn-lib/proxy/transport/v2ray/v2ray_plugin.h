#pragma once

#include <boost/asio/awaitable.hpp>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::transport {

// The v2ray-plugin client in its WebSocket mode: TLS when the options carry
// it, then a WebSocket (no early data) to host:port and path. Either layer's
// error ends it unchanged; with a failed handshake no upgrade request goes
// out.
asio::awaitable<Result<ProxyStreamPtr>> v2ray_plugin_proxy_stream(const V2rayPluginOptions& options,
                                                                  ProxyStreamPtr stream);

}  // namespace skarn::proxy::transport
