/*
 * Answers the requests that show outbounds, switch a selector and measure delays. Routes with a
 * {name} segment pass through find_by_name, which runs the inner handler only when the outbound
 * exists. Delay requests read their query first, then run a URL test through the latency records,
 * the same records the views are given to read. The manager and the records are taken once, when
 * the routes are registered, and the handlers hold shared pointers to them; without records no
 * delay test is run.
 */
#include "skarn-lib/app/api/proxy_handlers.h"


#include <fmt/format.h>

#include <chrono>

#include "skarn-lib/app/api/proxies_listing.h"
#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/app/outbound/proxy_view.h"
#include "skarn-lib/proxy/group/group_view.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

using ProxyHandler = std::function<asio::awaitable<Response>(Request&, proxy::AnyOutboundHandler)>;

// The lookup layer: the {name} segment becomes the outbound it names, or
// 404 "<what> <name> not found".
Handler find_by_name(outbound::OutboundManagerPtr manager, std::string what, ProxyHandler inner) {
  // The coroutine reads its captures through this closure, so the closure has to stay alive until
  // the request is answered. The route table owns it.
  return [manager, what, inner](Request& request) -> asio::awaitable<Response> {
    // The pattern must have a parameter segment, or at(0) throws. The name is copied because the
    // 404 text still needs it after the wait.
    std::string name = request.params.at(0);
    auto handler = co_await manager->get_outbound_locked(name);
    if (!handler) co_return Response::text(404, fmt::format("{} {} not found", what, name));
    // Named: GCC 12 destroys temporaries inside a co_await expression twice.
    auto answer = inner(request, std::move(handler));
    co_return co_await std::move(answer);
  };
}

// Cuts off the fraction, so 12.9 ms gives 12 and anything under a millisecond gives 0. The
// duration must not be negative: the cast to unsigned would turn it into a huge number.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The delay of a group is that of the member it uses now: the group and
// every member are tested (and recorded), and the current member's result
// is reported; without one (or one the group does not list), the test
// through the group itself. A group that names its own test URL is tested
// with it, whatever the query asks: its members are judged by that URL.
asio::awaitable<remote::UrlTestResult> resolve_group_delay(remote::ProxyManager& records,
                                                           proxy::AnyOutboundHandler handler, std::string url,
                                                           std::chrono::milliseconds timeout) {
  // This pointer belongs to the outbound that handler owns; the by-value parameter keeps it alive
  // across the waits below.
  auto* group = handler->as_group();
  if (!group) co_return SkarnError::other("proxy is not a group");
  if (const auto* view = dynamic_cast<const proxy::group::GroupView*>(handler.get())) {
    if (auto own = view->get_latency_test_url()) url = std::move(*own);
  }
  // The members and the current one come from two separate waits, so the second can name an
  // outbound that the first did not list. In that case index stays empty.
  auto members = co_await group->get_proxies();
  auto current = co_await group->current();
  std::optional<std::size_t> index;
  if (current) {
    // Members are matched by name, not by pointer, and the first match wins.
    const std::string current_name = current->name();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i]->name() == current_name) {
        index = i;
        break;
      }
    }
  }
  // The group goes in first, so result 0 is the test through the group and member i has result i +
  // 1. The choice of pick below depends on this order.
  std::vector<proxy::AnyOutboundHandler> tested{handler};
  tested.insert(tested.end(), members.begin(), members.end());
  auto testing = records.url_test(std::move(tested), std::move(url), timeout);
  auto results = co_await std::move(testing);
  if (results.empty()) {
    co_return SkarnError::other(index ? "missing latency result for active proxy" : "no proxies in group");
  }
  // With members A, B and C and B in use, index is 1 and four results come back, so pick is 2, the
  // result of B. Without an index, or with one beyond the results, pick is 0.
  const std::size_t pick = index && *index + 1 < results.size() ? *index + 1 : 0;
  co_return std::move(results[pick]);
}

// Serves plain outbounds and groups alike, and names the outbound in the error text. The query is
// read before the records are checked, so a malformed query gets 400 even where tests are not
// available.
ProxyHandler proxy_delay(remote::ProxyManagerPtr records) {
  return [records](Request& request, proxy::AnyOutboundHandler h) -> asio::awaitable<Response> {
    std::string url;
    std::chrono::milliseconds timeout{0};
    if (auto refusal = read_delay_query(request, url, timeout)) co_return std::move(*refusal);
    if (!records) co_return Response::text(501, "delay tests are not available in this build");
    const std::string name = h->name();
    // A starting value only; both branches below replace it before it is read.
    remote::UrlTestResult result = SkarnError::other("no result");
    if (h->as_group()) {
      auto resolving = resolve_group_delay(*records, h, std::move(url), timeout);
      result = co_await std::move(resolving);
    } else {
      std::vector<proxy::AnyOutboundHandler> one{h};
      auto testing = records->url_test(std::move(one), std::move(url), timeout);
      auto results = co_await std::move(testing);
      // One outbound went in, so its result is the first. at() throws on an empty list instead of
      // reading past its end.
      result = std::move(results.at(0));
    }
    Response answer = result ? Response::json(nlohmann::json{{"delay", whole_millis(result->delay)},
                                                             {"overall", whole_millis(result->total)}}
                                                  .dump())
                             : Response::text(400, fmt::format("get delay for {} failed with error: {}", name,
                                                               result.error().display()));
    // Set on the success and the failure answer alike, but not on the early refusals above.
    answer.headers.set("connection", "close");
    co_return answer;
  };
}

