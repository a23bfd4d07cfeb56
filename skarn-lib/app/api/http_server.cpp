#include "skarn-lib/app/api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/common/log.h"

namespace skarn::app::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kHttpServerLog = "skarn::app::api";
constexpr std::size_t kHeaderLimit = 64 * 1024;

Request to_request(http::request<http::string_body>& message, bool too_large) {
  Request r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  for (const auto& field : message) r.headers.add(field.name_string(), std::string(field.value()));
  r.body = std::move(message.body());
  r.body_too_large = too_large;
  return r;
}

template <typename Message>
void copy_headers(const Response& from, Message& to) {
  for (const auto& f : from.headers.fields()) to.insert(f.name, f.value);
}

// The sending side of an accepted WebSocket.
template <typename Socket>
class WebSocketSink final : public TextFrameSink {
 public:
  explicit WebSocketSink(Socket& socket) : ws_(socket) { ws_.text(true); }
  boost::beast::websocket::stream<Socket&>& stream() { return ws_; }
  asio::awaitable<boost::system::error_code> send(std::string text) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  boost::beast::websocket::stream<Socket&> ws_;
};

// Completes the handshake the route accepted, then runs its stream; the
// socket is dropped when the stream ends.
template <typename Socket>
asio::awaitable<void> hand_over(Socket& socket, const http::request<http::string_body>& message,
                                const Response& accepted) {
  WebSocketSink<Socket> sink(socket);
  auto [ec] = co_await sink.stream().async_accept(message, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log::warn(kHttpServerLog, "{} {}", accepted.upgrade_failure, ec.message());
    co_return;
  }
  co_await accepted.stream(sink);
}

// After refusing a body that is too large: stops sending and reads what the
// client still sends (briefly, and not without end) before the socket
// closes, so the refusal is not lost to a reset of unread data.
template <typename Socket>
asio::awaitable<void> linger_after_refusal(Socket& socket, const runtime::CancellationToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  auto discard = [&socket]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> scratch;
    for (std::size_t total = 0; total < 4 * kMaxBodyBytes;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(2));
  auto draining = discard();
  co_await (std::move(draining) || limit.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.cancelled());
}

// A request that arrived is answered even when the server stops meanwhile
// (a configuration reload asked for by PUT /configs stops the very server
// that carries it); the connection then closes. Waiting for a request and a
// WebSocket stream end with the server.
template <typename Socket>
asio::awaitable<void> exchange_requests(Socket& socket, const Pipeline& pipeline,
                                        const runtime::CancellationToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxBodyBytes);
    auto reading = http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto read = co_await (std::move(reading) || stop.cancelled());
    if (read.index() == 1) break;  // the server stopped
    auto [ec, n] = std::get<0>(read);
    const bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) break;  // closed, cancelled or not HTTP
    auto& message = parser.get();
    const unsigned version = message.version();
    const bool head = message.method() == http::verb::head;

    Response response;
    try {
      auto handling = pipeline.handle(to_request(message, too_large));
      response = co_await std::move(handling);
    } catch (const std::exception& e) {
      log::error(kHttpServerLog, "request failed: {}", e.what());
      response = Response::text(500, "internal error");
    }

    if (response.status == 101 && response.stream && !head) {
      auto streaming = hand_over(socket, message, response);
      co_await (std::move(streaming) || stop.cancelled());
      co_return;
    }
    // An answer may end its connection itself ("connection: close").
    const bool closes = response.headers.get("connection") == std::optional<std::string_view>("close");
    const bool keep_alive = message.keep_alive() && !too_large && !stop.is_cancelled() && !closes;

    boost::system::error_code wec;
    if (head) {
      http::response<http::empty_body> out{static_cast<http::status>(response.status), version};
      copy_headers(response, out);
      out.set(http::field::content_length, std::to_string(response.body.size()));
      out.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    } else {
      http::response<http::string_body> out{static_cast<http::status>(response.status), version};
      copy_headers(response, out);
      out.body() = std::move(response.body);
      out.prepare_payload();
      out.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    }
    if (too_large && !wec) {
      auto lingering = linger_after_refusal(socket, stop);
      co_await std::move(lingering);
      co_return;
    }
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

template <typename Socket>
asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Pipeline> pipeline,
                                       runtime::CancellationToken token) {
  auto exchange = exchange_requests(socket, *pipeline, token);
  co_await std::move(exchange);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == boost::system::errc::protocol_error;
}

template <typename Acceptor>
asio::awaitable<Result<void>> accept_loop(Acceptor& acceptor, std::shared_ptr<const Pipeline> pipeline,
                                          runtime::CancellationToken connections) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (transient_accept_error(ec)) continue;
      co_return SkarnError::io(ec, ec.message());
    }
    asio::co_spawn(executor, serve_connection(std::move(socket), pipeline, connections), asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<void>> serve_http(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Pipeline> pipeline,
                                         runtime::CancellationToken connections) {
  auto loop = accept_loop(acceptor, std::move(pipeline), std::move(connections));
  co_return co_await std::move(loop);
}

asio::awaitable<Result<void>> serve_http(asio::local::stream_protocol::acceptor& acceptor,
                                         std::shared_ptr<const Pipeline> pipeline,
                                         runtime::CancellationToken connections) {
  auto loop = accept_loop(acceptor, std::move(pipeline), std::move(connections));
  co_return co_await std::move(loop);
}

}  // namespace skarn::app::api
