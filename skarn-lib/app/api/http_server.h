#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "skarn-lib/app/api/pipeline.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"

// HTTP/1.1 over an accepted socket: every request goes through the pipeline
// and its answer is written back; keep-alive as the client asks. HEAD gets
// the headers of the answer and no body. A body over the readers' limit is
// marked, answered and the connection closed.
namespace skarn::app::api {

// What one client may hold of the server. Any local process can reach the
// controller's port, so a client that connects and sends nothing, trickles
// its request or stops reading a stream must not keep its connection (and a
// descriptor) for good.
struct HttpServerLimits {
  // A request head must be complete this long after the connection was
  // accepted, or after the first byte of a later request on it.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // Its body this long after the head.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // A keep-alive connection that starts no new request for this long is closed.
  std::chrono::milliseconds keep_alive_idle = std::chrono::seconds(60);
  // Connections of one listener on which no request has passed the access
  // check yet. Past this many, each new one takes the place of the oldest
  // of them that waits on its client and has had `unauthenticated_grace`.
  std::size_t max_unauthenticated = 128;
  // A connection this young is not closed for a newer one: a client of a
  // burst may not have sent its request yet.
  std::chrono::milliseconds unauthenticated_grace = std::chrono::milliseconds(500);
  // Past this many, a new connection takes the place of the oldest one
  // waiting on its client even within its grace, so a storm of young
  // connections holds no more descriptors than this and a client that sends
  // its request at once is still read (and let through) at once; only while
  // none of them can go do new connections wait in the backlog.
  std::size_t unauthenticated_ceiling = 1024;
  // A WebSocket frame that the client does not take within this ends the
  // stream (its socket's buffers are full: it stopped reading).
  std::chrono::milliseconds stream_send_timeout = std::chrono::seconds(30);
  // How long accepting pauses when the process or the system is out of
  // descriptors (or buffer memory) before it tries again.
  std::chrono::milliseconds accept_retry_pause = std::chrono::milliseconds(100);
};

// Accepts until accepting fails for good (the error), or the caller stops
// awaiting (success); every connection is served in its own task until it
// closes, breaks a limit, or `connections` is cancelled.
boost::asio::awaitable<Result<void>> serve_http(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<const Pipeline> pipeline,
                                                runtime::CancellationToken connections,
                                                HttpServerLimits limits = {});
boost::asio::awaitable<Result<void>> serve_http(boost::asio::local::stream_protocol::acceptor& acceptor,
                                                std::shared_ptr<const Pipeline> pipeline,
                                                runtime::CancellationToken connections,
                                                HttpServerLimits limits = {});

// One accepted connection, served until it ends (the fuzz target's way in).
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const Pipeline> pipeline,
                                                   runtime::CancellationToken stop, HttpServerLimits limits = {});

}  // namespace skarn::app::api
