#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"

struct nghttp2_session;

// One HTTP/2 client connection carrying exactly one request: what the
// HTTP/2 and gRPC transports are built on. The request body is fed from a
// bounded send buffer (HTTP/2 flow control decides when it leaves); the
// response body collects in a receive buffer whose bytes are released as
// flow-control capacity once the reader has taken them. A driver task owns
// the connection's I/O; it ends when the connection does, or on close().
namespace skarn::proxy::transport {

struct H2Settings {
  // Both the stream and the connection window; none keeps the defaults.
  std::optional<std::uint32_t> window;
};

class H2Tunnel : public std::enable_shared_from_this<H2Tunnel> {
 public:
  using Header = std::pair<std::string, std::string>;
  // Called once with the driver's failure text when the connection ends
  // with an error.
  using ErrorLog = void (*)(const std::string& error);

  // Sends the preface and settings, submits the request (no end of stream)
  // and starts the driver on the current executor.
  static asio::awaitable<Result<std::shared_ptr<H2Tunnel>>> open(ProxyStreamPtr stream, H2Settings settings,
                                                                 std::vector<Header> request, ErrorLog log);
  H2Tunnel(ProxyStreamPtr stream, asio::any_io_executor ex, ErrorLog log);
  ~H2Tunnel();

  // Waits for the response headers: the status, or none when the
  // connection or stream ended first.
  asio::awaitable<std::optional<int>> response();
  // The error the stream or connection ended with, if any.
  const std::optional<std::string>& failure() const { return failure_; }

  // Waits until more than `have` response body bytes are buffered, or the
  // body has ended (or failed); readable() is the buffered view, consume()
  // releases what was used.
  asio::awaitable<ErrorCode> wait_readable(std::size_t have = 0);
  std::span<const std::uint8_t> readable() const;
  void consume(std::size_t n);
  // The body has ended, or the connection has.
  bool ended() const { return body_ended_ || dead_; }

  // Room in the send buffer right now (waits while it is full); append()
  // queues bytes for the request body.
  asio::awaitable<ErrorCode> wait_writable();
  std::size_t writable() const;
  void append(std::span<const std::uint8_t> bytes);
  // Ends the request body once the queued bytes are out.
  void finish();

  void cancel();
  // Ends the connection now; the driver stops.
  void close();

 private:
  friend struct H2Callbacks;
  static constexpr std::size_t kSendBuffer = 256 * 1024;

  asio::awaitable<void> drive();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void wake(asio::steady_timer& timer) { timer.cancel(); }
  asio::awaitable<void> wait(asio::steady_timer& timer);
  void fail(std::string text);

  std::shared_ptr<ProxyStream> stream_;
  nghttp2_session* session_ = nullptr;
  ErrorLog log_;
  std::int32_t stream_id_ = -1;
  // Wake-ups: each has at most one waiter, and never expires by itself.
  asio::steady_timer rx_ready_, tx_space_, tx_wake_;

  std::optional<int> status_;
  bool headers_done_ = false;
  bool body_ended_ = false;
  std::vector<std::uint8_t> rx_;
  std::size_t rx_begin_ = 0;

  std::vector<std::uint8_t> tx_;
  std::size_t tx_begin_ = 0;
  bool tx_finished_ = false;
  bool tx_deferred_ = false;

  bool dead_ = false;
  bool cancelled_ = false;
  std::optional<std::string> failure_;
};

}  // namespace skarn::proxy::transport
