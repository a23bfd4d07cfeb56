#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The controller's view of an outbound or group: the kind's own keys (a
// group's group_map, a proxy's as_map), then the common keys written over
// them ("id", "history", "alive", "name", "type", "udp", and constant ones).
namespace skarn::app::outbound {

// The name-based UUID (version 5, ISO OID namespace) an outbound is known by.
std::string proxy_id(const std::string& name);

// `records` may be null: no history, alive.
boost::asio::awaitable<nlohmann::json> get_proxy_info(proxy::AnyOutboundHandler handler,
                                                      const remote::ProxyManager* records);
boost::asio::awaitable<nlohmann::json> proxy_to_map(const std::string& name, proxy::AnyOutboundHandler handler,
                                                    nlohmann::json view, const remote::ProxyManager* records);

}  // namespace skarn::app::outbound
