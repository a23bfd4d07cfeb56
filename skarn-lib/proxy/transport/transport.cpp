/*
 * Chooses the layer function for a transport by the alternative its variant holds, and stacks up
 * to two such layers on a connection. Ownership of the stream passes into a layer and comes back
 * inside the result, so after a failure there is no stream left to fall back on. The options are
 * taken by reference and must outlive the awaited call.
 */
#include "skarn-lib/proxy/transport/transport.h"

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/transport/grpc.h"
#include "skarn-lib/proxy/transport/h2.h"
#include "skarn-lib/proxy/transport/reality/reality_layer.h"
#include "skarn-lib/proxy/transport/shadow_tls/shadow_tls.h"
#include "skarn-lib/proxy/transport/tls.h"
#include "skarn-lib/proxy/transport/v2ray/v2ray_plugin.h"
#include "skarn-lib/proxy/transport/ws/ws_layer.h"

namespace skarn::proxy::transport {

const char* kind_name(const Transport& transport) {
  // Indexed by the variant's alternative, so the order must match the declaration of Transport.
  // The assertion below catches a wrong count but not two names swapped.
  static constexpr const char* kNames[] = {"Tls",       "Reality",        "Grpc",          "H2",         "Ws",
                                           "ShadowTls", "SimpleObfsHttp", "SimpleObfsTls", "V2rayPlugin"};
  static_assert(std::size(kNames) == std::variant_size_v<Transport>);
  return kNames[transport.index()];
}

asio::awaitable<Result<ProxyStreamPtr>> proxy_stream(const Transport& transport, ProxyStreamPtr stream) {
  if (const auto* tls = std::get_if<TlsOptions>(&transport)) co_return co_await tls_proxy_stream(*tls, std::move(stream));
  if (const auto* reality = std::get_if<RealityOptions>(&transport))
    co_return co_await reality_proxy_stream(*reality, std::move(stream));
  if (const auto* grpc = std::get_if<GrpcOptions>(&transport))
    co_return co_await grpc_proxy_stream(*grpc, std::move(stream));
  if (const auto* h2 = std::get_if<H2Options>(&transport)) co_return co_await h2_proxy_stream(*h2, std::move(stream));
  if (const auto* ws = std::get_if<WsOptions>(&transport)) co_return co_await ws_proxy_stream(*ws, std::move(stream));
  if (const auto* shadow = std::get_if<ShadowTlsOptions>(&transport))
    co_return co_await shadow_tls_proxy_stream(*shadow, std::move(stream));
  if (const auto* plugin = std::get_if<V2rayPluginOptions>(&transport))
    co_return co_await v2ray_plugin_proxy_stream(*plugin, std::move(stream));
  // SimpleObfsHttp and SimpleObfsTls have no branch above and end here, for example with
  // "SimpleObfsHttp transport is not supported". A new alternative without a branch would do the
  // same.
  co_return io_error(IoKind::Other, fmt::format("{} transport is not supported", kind_name(transport)));
}

asio::awaitable<Result<ProxyStreamPtr>> apply_slots(ProxyStreamPtr stream, const std::optional<Transport>& first,
                                                    const std::optional<Transport>& second) {
  for (const auto* slot : {&first, &second}) {
    if (!*slot) continue;
    // `stream` is empty after this move until the layered one is assigned below. An error
    // therefore returns at once, before the second slot could be given an empty stream.
    auto layered = co_await proxy_stream(**slot, std::move(stream));
    if (!layered.ok()) co_return std::move(layered).error();
    stream = std::move(layered).value();
  }
  co_return std::move(stream);
}

asio::awaitable<Result<ProxyStreamPtr>> apply_slots(ProxyStreamPtr stream, const std::optional<Transport>& only) {
  // With an empty slot the caller gets its own stream back, with no layer added.
  if (!only) co_return std::move(stream);
  co_return co_await proxy_stream(*only, std::move(stream));
}

}  // namespace skarn::proxy::transport
