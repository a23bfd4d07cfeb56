/*
 * Answers small status requests as JSON built from constants, a memory reading and the statistics
 * taken from the context, and refuses a restart with 403. The per-user route passes its map
 * through user_stats_json, the one place that decides which users appear.
 */
#include "skarn-lib/app/api/status_handlers.h"

#include <nlohmann/json.hpp>

#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/session/process_memory.h"

namespace skarn::app::api {

// Users with both counters at zero are left out: alice 0/0 and bob 5 down, 0 up give
// {"bob":{"download":5,"upload":0}}. ordered_json keeps insertion order, so the map's order
// reaches the text.
std::string user_stats_json(const std::map<std::string, dispatcher::UserTraffic>& users) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, t] : users) {  // std::map: ascending byte order
    if (t.upload == 0 && t.download == 0) continue;
    out[name] = nlohmann::ordered_json{{"download", t.download}, {"upload", t.upload}};
  }
  return out.dump();
}

void add_status_routes(RouteTable& routes, const ApiContext& context) {
  routes.add("GET", "/", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(nlohmann::ordered_json{{"hello", kEngineName}}.dump());
  });
  routes.add("GET", "/version", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(nlohmann::ordered_json{{"meta", true}, {"version", kEngineVersion}}.dump());
  });
  routes.add("GET", "/memory", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(
        nlohmann::ordered_json{{"inuse", session::process_resident_memory()}, {"oslimit", 0}}.dump());
  });
  // Copied out of the context at registration, so the handler holds no reference to `context`.
  routes.add("GET", "/user-stats", [statistics = context.statistics](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(user_stats_json(statistics->take_user_traffic()));
  });
  routes.add("POST", "/restart", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(403, "process restart is unavailable in embedded mode");
  });
}

}  // namespace skarn::app::api
