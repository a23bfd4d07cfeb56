/*
 * Turns GET requests under "/ws" into WebSocket streams that push JSON text frames. A route runs
 * refuse_upgrade, then reads its query if it takes one, and last answers 101 with a task attached;
 * this order lets a bad request get an ordinary HTTP error, which is no longer possible after the
 * 101. The task is handed a sink and loops, sending one frame at a time, until a send fails or its
 * source ends. Timed streams take their pace from StreamTicker, while the log stream waits for
 * events.
 */
#include "skarn-lib/app/api/stream_handlers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <functional>

#include "skarn-lib/app/api/flow_handlers.h"
#include "skarn-lib/app/api/log_broadcast.h"
#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/session/process_memory.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStreamHandlersLog = "skarn::app::api";

// The response carries the stream as a task that has not started yet. `upgrade_failure` is a view;
// the texts passed here are string literals, which outlive the response.
Response accept_stream(StreamTask task, std::string_view upgrade_failure = "ws upgrade error:") {
  Response r = Response::empty(101);
  r.stream = std::move(task);
  r.upgrade_failure = upgrade_failure;
  return r;
}

// What a periodic stream logs when it ends: the build's failure (its level
// and text) or the send's (at debug level).
struct StreamEndTexts {
  log::Level build_level = log::Level::Debug;
  // Views, so the text behind them has to outlive the stream. The constants below point at string
  // literals.
  std::string_view build_failure;
  std::string_view send_failure;
};

// One frame per tick of a ticker with `period`, built afresh each time, until
// a build or a send fails.
asio::awaitable<void> stream_periodically(TextFrameSink& sink, std::chrono::seconds period,
                                          std::function<std::string()> build, StreamEndTexts texts) {
  // Made when the stream starts running, not when the request is parsed, so the first tick counts
  // from there.
  StreamTicker ticker(period);
  for (;;) {
    // Waiting comes first, yet the first frame goes out at once because the ticker's first tick is
    // already due.
    co_await ticker.wait();
    std::string frame;
    try {
      frame = build();
    } catch (const std::exception& e) {  // text that is not UTF-8
      // A failed build ends the whole stream, unlike in stream_logs, where a bad event is skipped.
      log::log(texts.build_level, kStreamHandlersLog, "{} {}", texts.build_failure, e.what());
      co_return;
    }
    // The next build waits for this send, so a stream has at most one frame under way and a slow
    // client does not pile up frames here.
    auto ec = co_await sink.send(std::move(frame));
    if (ec) {
      log::debug(kStreamHandlersLog, "{} {}", texts.send_failure, ec.message());
      co_return;
    }
  }
}

// "interval" in whole seconds, 0 or absent counting as 1; a period beyond
// any useful one is cut so the ticker's arithmetic cannot overflow.
std::chrono::seconds stream_period(std::optional<std::uint64_t> interval, std::uint64_t absent) {
  // Counted in nanoseconds, 1,000,000,000 s is 10^18 ticks, which fits a signed 64-bit count of
  // about 9.2 * 10^18.
  constexpr std::uint64_t kLongest = 1'000'000'000;
  // `absent` is used when the query has no interval: 1 or 5 depending on the route. An explicit 0
  // becomes 1, since with a zero period the ticker would never move on and frames would go out
  // without a pause; 5,000,000,000 is cut to 1,000,000,000.
  return std::chrono::seconds(std::clamp<std::uint64_t>(interval.value_or(absent), 1, kLongest));
}

constexpr StreamEndTexts kMemoryStreamTexts{log::Level::Debug, "failed to serialize memory snapshot:",
                                            "ws connection closed with error:"};
constexpr StreamEndTexts kSnapshotStreamTexts{log::Level::Debug, "failed to serialize snapshot for ws connection:",
                                              "ws connection closed with error:"};
// A failed flow build is logged as a warning, while the two streams above stay at debug. The send
// failure is at debug for all three, as stream_periodically fixes that level.
constexpr StreamEndTexts kFlowStreamTexts{log::Level::Warn, "failed to serialize flow records:",
                                          "ws/flows send error:"};

// `logs` is taken by value so that the coroutine holds its own share of the broadcast for as long
// as it runs. `sink` is a reference and must outlive the stream.
asio::awaitable<void> stream_logs(TextFrameSink& sink, std::shared_ptr<LogBroadcast> logs) {
  auto executor = co_await asio::this_coro::executor;
  auto subscription = logs->subscribe(executor);
  for (;;) {
    auto event = co_await subscription->next();
    if (!event) co_return;  // fell behind, or the sender is gone
    std::string frame;
    try {
      frame = nlohmann::ordered_json{{"type", log_event_type(event->level)}, {"payload", event->payload}}.dump();
    } catch (const std::exception& e) {
      log::warn(kStreamHandlersLog, "Failed to serialize log event: {}", e.what());
      // One event that cannot be turned into JSON costs that event alone; the client stays
      // connected and gets the next one.
      continue;
    }
    auto ec = co_await sink.send(std::move(frame));
    if (ec) {
      log::warn(kStreamHandlersLog, "ws send error: {}", ec.message());
      co_return;
    }
  }
}

}  // namespace

