#include "skarn-lib/app/api/rule_handlers.h"

#include <nlohmann/json.hpp>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/app/router/rule_router.h"

namespace skarn::app::api {

void add_rule_routes(RouteTable& routes, const ApiContext& context) {
  // The rule list never changes while a component set runs: read without a
  // lock. A router that is not the profile's (a test's) has no list.
  auto router = std::dynamic_pointer_cast<router::RuleRouter>(context.router);
  routes.add("GET", "/rules", [router](Request&) -> boost::asio::awaitable<Response> {
    nlohmann::json rules = nlohmann::json::array();
    if (router) {
      for (const auto& entry : router->rules()) {
        nlohmann::json view = entry.matcher->api_view();
        if (entry.interface) view["interface"] = *entry.interface;
        rules.push_back(std::move(view));
      }
    }
    nlohmann::json answer = nlohmann::json::object();
    answer["rules"] = std::move(rules);
    co_return Response::json(answer.dump());
  });
}

}  // namespace skarn::app::api
