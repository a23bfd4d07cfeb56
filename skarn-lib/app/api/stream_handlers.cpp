#include "skarn-lib/app/api/stream_handlers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/common/log.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStreamHandlersLog = "skarn::app::api";

Response accept_stream(StreamTask task) {
  Response r = Response::empty(101);
  r.stream = std::move(task);
  return r;
}

}  // namespace

std::optional<Response> refuse_upgrade(const Request& request) {
  if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
  auto connection = request.headers.get("connection");
  if (!connection || ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || ascii_lower(*upgrade) != "websocket") {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!request.headers.contains("sec-websocket-key")) {
    return Response::text(400, "`Sec-WebSocket-Key` header missing");
  }
  if (request.headers.get("sec-websocket-version") != "13") {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  return std::nullopt;
}

asio::awaitable<void> StreamTicker::wait() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, next_);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  next_ += period_;
}

void add_stream_routes(RouteTable& routes, const ApiContext& context) {
  routes.add("GET", "/ws/traffic", [statistics = context.statistics](Request& request) -> asio::awaitable<Response> {
    if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
    co_return accept_stream([statistics](TextFrameSink& sink) -> asio::awaitable<void> {
      StreamTicker ticker(std::chrono::seconds(1));
      for (;;) {
        co_await ticker.wait();
        std::string frame = nlohmann::ordered_json{{"down", statistics->download_speed()},
                                                   {"up", statistics->upload_speed()}}
                                .dump();
        auto ec = co_await sink.send(std::move(frame));
        if (ec) {
          log::debug(kStreamHandlersLog, "ws connection closed with error: {}", ec.message());
          co_return;
        }
      }
    });
  });
  // Upgrades of these two were sent to their "/ws" routes before routing; what
  // reaches them gets the upgrade check's refusal. An upgrade that passes the
  // check here would need the client's address, which no listener attaches.
  for (const char* path : {"/logs", "/traffic"}) {
    routes.add("GET", path, [](Request& request) -> asio::awaitable<Response> {
      if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
      co_return Response::text(500, "Missing request extension: client socket address");
    });
  }
}

}  // namespace skarn::app::api
