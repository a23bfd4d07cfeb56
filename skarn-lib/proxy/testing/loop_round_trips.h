#pragma once

#include <boost/asio/io_context.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::testing {

struct LoopRoundTrips {
  int good = 0;           // round trips whose bytes came back intact
  int finished = 0;       // round trips that ended (all of them unless timed out)
  std::size_t loops = 0;  // distinct threads the sessions ran on
};

// What one session does over its stream (the `index`th of the run); true
// when the answer was right.
using LoopExchange = std::function<boost::asio::awaitable<bool>(ProxyStream& stream, int index)>;
// Sends `size` bytes (half-closing after them) and reads them back: for an
// echo server.
LoopExchange echo_exchange(std::size_t size);
// An HTTP/1.0 GET of "/" whose answer must hold `expected`.
LoopExchange http_get_exchange(std::string expected);

// How the host runs sessions: `loop_count` connection loops installed with
// `engine` as the engine loop (run on a thread here meanwhile), and
// `per_loop` streams of `handler` to `destination` opened from each loop at
// once, each doing `exchange`. At most 60 s; the handler's background tasks
// are stopped on the engine loop at the end, and the loops are gone when it
// returns.
LoopRoundTrips round_trips_from_connection_loops(boost::asio::io_context& engine, AnyOutboundHandler handler,
                                                 const session::SocksAddr& destination, unsigned loop_count,
                                                 int per_loop, LoopExchange exchange);

// Opens `count` sessions of `handler` to `destination` one after another on
// `ioc`, each doing `exchange` and closing before the next opens; stops at
// the first that fails and after 180 s. Returns how many were served.
int sessions_in_turn(boost::asio::io_context& ioc, AnyOutboundHandler handler, const session::SocksAddr& destination,
                     int count, LoopExchange exchange);

}  // namespace skarn::proxy::testing