// Unlike proxy_delay, this refuses an outbound that is not a group with 404, passes the error text
// on without a prefix, and answers with the group's name as the key: a group "auto" at 35.7 ms
// gives {"auto":35}.
ProxyHandler group_delay(remote::ProxyManagerPtr records) {
  return [records](Request& request, proxy::AnyOutboundHandler h) -> asio::awaitable<Response> {
    std::string url;
    std::chrono::milliseconds timeout{0};
    if (auto refusal = read_delay_query(request, url, timeout)) co_return std::move(*refusal);
    const std::string name = h->name();
    if (!h->as_group()) co_return Response::text(404, fmt::format("proxy {} is not a group", name));
    if (!records) co_return Response::text(501, "delay tests are not available in this build");
    auto resolving = resolve_group_delay(*records, h, std::move(url), timeout);
    auto result = co_await std::move(resolving);
    if (!result) co_return Response::text(400, result.error().display());
    nlohmann::json answer = nlohmann::json::object();
    answer[name] = whole_millis(result->delay);
    co_return Response::json(answer.dump());
  };
}

}  // namespace

// Both outputs are written only after every check has passed, so a refusal leaves the caller's url
// and timeout as they were. When both fields are missing, the answer names url.
std::optional<Response> read_delay_query(const Request& request, std::string& url,
                                         std::chrono::milliseconds& timeout) {
  QueryReader query(request);
  std::optional<std::string> url_text;
  std::optional<std::uint64_t> millis;
  if (auto refusal = query.text("url", url_text)) return refusal;
  if (auto refusal = query.u64("timeout", millis)) return refusal;
  if (!url_text) return Response::text(400, "Failed to deserialize query string: missing field `url`");
  if (!millis) return Response::text(400, "Failed to deserialize query string: missing field `timeout`");
  // The limit itself is accepted: 65535 passes and 65536 is refused. A number too large even for
  // 64 bits was already refused by the reader with the same text.
  if (*millis > 65535) return Response::text(400, "Failed to deserialize query string: number too large to fit in target type");
  url = std::move(*url_text);
  timeout = std::chrono::milliseconds(*millis);
  return std::nullopt;
}

asio::awaitable<Response> single_delay(remote::ProxyManager& records, proxy::AnyOutboundHandler handler,
                                       std::string url, std::chrono::milliseconds timeout) {
  // Read before the handler is moved into the list, since the error text needs it after the test.
  const std::string name = handler->name();
  std::vector<proxy::AnyOutboundHandler> one{std::move(handler)};
  auto testing = records.url_test(std::move(one), std::move(url), timeout);
  auto results = co_await std::move(testing);
  const remote::UrlTestResult& result = results.at(0);
  if (!result) {
    co_return Response::text(400, fmt::format("get delay for {} failed with error: {}", name, result.error().display()));
  }
  co_return Response::json(
      nlohmann::json{{"delay", whole_millis(result->delay)}, {"overall", whole_millis(result->total)}}.dump());
}

std::string proxy_id(const std::string& name) { return outbound::proxy_id(name); }

// The records are a plain pointer, so the caller must keep them alive until the view is complete;
// null means there are none.
asio::awaitable<nlohmann::json> proxy_view(proxy::AnyOutboundHandler handler, const remote::ProxyManager* records) {
  co_return co_await outbound::get_proxy_info(std::move(handler), records);
}

void add_proxy_routes(RouteTable& routes, const ApiContext& context) {
  auto manager = context.outbound_manager;
  auto cache = context.cache;

  // The engine's manager keeps latency records; a test's table has none.
  auto built = std::dynamic_pointer_cast<outbound::OutboundManagerImpl>(manager);
  // With another kind of manager this stays null, and the delay handlers answer 501 instead of
  // testing.
  remote::ProxyManagerPtr records = built ? built->proxy_manager() : nullptr;
  // One listing serves every GET /proxies request. Making it inside the handler would lose the
  // kept body between requests.
  auto listing = std::make_shared<ProxiesListing>(manager, records);
  routes.add("GET", "/proxies", [listing](Request&) -> asio::awaitable<Response> {
    auto building = listing->body();
    auto body = co_await std::move(building);
    co_return Response::json(*body);
  });

  routes.add("GET", "/proxies/{name}",
             find_by_name(manager, "proxy", [records](Request&, proxy::AnyOutboundHandler h) -> asio::awaitable<Response> {
               // The closure's shared pointer keeps the records alive while the view is being
               // written from the plain pointer.
               auto building = outbound::proxy_view_text(std::move(h), records.get());
               co_return Response::json(co_await std::move(building));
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
                            // The proto check is needed as well as the group check, because other
                            // kinds of group also return a group pointer. The body has been
                            // checked by now, so a malformed body is refused before a wrong kind
                            // of outbound.
                            if (!group || h->proto() != proxy::OutboundType::Selector) {
                              co_return Response::text(404, fmt::format("proxy {} is not a Select", group_name));
                            }
                            auto selected = co_await group->select(member);
                            if (!selected) {
                              co_return Response::text(400, fmt::format("select {} for {} failed with error: {}", member,
                                                                        group_name, selected.error().display()));
                            }
                            // Stored only after the group has accepted the member, so a refused
                            // name never reaches the cache. The selection holds even when there is
                            // no cache or no store behind it.
                            if (cache && cache->store()) cache->set_selected(group_name, member);
                            co_return Response::json(
                                nlohmann::json{{"message", fmt::format("selected proxy {} for {}", member, group_name)}}
                                    .dump(),
                                202);
                          }));

  // Both delay routes share the same lookup and differ in the word used in its 404 text and in the
  // shape of their answers.
  routes.add("GET", "/proxies/{name}/delay", find_by_name(manager, "proxy", proxy_delay(records)));
  routes.add("GET", "/group/{name}/delay", find_by_name(manager, "group", group_delay(records)));
}

}  // namespace skarn::app::api
