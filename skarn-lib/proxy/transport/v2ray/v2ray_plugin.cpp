/*
 * Stacks up to two client layers on a connected stream, handing ownership of the stream from one
 * layer to the next.
 */
#include "skarn-lib/proxy/transport/v2ray/v2ray_plugin.h"

#include "skarn-lib/proxy/transport/tls.h"
#include "skarn-lib/proxy/transport/ws/ws_layer.h"

namespace skarn::proxy::transport {

asio::awaitable<Result<ProxyStreamPtr>> v2ray_plugin_proxy_stream(const V2rayPluginOptions& options,
                                                                  ProxyStreamPtr stream) {
  if (options.tls) {
    auto secured = co_await tls_proxy_stream(*options.tls, std::move(stream));
    if (!secured.ok()) co_return std::move(secured).error();
    // The secured stream takes the old one's place, so the WebSocket step below is the same with
    // or without TLS.
    stream = std::move(secured).value();
  }
  WsOptions ws;
  ws.host = options.host;
  ws.port = options.port;
  ws.path = options.path;
  ws.headers = options.headers;
  co_return co_await ws_proxy_stream(ws, std::move(stream));
}

}  // namespace skarn::proxy::transport
