#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/app/api/http_message.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The "/proxies" and "/group" routes: every outbound's view, one outbound's
// view, choosing a selector's member, and the lookup layers for {name}.
namespace skarn::app::api {

void add_proxy_routes(class RouteTable& routes, const ApiContext& context);

// The controller's view of one outbound: the group's or the proxy's own
// fields, then the common ones ("id", "history", "alive", "name", "type",
// "udp", ...) written over them.
boost::asio::awaitable<nlohmann::json> proxy_view(proxy::AnyOutboundHandler handler,
                                                  const remote::ProxyManager* records = nullptr);

// The delay query: "url" and "timeout" (milliseconds, 0 to 65535), both
// required; the refusal when it does not fit.
std::optional<Response> read_delay_query(const Request& request, std::string& url,
                                         std::chrono::milliseconds& timeout);

// One URL test of a plain outbound (recorded in its history): 200
// {"delay","overall"} in whole milliseconds, or 400 "get delay for {} failed
// with error: {}".
boost::asio::awaitable<Response> single_delay(remote::ProxyManager& records, proxy::AnyOutboundHandler handler,
                                              std::string url, std::chrono::milliseconds timeout);

// The name-based UUID (version 5, ISO OID namespace) an outbound is known by.
std::string proxy_id(const std::string& name);

}  // namespace skarn::app::api
