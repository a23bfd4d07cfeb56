/*
 * Builds the complete route table of the API from the context. Each group of handlers adds its own
 * routes to the same table, and the dashboard's file routes come last, if a directory is
 * configured. The table is handed out as const, so no routes are added through it once it is
 * built.
 */
#include "skarn-lib/app/api/routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/app/api/config_handlers.h"
#include "skarn-lib/app/api/connection_handlers.h"
#include "skarn-lib/app/api/dashboard_files.h"
#include "skarn-lib/app/api/dns_handlers.h"
#include "skarn-lib/app/api/flow_handlers.h"
#include "skarn-lib/app/api/provider_handlers.h"
#include "skarn-lib/app/api/proxy_handlers.h"
#include "skarn-lib/app/api/rule_handlers.h"
#include "skarn-lib/app/api/status_handlers.h"
#include "skarn-lib/app/api/stream_handlers.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

void add_dashboard_routes(RouteTable& routes, const ApiContext& context) {
  // Without a configured directory no "/ui" route exists, and such paths are simply not found.
  if (!context.settings.external_ui) return;
  // An absolute directory stands by itself; a relative one is below the
  // working directory.
  auto files = std::make_shared<DashboardFiles>(context.working_dir / *context.settings.external_ui);
  // The prefix route below needs the final slash and so does not cover plain "/ui"; this one sends
  // the browser there.
  routes.add(
      "GET", "/ui",
      [](Request&) -> asio::awaitable<Response> {
        Response r = Response::empty(303);
        r.headers.set("location", "/ui/");
        co_return r;
      },
      RouteTable::Group::Dashboard);
  // The handler shares ownership of files, which therefore lives as long as the table.
  routes.add_prefix(
      "/ui/", [files](Request& request) -> asio::awaitable<Response> { co_return co_await files->serve(request); },
      RouteTable::Group::Dashboard);
}

}  // namespace

std::shared_ptr<const RouteTable> build_routes(const ApiContext& context) {
  auto routes = std::make_shared<RouteTable>();
  RouteTable& r = *routes;

  // Top level.
  add_status_routes(r, context);  // "/", "/version", "/memory", "/user-stats", "/restart"
  add_stream_routes(r, context);  // "/ws/...", "/logs", "/traffic"

  add_config_routes(r, context);  // "/configs"
  add_rule_routes(r, context);  // "/rules"

  add_proxy_routes(r, context);  // "/group/{name}/delay", "/proxies..."
  add_provider_routes(r, context);  // "/providers..."
  add_connection_routes(r, context);
  add_flow_routes(r, context);  // "/flows"
  add_dns_routes(r, context);  // "/dns/query"

  add_dashboard_routes(r, context);
  return routes;
}

}  // namespace skarn::app::api
