#include "skarn-lib/app/api/proxy_handlers.h"


#include <fmt/format.h>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/app/outbound/proxy_view.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

using ProxyHandler = std::function<asio::awaitable<Response>(Request&, proxy::AnyOutboundHandler)>;

// The lookup layer: the {name} segment becomes the outbound it names, or
// 404 "<what> <name> not found".
Handler find_by_name(outbound::OutboundManagerPtr manager, std::string what, ProxyHandler inner) {
  return [manager, what, inner](Request& request) -> asio::awaitable<Response> {
    std::string name = request.params.at(0);
    auto handler = co_await manager->get_outbound_locked(name);
    if (!handler) co_return Response::text(404, fmt::format("{} {} not found", what, name));
    // Named: GCC 12 destroys temporaries inside a co_await expression twice.
    auto answer = inner(request, std::move(handler));
    co_return co_await std::move(answer);
  };
}

// Latency tests arrive with the proxy groups' latency keeper.
asio::awaitable<Response> delay_unavailable(Request&, proxy::AnyOutboundHandler) {
  co_return Response::text(501, "delay tests are not available in this build");
}

}  // namespace

std::string proxy_id(const std::string& name) { return outbound::proxy_id(name); }

asio::awaitable<nlohmann::json> proxy_view(proxy::AnyOutboundHandler handler, const remote::ProxyManager* records) {
  co_return co_await outbound::get_proxy_info(std::move(handler), records);
}

void add_proxy_routes(RouteTable& routes, const ApiContext& context) {
  auto manager = context.outbound_manager;
  auto cache = context.cache;

  // The engine's manager keeps latency records; a test's table has none.
  auto built = std::dynamic_pointer_cast<outbound::OutboundManagerImpl>(manager);
  remote::ProxyManagerPtr records = built ? built->proxy_manager() : nullptr;
  routes.add("GET", "/proxies", [manager, records](Request&) -> asio::awaitable<Response> {
    auto all = manager->all_outbounds();  // copied under the lock; views built after
    nlohmann::json proxies = nlohmann::json::object();
    for (auto& h : all) {
      std::string name = h->name();
      auto view = proxy_view(h, records.get());
      proxies[name] = co_await std::move(view);
    }
    nlohmann::json answer = nlohmann::json::object();
    answer["proxies"] = std::move(proxies);
    co_return Response::json(answer.dump());
  });

  routes.add("GET", "/proxies/{name}",
             find_by_name(manager, "proxy", [records](Request&, proxy::AnyOutboundHandler h) -> asio::awaitable<Response> {
               auto building = proxy_view(std::move(h), records.get());
               auto view = co_await std::move(building);
               co_return Response::json(view.dump());
             }));

  routes.add("PUT", "/proxies/{name}",
             find_by_name(manager, "proxy",
                          [cache](Request& request, proxy::AnyOutboundHandler h) -> asio::awaitable<Response> {
                            nlohmann::json body;
                            if (auto refusal = read_json_body(request, body)) co_return std::move(*refusal);
                            if (!body.is_object()) co_return json_record_mismatch("invalid type: expected struct UpdateProxyRequest");
                            auto it = body.find("name");
                            if (it == body.end()) co_return json_record_mismatch("missing field `name`");
                            if (!it->is_string()) co_return json_record_mismatch("name: invalid type: expected a string");
                            std::string member = it->get<std::string>();
                            const std::string group_name = h->name();
                            // Only selection groups can be chosen by hand.
                            auto* group = h->as_group();
                            if (!group || h->proto() != proxy::OutboundType::Selector) {
                              co_return Response::text(404, fmt::format("proxy {} is not a Select", group_name));
                            }
                            auto selected = co_await group->select(member);
                            if (!selected) {
                              co_return Response::text(400, fmt::format("select {} for {} failed with error: {}", member,
                                                                        group_name, selected.error().display()));
                            }
                            if (cache && cache->store()) cache->set_selected(group_name, member);
                            co_return Response::json(
                                nlohmann::json{{"message", fmt::format("selected proxy {} for {}", member, group_name)}}
                                    .dump(),
                                202);
                          }));

  routes.add("GET", "/proxies/{name}/delay", find_by_name(manager, "proxy", delay_unavailable));
  routes.add("GET", "/group/{name}/delay", find_by_name(manager, "group", delay_unavailable));
}

}  // namespace skarn::app::api
