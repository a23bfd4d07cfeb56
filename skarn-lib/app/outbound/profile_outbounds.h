#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/internal_config.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The profile's plain outbounds for today's fixed outbound table, until the
// outbound manager with groups and providers builds them.
namespace skarn::app::outbound {

// One handler per proxy entry whose protocol has an outbound factory
// (outbound_factories.h), in profile order. An entry whose
// conversion fails is logged by the loader ("failed to load <kind> outbound
// <name>: <error>") and left out; a kind without an outbound yet is logged
// at warning level and left out. Never fails as a whole.
std::vector<proxy::AnyOutboundHandler> build_profile_outbounds(
    const config::OrderedTable<config::ProxyEntry>& proxies);

// Looks a handler up by name (the table the handlers are served from).
using FindOutbound = std::function<proxy::AnyOutboundHandler(const std::string&)>;

// Gives every handler that names a dialer proxy a ProxyConnector over DIRECT
// through that outbound; handlers naming the same dialer share one
// connector. Fails with "connector {} not found" for a missing name, and
// with "dialer proxy loop: a -> b -> a" when the names lead back to where
// they started (each connect would dial itself without end).
boost::asio::awaitable<Result<void>> register_dialer_connectors(const std::vector<proxy::AnyOutboundHandler>& handlers,
                                                         FindOutbound find);

}  // namespace skarn::app::outbound
