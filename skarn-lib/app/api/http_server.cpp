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

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <list>
#include <mutex>
#include <optional>
#include <chrono>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"

namespace skarn::app::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kHttpServerLog = "skarn::app::api";
constexpr std::size_t kHeaderLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

// The connections of one listener on which no request has passed the access
// check yet, oldest first. The accept loop closes one of them to make room
// for a newer one, so a process that holds silent or trickling connections
// cannot keep the controller from its other clients. Shared between the
// accept loop and the connections' tasks, which may run on other threads.
class UnauthenticatedConnections {
 public:
  struct Entry {
    int fd;
    Clock::time_point accepted;
    bool waiting = true;  // for the client's bytes, not on this side's work
    bool closing = false;  // shut down for a newer one; its task ends soon
  };
  using Handle = std::list<Entry>::iterator;

  Handle add(int fd) {
    std::lock_guard lock(mutex_);
    return entries_.insert(entries_.end(), Entry{fd, Clock::now()});
  }
  void remove(Handle h) {
    std::lock_guard lock(mutex_);
    if (h->closing) --closing_;
    entries_.erase(h);
  }
  void set_waiting(Handle h, bool waiting) {
    std::lock_guard lock(mutex_);
    h->waiting = waiting;
  }
  // Those not being closed already.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size() - closing_;
  }
  // Shuts down the oldest idle connection (see find_idle); its task then
  // sees the end and closes it. False when there is none.
  bool close_oldest_idle(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    Entry* idle = find_idle(grace);
    if (!idle) return false;
    ::shutdown(idle->fd, SHUT_RDWR);
    idle->closing = true;
    ++closing_;
    return true;
  }
  bool has_idle(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    return find_idle(grace) != nullptr;
  }

 private:
  static int unread_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }
  // The oldest connection that waits on a client which had `grace` to send
  // and sent nothing that is still unread. Under the lock.
  Entry* find_idle(std::chrono::milliseconds grace) {
    const auto now = Clock::now();
    for (auto& e : entries_) {
      if (now - e.accepted < grace) break;  // the rest are younger still
      if (!e.closing && e.waiting && unread_bytes(e.fd) == 0) return &e;
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::size_t closing_ = 0;
};

// One connection's place among them, held until its first admitted request
// or its end (which must come before its socket closes: the list names the
// descriptor).
class UnauthenticatedSlot {
 public:
  UnauthenticatedSlot() = default;
  UnauthenticatedSlot(std::shared_ptr<UnauthenticatedConnections> list, int fd)
      : list_(std::move(list)), handle_(list_->add(fd)) {}
  ~UnauthenticatedSlot() { release(); }
  UnauthenticatedSlot(const UnauthenticatedSlot&) = delete;
  UnauthenticatedSlot& operator=(const UnauthenticatedSlot&) = delete;
  UnauthenticatedSlot(UnauthenticatedSlot&& other) noexcept
      : list_(std::move(other.list_)), handle_(other.handle_) {}
  void release() {
    if (list_) list_->remove(handle_);
    list_.reset();
  }
  // Marks the connection as waiting on its client (true) or on this side.
  void waiting(bool on_client) {
    if (list_) list_->set_waiting(handle_, on_client);
  }

 private:
  std::shared_ptr<UnauthenticatedConnections> list_;
  UnauthenticatedConnections::Handle handle_{};
};

// How long a request that is on its way when the server stops (a reload)
// may take to come in full; it is then answered.
constexpr std::chrono::seconds kArrivingGrace{1};

// The server's stop as a connection waiting for a request sees it: at
// once, unless a request is on its way, which is given kArrivingGrace
// first: `mid_request` (part of it read, or the connection was just
// accepted and its client has not sent yet), or bytes in `buffer` or
// unread on the socket.
template <typename Socket>
asio::awaitable<void> stop_unless_arriving(Socket& socket, const boost::beast::flat_buffer& buffer, bool mid_request,
                                           runtime::CancellationToken stop) {
  auto stopping = stop.cancelled();
  co_await std::move(stopping);
  boost::system::error_code ec;
  if (!mid_request && buffer.size() == 0 && socket.available(ec) == 0) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor, kArrivingGrace);
  co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
}

