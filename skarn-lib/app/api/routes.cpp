#include "skarn-lib/app/api/routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/app/api/config_handlers.h"
#include "skarn-lib/app/api/connection_handlers.h"
#include "skarn-lib/app/api/dashboard_files.h"
#include "skarn-lib/app/api/dns_handlers.h"
#include "skarn-lib/app/api/flow_handlers.h"
#include "skarn-lib/app/api/proxy_handlers.h"
#include "skarn-lib/app/api/rule_handlers.h"
#include "skarn-lib/app/api/status_handlers.h"
#include "skarn-lib/app/api/stream_handlers.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

// A route whose subsystem is not part of this build yet: registered, so
// methods and authentication behave as they will, answering 501.
Handler unavailable(std::string what) {
  return [what](Request&) -> asio::awaitable<Response> {
    co_return Response::text(501, fmt::format("{} is not available in this build", what));
  };
}

// The engine has no proxy or rule providers yet: both tables are empty, so
// every named provider is unknown.
void add_provider_routes(RouteTable& routes) {
  auto empty_list = [](Request&) -> asio::awaitable<Response> {
    co_return Response::json(R"({"providers":{}})");
  };
  auto no_proxy_provider = [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(404, fmt::format("proxy provider {} not found", request.params.at(0)));
  };
  auto no_rule_provider = [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(404, fmt::format("rule provider {} not found", request.params.at(0)));
  };
  routes.add("GET", "/providers/proxies", empty_list);
  routes.add("GET", "/providers/proxies/{provider_name}", no_proxy_provider);
  routes.add("PUT", "/providers/proxies/{provider_name}", no_proxy_provider);
  routes.add("GET", "/providers/proxies/{provider_name}/healthcheck", no_proxy_provider);
  routes.add("GET", "/providers/proxies/{provider_name}/{proxy_name}", no_proxy_provider);
  routes.add("GET", "/providers/proxies/{provider_name}/{proxy_name}/healthcheck", no_proxy_provider);
  routes.add("GET", "/providers/rules", empty_list);
  routes.add("GET", "/providers/rules/{provider_name}", no_rule_provider);
  routes.add("PUT", "/providers/rules/{provider_name}", no_rule_provider);
  routes.add("GET", "/providers/rules/{provider_name}/rules", no_rule_provider);
  routes.add("GET", "/providers/rules/{provider_name}/match", no_rule_provider);
}

void add_dashboard_routes(RouteTable& routes, const ApiContext& context) {
  if (!context.settings.external_ui) return;
  // An absolute directory stands by itself; a relative one is below the
  // working directory.
  auto files = std::make_shared<DashboardFiles>(context.working_dir / *context.settings.external_ui);
  routes.add(
      "GET", "/ui",
      [](Request&) -> asio::awaitable<Response> {
        Response r = Response::empty(303);
        r.headers.set("location", "/ui/");
        co_return r;
      },
      RouteTable::Group::Dashboard);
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
  add_stream_routes(r, context);  // "/ws/traffic", "/logs", "/traffic"

  // Live streams over WebSocket.
  for (const char* stream : {"/ws/connections", "/ws/memory", "/ws/logs", "/ws/flows"}) {
    r.add("GET", stream, unavailable("the WebSocket stream"));
  }

  add_config_routes(r, context);  // "/configs"
  add_rule_routes(r, context);  // "/rules"

  add_proxy_routes(r, context);  // "/group/{name}/delay", "/proxies..."
  add_provider_routes(r);
  add_connection_routes(r, context);
  add_flow_routes(r, context);  // "/flows"
  add_dns_routes(r, context);  // "/dns/query"

  add_dashboard_routes(r, context);
  return routes;
}

}  // namespace skarn::app::api