std::optional<Response> refuse_upgrade(const Request& request) {
  if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
  auto connection = request.headers.get("connection");
  // Connection may be a list such as "keep-alive, Upgrade", so finding the word anywhere is
  // enough, in any letter case.
  if (!connection || ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.headers.get("upgrade");
  // Compared as a whole value after lowercasing: "WebSocket" passes, a list such as "websocket,
  // h2c" is refused.
  if (!upgrade || ascii_lower(*upgrade) != "websocket") {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  auto key = request.headers.get("sec-websocket-key");
  if (!key) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  // Two nonces leave the accept header ambiguous: which one did the client
  // mean to be answered?
  if (request.headers.count("sec-websocket-key") > 1) {
    return Response::text(400, "`Sec-WebSocket-Key` header given more than once");
  }
  // The client's nonce is 16 random bytes in base64; anything else is not a
  // WebSocket client, and the accept header would be computed from garbage.
  auto nonce = encoding::decode_base64(*key);
  // 16 bytes make 24 base64 characters, the last two being "==". The decoded bytes are used for
  // this length check and then dropped.
  if (!nonce.ok() || nonce.value().size() != 16) {
    return Response::text(400, "`Sec-WebSocket-Key` header is not base64 of 16 bytes");
  }
  // A missing header is refused here too, since an empty optional is unequal to "13".
  if (request.headers.get("sec-websocket-version") != "13") {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  return std::nullopt;
}

// The timer is set to an absolute time, so time spent building and sending does not shift later
// ticks. With a period of 5 s from time 0, ticks are due at 0, 5 and 10; if the first frame takes
// until 7, the tick of 5 fires at once and the next still comes at 10.
asio::awaitable<void> StreamTicker::wait() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, next_);
  // as_tuple returns a timer error as a value instead of throwing it. The value is dropped, so an
  // aborted wait also comes back as a tick.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Advances from the planned time, not from the clock's current time, which is what keeps ticks
  // on multiples of the period.
  next_ += period_;
}

// The handlers are kept by the route table, so they capture copies of what they need rather than
// `context` itself.
void add_stream_routes(RouteTable& routes, const ApiContext& context) {
  auto statistics = context.statistics;
  routes.add("GET", "/ws/traffic", [statistics](Request& request) -> asio::awaitable<Response> {
    if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
    co_return accept_stream([statistics](TextFrameSink& sink) -> asio::awaitable<void> {
      // This stream has a fixed period of one second and reads no query.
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

  routes.add("GET", "/ws/memory", [](Request& request) -> asio::awaitable<Response> {
    if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
    std::optional<std::uint64_t> interval;
    if (auto refusal = QueryReader(request).u64("interval", interval)) co_return std::move(*refusal);
    co_return accept_stream([period = stream_period(interval, 1)](TextFrameSink& sink) -> asio::awaitable<void> {
      std::function<std::string()> memory = [] {
        return nlohmann::ordered_json{{"inuse", session::process_resident_memory()}, {"oslimit", 0}}.dump();
      };
      auto streaming = stream_periodically(sink, period, std::move(memory), kMemoryStreamTexts);
      co_await std::move(streaming);
    });
  });

  routes.add("GET", "/ws/connections", [statistics](Request& request) -> asio::awaitable<Response> {
    if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
    std::optional<std::uint64_t> interval;
    if (auto refusal = QueryReader(request).u64("interval", interval)) co_return std::move(*refusal);
    co_return accept_stream(
        [statistics, period = stream_period(interval, 1)](TextFrameSink& sink) -> asio::awaitable<void> {
          // Runs anew for each tick, so a frame shows the state at that moment. The copy of
          // `statistics` travels with the function.
          std::function<std::string()> snapshot = [statistics] { return statistics->snapshot().json_text(); };
          auto streaming = stream_periodically(sink, period, std::move(snapshot), kSnapshotStreamTexts);
          co_await std::move(streaming);
        });
  });

  routes.add("GET", "/ws/flows", [statistics](Request& request) -> asio::awaitable<Response> {
    if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
    QueryReader query(request);
    std::optional<std::uint64_t> interval;
    std::optional<std::uint64_t> top;
    std::optional<bool> include_closed;
    if (auto refusal = query.u64("interval", interval)) co_return std::move(*refusal);
    if (auto refusal = query.u64("top", top)) co_return std::move(*refusal);
    if (auto refusal = query.boolean("include_closed", include_closed)) co_return std::move(*refusal);
    // Resolved before the stream starts, so all frames of one connection use the same count.
    const std::size_t count = flow_top(top);
    // Closed flows are included unless the client asks otherwise.
    const bool closed = include_closed.value_or(true);
    co_return accept_stream(
        [statistics, count, closed, period = stream_period(interval, 5)](TextFrameSink& sink) -> asio::awaitable<void> {
          std::function<std::string()> flows = [statistics, count, closed] {
            return flows_json(collect_flows(*statistics, count, closed)).dump();
          };
          auto streaming = stream_periodically(sink, period, std::move(flows), kFlowStreamTexts);
          co_await std::move(streaming);
        },
        "ws/flows upgrade error:");
  });

  routes.add("GET", "/ws/logs",
             [logs = context.logs ? context.logs : LogBroadcast::shared()](Request& request) -> asio::awaitable<Response> {
               if (auto refusal = refuse_upgrade(request)) co_return std::move(*refusal);
               co_return accept_stream([logs](TextFrameSink& sink) -> asio::awaitable<void> {
                 auto streaming = stream_logs(sink, logs);
                 co_await std::move(streaming);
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