// `op`'s result, or none when `limit` passed first or `stopping` completed
// (the operation is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit,
                                         asio::awaitable<void> stopping) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(op) || std::move(expiry) || std::move(stopping));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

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

// The sending side of an accepted WebSocket. A frame the client does not
// take in time fails the send, so a client that stopped reading holds no
// stream (and no more than the socket's buffers) for long.
template <typename Socket>
class WebSocketSink final : public TextFrameSink {
 public:
  WebSocketSink(Socket& socket, std::chrono::milliseconds send_timeout) : ws_(socket), send_timeout_(send_timeout) {
    ws_.text(true);
  }
  boost::beast::websocket::stream<Socket&>& stream() { return ws_; }
  asio::awaitable<boost::system::error_code> send(std::string text) override {
    using namespace asio::experimental::awaitable_operators;
    auto writing = ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    asio::steady_timer timer(co_await asio::this_coro::executor, send_timeout_);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(writing) || std::move(expiry));
    if (first.index() != 0) co_return asio::error::make_error_code(asio::error::timed_out);
    co_return std::get<0>(std::get<0>(first));
  }

 private:
  boost::beast::websocket::stream<Socket&> ws_;
  std::chrono::milliseconds send_timeout_;
};

// Completes the handshake the route accepted, then runs its stream; the
// socket is dropped when the stream ends.
template <typename Socket>
asio::awaitable<void> hand_over(Socket& socket, const http::request<http::string_body>& message,
                                const Response& accepted, const HttpServerLimits& limits) {
  WebSocketSink<Socket> sink(socket, limits.stream_send_timeout);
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
// that carries it); the connection then closes. So is one on its way (see
// stop_unless_arriving): a client that connected as a reload began is
// answered by the server that accepted it. An idle keep-alive connection
// and a WebSocket stream end with the server. Reading a request is bounded in
// time (head, then body), and so is the wait for the next one.
template <typename Socket>
asio::awaitable<void> exchange_requests(Socket& socket, const Pipeline& pipeline,
                                        const runtime::CancellationToken& stop, const HttpServerLimits& limits,
                                        UnauthenticatedSlot& unauthenticated) {
  using namespace asio::experimental::awaitable_operators;
  boost::beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    unauthenticated.waiting(true);
    if (!first && buffer.size() == 0) {
      // Keep-alive: the next request's first byte, or the end.
      auto space = buffer.prepare(4096);
      auto waiting = socket.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      auto bounded_wait = within(std::move(waiting), limits.keep_alive_idle,
                                 stop_unless_arriving(socket, buffer, first, stop));
      auto next = co_await std::move(bounded_wait);
      if (!next || std::get<0>(*next)) break;
      buffer.commit(std::get<1>(*next));
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxBodyBytes);
    auto reading_head = http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto bounded_head = within(std::move(reading_head), limits.head_timeout,
                               stop_unless_arriving(socket, buffer, first, stop));
    auto head_read = co_await std::move(bounded_head);
    if (!head_read) break;  // too slow, or the server stopped
    auto [ec, n] = *head_read;
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) break;  // closed or not HTTP
    if (!too_large && !parser.is_done()) {
      auto reading_body = http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      auto bounded_body = within(std::move(reading_body), limits.body_timeout,
                                 stop_unless_arriving(socket, buffer, true, stop));
      auto body_read = co_await std::move(bounded_body);
      if (!body_read) break;
      std::tie(ec, n) = *body_read;
      too_large = ec == http::error::body_limit;
      if (ec && !too_large) break;
    }
    unauthenticated.waiting(false);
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
    if (response.admitted) unauthenticated.release();

    if (response.status == 101 && response.stream && !head) {
      auto streaming = hand_over(socket, message, response, limits);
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
      out.set(http::field::content_length, std::to_string(response.body_text().size()));
      out.keep_alive(keep_alive);
      std::tie(wec, n) = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    } else if (response.shared_body) {
      http::response<http::span_body<const char>> out{static_cast<http::status>(response.status), version};
      copy_headers(response, out);
      out.body() = {response.shared_body->data(), response.shared_body->size()};
      out.prepare_payload();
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
                                       runtime::CancellationToken token, HttpServerLimits limits,
                                       UnauthenticatedSlot unauthenticated) {
  // A local: it leaves the list before the socket (a parameter) closes.
  UnauthenticatedSlot slot = std::move(unauthenticated);
  auto exchange = exchange_requests(socket, *pipeline, token, limits, slot);
  co_await std::move(exchange);
}

// Errors accept reports for one connection that died in the backlog.
bool per_connection_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::timed_out || ec == boost::system::errc::protocol_error;
}

