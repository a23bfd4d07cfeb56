/*
 * Turns each table entry into HTTP answers: two name-to-provider tables are built once, while
 * routes are registered, and the handlers share them through shared pointers and only read them.
 * For paths that name a provider, a lookup wrapper takes the name from the path, answers 404 if it
 * is unknown, and otherwise passes the provider, or one of its proxies, to the route's own code.
 * The two listing routes walk a whole table instead. Handlers are coroutine lambdas that read
 * their captures through the closure, so a stored handler and its Request must outlive the
 * coroutine they start.
 */
#include "skarn-lib/app/api/provider_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "skarn-lib/app/api/proxy_handlers.h"
#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/app/outbound/proxy_view.h"
#include "skarn-lib/app/remote_content_manager/rule_provider.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/utils/json_string.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

// A rule provider's rules as the controller lists them, at most this many.
constexpr std::size_t kListedProviderRules = 500;

using ProxyProviderTable = std::map<std::string, remote::ProxyProviderPtr>;
using ProviderHandler = std::function<asio::awaitable<Response>(Request&, remote::ProxyProviderPtr)>;
using ProviderProxyHandler =
    std::function<asio::awaitable<Response>(Request&, remote::ProxyProviderPtr, proxy::AnyOutboundHandler)>;

// Wraps the text in a one-key JSON object, with status 202 unless the caller passes another.
// dump() throws on invalid UTF-8, so keep to plain literals as the callers here do.
Response message(std::string text, unsigned status = 202) {
  return Response::json(nlohmann::json{{"message", std::move(text)}}.dump(), status);
}

// The lookup layer of every route below /providers/proxies/{provider_name}.
Handler find_proxy_provider(std::shared_ptr<const ProxyProviderTable> table, ProviderHandler inner) {
  // The returned closure holds its own share of the table, so the table lives as long as the route
  // does.
  return [table, inner](Request& request) -> asio::awaitable<Response> {
    // The provider name must be the first parameter of the path pattern; at() throws if the
    // pattern has none.
    const std::string& name = request.params.at(0);
    auto it = table->find(name);
    if (it == table->end()) co_return Response::text(404, fmt::format("proxy provider {} not found", name));
    auto answer = inner(request, it->second);
    co_return co_await std::move(answer);
  };
}

// ... and below /providers/proxies/{provider_name}/{proxy_name}: the first
// proxy of the provider with that name.
Handler find_provider_proxy(std::shared_ptr<const ProxyProviderTable> table, ProviderProxyHandler inner) {
  // Runs as the inner handler of find_proxy_provider, so the provider is already found here. For
  // .../a/b, an unknown "a" gets the outer 404 and an unknown "b" gets the one below.
  ProviderHandler lookup = [inner](Request& request, remote::ProxyProviderPtr provider) -> asio::awaitable<Response> {
    const std::string& proxy_name = request.params.at(1);
    auto proxies = co_await provider->proxies();
    for (auto& p : proxies) {
      if (p->name() != proxy_name) continue;
      auto answer = inner(request, provider, p);
      co_return co_await std::move(answer);
    }
    co_return Response::text(404, fmt::format("proxy {} not found in provider {}", proxy_name, provider->name()));
  };
  return find_proxy_provider(std::move(table), std::move(lookup));
}

