/*
 * Lists and closes tracked connections over HTTP. The three routes share the statistics object
 * taken from the context at registration, and each works through it alone. Listing and closing all
 * are answered directly, while closing a single connection is handed to a separate coroutine.
 */
#include "skarn-lib/app/api/connection_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/common/encoding/uuid.h"

namespace skarn::app::api {

namespace asio = boost::asio;

void add_connection_routes(RouteTable& routes, const ApiContext& context) {
  auto statistics = context.statistics;
  routes.add("GET", "/connections", [statistics](Request& request) -> asio::awaitable<Response> {
    std::optional<std::uint64_t> interval;  // read, so a bad value is refused; no other effect
    if (auto refusal = QueryReader(request).u64("interval", interval)) co_return std::move(*refusal);
    co_return Response::json(statistics->connections_view_text());
  });
  routes.add("DELETE", "/connections", [statistics](Request&) -> asio::awaitable<Response> {
    statistics->close_all();
    co_return Response::text(200, "all connections closed");
  });
  routes.add("DELETE", "/connections/{id}", [statistics](Request& request) -> asio::awaitable<Response> {
    // The {id} part of the path must parse as a UUID; otherwise the answer is 400 and nothing is
    // closed.
    auto id = encoding::Uuid::parse(request.params.at(0));
    if (!id) co_return Response::text(400, "Invalid URL: " + id.error().display());
    dispatcher::ConnectionId cid;
    std::copy(id->bytes().begin(), id->bytes().end(), cid.begin());
    // The answer does not wait for the close.
    auto executor = co_await asio::this_coro::executor;
    // Pointer and id are captured by value, since this coroutine may outlive the request. The 200
    // below therefore confirms only that the id was well formed.
    asio::co_spawn(
        executor, [statistics, cid]() -> asio::awaitable<void> {
          statistics->close(cid);
          co_return;
        },
        asio::detached);
    co_return Response::text(200, "connection " + id->to_string() + " closed");
  });
}

}  // namespace skarn::app::api