// A process or machine short of descriptors or buffer memory: that passes
// as connections close, so the server waits it out instead of ending.
bool exhaustion_accept_error(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

template <typename Acceptor>
asio::awaitable<Result<void>> accept_loop(Acceptor& acceptor, std::shared_ptr<const Pipeline> pipeline,
                                          runtime::CancellationToken connections, HttpServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto unauthenticated = std::make_shared<UnauthenticatedConnections>();
  std::size_t failed_accepts = 0;  // in a row, while short of descriptors
  // Whether the lines of this shortage go out: a long one lets an accept
  // through now and then (a request's descriptor closes), and each would
  // start a shortage of its own; like the proxy listeners', one pair per
  // error per interval.
  static log::RateLimit shortage_lines;
  bool shortage_told = false;
  bool said_full = false;
  for (;;) {
    // Full to the ceiling, and none of them may go: new clients wait in the
    // backlog, answered in their order once a place frees, instead of being
    // closed. Below it new clients are accepted at once, so one with the
    // right secret is read and let through without queueing behind a storm.
    while (unauthenticated->size() >= limits.unauthenticated_ceiling && !unauthenticated->has_idle({})) {
      if (!said_full) {
        log::debug(kHttpServerLog, "API server waits with new connections: {} connections not authenticated yet",
                   unauthenticated->size());
        said_full = true;
      }
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec == asio::error::operation_aborted || connections.is_cancelled()) co_return Result<void>{};
    }
    said_full = false;
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return Result<void>{};  // the server stops
    if (ec && per_connection_accept_error(ec)) continue;
    if (ec && !exhaustion_accept_error(ec)) co_return SkarnError::io(ec, ec.message());
    if (ec) {
      // Once per shortage, not once per try.
      if (failed_accepts++ == 0) {
        shortage_told = shortage_lines.admit(std::to_string(ec.value())).has_value();
        if (shortage_told) log::warn(kHttpServerLog, "API server cannot accept connections for now: {}", ec.message());
      }
      asio::steady_timer pause(executor, limits.accept_retry_pause);
      auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec == asio::error::operation_aborted) co_return Result<void>{};
      continue;
    }
    if (failed_accepts > 0) {
      if (shortage_told)
        log::info(kHttpServerLog, "API server accepts connections again, after {} failed attempts", failed_accepts);
      failed_accepts = 0;
    }
    const auto waiting = unauthenticated->size();
    if ((waiting >= limits.max_unauthenticated && unauthenticated->close_oldest_idle(limits.unauthenticated_grace)) ||
        (waiting >= limits.unauthenticated_ceiling && unauthenticated->close_oldest_idle({}))) {
      log::debug(kHttpServerLog, "API server closed its oldest idle connection for a new one: {} connections not authenticated yet",
                 unauthenticated->size());
    }
    UnauthenticatedSlot slot(unauthenticated, socket.native_handle());
    asio::co_spawn(executor, serve_connection(std::move(socket), pipeline, connections, limits, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<void>> serve_http(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const Pipeline> pipeline,
                                         runtime::CancellationToken connections, HttpServerLimits limits) {
  auto loop = accept_loop(acceptor, std::move(pipeline), std::move(connections), limits);
  co_return co_await std::move(loop);
}

asio::awaitable<Result<void>> serve_http(asio::local::stream_protocol::acceptor& acceptor,
                                         std::shared_ptr<const Pipeline> pipeline,
                                         runtime::CancellationToken connections, HttpServerLimits limits) {
  auto loop = accept_loop(acceptor, std::move(pipeline), std::move(connections), limits);
  co_return co_await std::move(loop);
}

asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Pipeline> pipeline,
                                            runtime::CancellationToken stop, HttpServerLimits limits) {
  auto serving = serve_connection(std::move(socket), std::move(pipeline), std::move(stop), limits,
                                  UnauthenticatedSlot());
  co_await std::move(serving);
}

}  // namespace skarn::app::api