void add_proxy_provider_routes(RouteTable& routes, const ApiContext& context) {
  // A test's fixed table has no providers.
  auto built = std::dynamic_pointer_cast<outbound::OutboundManagerImpl>(context.outbound_manager);
  // A copy taken at registration: a provider the manager gains later does not show up in these
  // routes. Being const, the map can be iterated across suspensions without its iterators going
  // stale.
  auto table = std::make_shared<const ProxyProviderTable>(built ? built->providers() : ProxyProviderTable{});
  // Null without the concrete manager. The view routes pass that null on, while the delay route
  // has to test for it before dereferencing.
  remote::ProxyManagerPtr records = built ? built->proxy_manager() : nullptr;

  // The proxies' views are written as text (their history entries keep
  // "time" before "delay") into each provider's own map.
  routes.add("GET", "/providers/proxies", [table, records](Request&) -> asio::awaitable<Response> {
    std::string body = "{\"providers\":{";
    bool first = true;
    for (const auto& [name, provider] : *table) {
      auto proxies = co_await provider->proxies();
      auto view = co_await provider->as_map();
      // erase() by key throws on a non-object, and the brace handling below needs text that starts
      // and ends with braces.
      if (!view.is_object()) view = nlohmann::json::object();
      // Dropped so that the key appears once, in the array written by hand below.
      view.erase("proxies");
      if (!first) body += ',';
      first = false;
      utils::append_json_string(body, name);
      body += ':';
      // Compact output makes an empty map exactly "{}" and the last character always the closing
      // brace. Invalid UTF-8 is replaced instead of throwing, so one bad name cannot fail the
      // whole listing.
      std::string own = view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      own.pop_back();  // the closing brace
      body += own;
      // A comma is needed only if the map has entries: {"type":"x"} becomes
      // {"type":"x","proxies":[ while an empty map leaves a lone brace, size 1, and gets none.
      body += own.size() > 1 ? ",\"proxies\":[" : "\"proxies\":[";
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        if (i) body += ',';
        auto building = outbound::proxy_view_text(proxies[i], records.get());
        body += co_await std::move(building);
      }
      body += "]}";
    }
    body += "}}";
    co_return Response::json(std::move(body));
  });

  // Here the provider's map goes out whole, including any "proxies" entry of its own, which the
  // listing above replaces.
  routes.add("GET", "/providers/proxies/{provider_name}",
             find_proxy_provider(table, [](Request&, remote::ProxyProviderPtr provider) -> asio::awaitable<Response> {
               auto view = co_await provider->as_map();
               co_return Response::json(view.dump());
             }));

  routes.add("PUT", "/providers/proxies/{provider_name}",
             find_proxy_provider(table, [](Request&, remote::ProxyProviderPtr provider) -> asio::awaitable<Response> {
               // The answer waits for this call to return; a failure becomes a 500 carrying the
               // provider's name and the error text.
               auto updated = co_await provider->update();
               if (!updated) {
                 co_return Response::text(500, fmt::format("update proxy provider {} failed with error {}",
                                                           provider->name(), updated.error().display()));
               }
               co_return message("provider update started");
             }));

  // This path also fits the {provider_name}/{proxy_name} pattern registered next, so the route
  // table's matching decides which handler gets it. The check yields no result here, so the answer
  // says nothing about how the proxies fared.
  routes.add("GET", "/providers/proxies/{provider_name}/healthcheck",
             find_proxy_provider(table, [](Request&, remote::ProxyProviderPtr provider) -> asio::awaitable<Response> {
               co_await provider->healthcheck();
               co_return message("provider healthcheck started");
             }));

  routes.add("GET", "/providers/proxies/{provider_name}/{proxy_name}",
             find_provider_proxy(table,
                                 [records](Request&, remote::ProxyProviderPtr,
                                           proxy::AnyOutboundHandler p) -> asio::awaitable<Response> {
                                   auto building = outbound::proxy_view_text(std::move(p), records.get());
                                   co_return Response::json(co_await std::move(building));
                                 }));

  routes.add("GET", "/providers/proxies/{provider_name}/{proxy_name}/healthcheck",
             find_provider_proxy(table,
                                 [records](Request& request, remote::ProxyProviderPtr,
                                           proxy::AnyOutboundHandler p) -> asio::awaitable<Response> {
                                   std::string url;
                                   std::chrono::milliseconds timeout{0};
                                   // The query is read first, so a bad one is refused with the
                                   // reader's own answer even when there are no records. Otherwise
                                   // url and timeout are filled in.
                                   if (auto refusal = read_delay_query(request, url, timeout)) {
                                     co_return std::move(*refusal);
                                   }
                                   if (!records) co_return Response::text(501, "delay tests are not available in this build");
                                   // The records are passed by reference; the closure's shared
                                   // pointer keeps them alive during the test.
                                   auto testing = single_delay(*records, std::move(p), std::move(url), timeout);
                                   co_return co_await std::move(testing);
                                 }));
}

