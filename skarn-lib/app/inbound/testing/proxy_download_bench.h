#pragma once

#include <cstdint>
#include <optional>

#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

// What the proxy benchmarks share: the site they download from and our
// mixed port in front of the outbound they time, beside a peer client
// against the same server.
namespace skarn::app::inbound::testing {

// nginx serving `bytes` of data as /big.bin. The file is written out, not
// sparse: nginx zero-filling the pages of a sparse file on each read took
// more of the machine than either client. None when nginx is missing.
std::optional<proxy::testing::Nginx> nginx_with_download(std::uintmax_t bytes);

// Our mixed port on `engine`, the engine's Dispatcher in global mode with
// `handler` as "GLOBAL"; its port once it accepts connections, else 0.
std::uint16_t serve_mixed_global(proxy::testing::EngineThread& engine, proxy::AnyOutboundHandler handler);

// One curl download of /big.bin from nginx on `site` through the SOCKS5
// proxy on `proxy`; whether all `bytes` came.
bool download_through(std::uint16_t proxy, std::uint16_t site, std::uintmax_t bytes);

}  // namespace skarn::app::inbound::testing
