#pragma once

#include <chrono>
#include <optional>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/app/api/http_message.h"

// The live streams over WebSocket and the upgrade check they share.
namespace skarn::app::api {

// The refusal of a request that is not an acceptable WebSocket upgrade, by
// the first failing condition: method GET (405), a Connection header with
// "upgrade", Upgrade "websocket", a Sec-WebSocket-Key (base64 of 16 bytes), Sec-WebSocket-Version
// "13" (400 each). None when the request may be upgraded.
std::optional<Response> refuse_upgrade(const Request& request);

// A ticker whose first tick is at once and later ones at whole multiples of
// `period` after the start; late ticks fire back to back until caught up.
class StreamTicker {
 public:
  explicit StreamTicker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now()) {}
  boost::asio::awaitable<void> wait();

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

void add_stream_routes(class RouteTable& routes, const ApiContext& context);

}  // namespace skarn::app::api