// The router's rule providers that the controller can show (the profile's
// router keeps them all; a test's router has none).
using RuleProviderTable = std::map<std::string, remote::RuleProviderPtr>;

void add_rule_provider_routes(RouteTable& routes, const ApiContext& context) {
  auto table = std::make_shared<RuleProviderTable>();
  if (auto router = std::dynamic_pointer_cast<router::RuleRouter>(context.router)) {
    for (const auto& [name, provider] : router->rule_providers()) {
      // A provider that is not a remote::RuleProvider is skipped, so it is missing from the
      // listing and its name gets a 404.
      if (auto p = std::dynamic_pointer_cast<remote::RuleProvider>(provider)) table->emplace(name, std::move(p));
    }
  }
  using RuleProviderHandler = std::function<asio::awaitable<Response>(Request&, remote::RuleProviderPtr)>;
  // The same lookup as find_proxy_provider, over the rule table. Each handler it returns copies
  // the table pointer, so it stays valid after this function has returned.
  auto find = [table](RuleProviderHandler inner) -> Handler {
    return [table, inner](Request& request) -> asio::awaitable<Response> {
      const std::string& name = request.params.at(0);
      auto it = table->find(name);
      if (it == table->end()) co_return Response::text(404, fmt::format("rule provider {} not found", name));
      auto answer = inner(request, it->second);
      co_return co_await std::move(answer);
    };
  };

  routes.add("GET", "/providers/rules", [table](Request&) -> asio::awaitable<Response> {
    // Starts as an object because a default json is null: with no providers the answer is
    // {"providers":{}}.
    nlohmann::json providers = nlohmann::json::object();
    for (const auto& [name, provider] : *table) providers[name] = provider->as_map();
    nlohmann::json answer = nlohmann::json::object();
    answer["providers"] = std::move(providers);
    co_return Response::json(answer.dump());
  });

  routes.add("GET", "/providers/rules/{provider_name}",
             find([](Request&, remote::RuleProviderPtr provider) -> asio::awaitable<Response> {
               co_return Response::json(provider->as_map().dump());
             }));

  routes.add("PUT", "/providers/rules/{provider_name}",
             find([](Request& request, remote::RuleProviderPtr provider) -> asio::awaitable<Response> {
               auto updated = co_await provider->update();
               if (!updated) {
                 co_return Response::text(500, fmt::format("update rule provider {} failed: {}", request.params.at(0),
                                                           updated.error().display()));
               }
               co_return message("rule provider update started");
             }));

  routes.add("GET", "/providers/rules/{provider_name}/rules",
             find([](Request&, remote::RuleProviderPtr provider) -> asio::awaitable<Response> {
               nlohmann::json answer = nlohmann::json::object();
               // The cap is handed to the provider, which bounds the body however large the rule
               // set is.
               answer["rules"] = provider->rule_lines(kListedProviderRules);
               co_return Response::json(answer.dump());
             }));

  routes.add("GET", "/providers/rules/{provider_name}/match",
             find([](Request& request, remote::RuleProviderPtr provider) -> asio::awaitable<Response> {
               std::optional<std::string> target;
               // An unreadable query returns the reader's refusal; an absent target leaves the
               // optional empty and gets the 400 below.
               if (auto refusal = QueryReader(request).text("target", target)) co_return std::move(*refusal);
               if (!target) co_return Response::text(400, "Failed to deserialize query string: missing field `target`");
               auto destination = session::SocksAddr::from_str(*target);
               if (!destination) co_return Response::text(400, "invalid target");
               // Nothing is resolved here: what a domain matches is the provider's call.
               session::Session session;
               // Only the destination is set. Rules that look at other session fields are tested
               // against their default values.
               session.destination = std::move(*destination);
               co_return Response::json(nlohmann::json{{"match", provider->search(session)}}.dump());
             }));
}

}  // namespace

// The context is needed only during this call, since the handlers capture the tables and records
// taken from it, not the context itself.
void add_provider_routes(RouteTable& routes, const ApiContext& context) {
  add_proxy_provider_routes(routes, context);
  add_rule_provider_routes(routes, context);
}

}  // namespace skarn::app::api
