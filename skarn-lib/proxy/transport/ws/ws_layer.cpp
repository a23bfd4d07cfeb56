/*
 * Turns a connected engine stream into a WebSocket client stream on top of Boost.Beast.
 * ws_proxy_stream has ws_request check the options and build the target and headers, then wraps
 * the stream in a WsStream. Without early data it runs the handshake at once; with it, a
 * WsEarlyDataStream delays the handshake until the first write, and other operations wait for the
 * outcome on a timer. The teardown functions sit outside the transport namespace so that Beast can
 * find them by argument-dependent lookup on the adapter.
 */
#include "skarn-lib/proxy/transport/ws/ws_layer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/stream_adapter.h"

namespace skarn::proxy {

// Beast ends a WebSocket by tearing down its next layer: for an engine
// stream that is the stream's own shutdown.
void teardown(boost::beast::role_type, ProxyStreamAdapter&, boost::system::error_code& ec) { ec = {}; }

// Beast drops a failed connection this way; the owner releases it later.
void beast_close_socket(ProxyStreamAdapter& adapter) { adapter.stream().cancel(); }

template <class Handler>
void async_teardown(boost::beast::role_type, ProxyStreamAdapter& adapter, Handler&& handler) {
  ProxyStream* stream = &adapter.stream();
  auto done = [h = std::forward<Handler>(handler)](std::exception_ptr, ErrorCode ec) mutable { std::move(h)(ec); };
  asio::co_spawn(
      adapter.get_executor(), [stream]() -> asio::awaitable<ErrorCode> { co_return co_await stream->shutdown(); },
      std::move(done));
}

}  // namespace skarn::proxy

namespace skarn::proxy::transport {

namespace websocket = boost::beast::websocket;

namespace {

constexpr const char* kLog = "skarn::proxy::transport::ws";
// Keeps the early-data header's place in the request until WsEarlyDataStream::write_some
// overwrites it, just before the handshake.
constexpr const char* kEarlyDataPlaceholder = "xxoo";

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// CR or LF would end the header line early. An empty value passes.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_target(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    // The cast keeps bytes above 0x7f from comparing as negative where char is signed; space,
    // control characters and non-ASCII bytes are refused.
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One WebSocket client connection over an engine stream.
class WsStream final : public ProxyStream {
 public:
  WsStream(std::shared_ptr<ProxyStream> inner, asio::any_io_executor ex)
      : inner_(inner), ws_(ProxyStreamAdapter(std::move(inner), std::move(ex))) {
    ws_.binary(true);
    // One frame per message, masked in large chunks.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 * 1024);
    // No handshake or idle timeout and no keep-alive pings: a silent peer is waited for until
    // someone calls cancel.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  // The opening handshake; a response other than 101 is `declined`.
  asio::awaitable<Result<void>> handshake(const WsRequest& request, std::string declined) {
    // Beast needs the host as an argument of its own. The decorator then uses set, which replaces,
    // so the request still has one Host line, and of repeated names the last value wins.
    std::string host;
    for (const auto& [name, value] : request.headers)
      if (iequals(name, "host")) host = value;
    auto headers = request.headers;
    // The decorator stays stored in ws_ after this call, so it captures its own copy of the
    // headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, host, request.target, asio::as_tuple(asio::use_awaitable));
    // Beast reports a status other than 101 as upgrade_declined. Other failures, such as a wrong
    // accept key or a lost connection, keep their own message.
    if (ec == websocket::error::upgrade_declined || (!ec && response.result_int() != 101))
      co_return io_error(IoKind::Other, std::move(declined));
    if (ec) co_return io_error(IoKind::Other, ec.message());
    co_return ok();
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    for (;;) {
      if (broken_) co_return IoResult{asio::error::broken_pipe, 0};
      auto [ec, n] = co_await ws_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) co_return IoResult{asio::error::eof, 0};
      // Cancellation is passed on as it is and does not mark the connection broken.
      if (ec == asio::error::operation_aborted) co_return IoResult{ec, 0};
      if (ec) {
        // The next turn of the loop returns broken_pipe, so the first failing read and the later
        // ones report the same error.
        broken_ = true;
        continue;
      }
      if (ws_.got_text()) {
        log::debug(kLog, "ws invalid message type");
        co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
      }
      // An empty binary message carries nothing to hand on.
      if (n > 0 || buffer.size() == 0) co_return IoResult{{}, n};
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    // Returning early keeps an empty buffer from going out as an empty message.
    if (buffer.size() == 0) co_return IoResult{};
    auto [ec, n] = co_await ws_.async_write(buffer, asio::as_tuple(asio::use_awaitable));
    // async_write sends the whole message or fails, so the count is the full size or 0, never a
    // part.
    co_return IoResult{ec, ec ? 0 : buffer.size()};
  }

  // After the close handshake Beast calls async_teardown above, which shuts the inner stream down.
  // A connection already closed counts as success.
  asio::awaitable<ErrorCode> shutdown() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return ec == websocket::error::closed ? ErrorCode{} : ec;
  }

  void cancel() override { inner_->cancel(); }

 private:
  // Must stay declared before ws_: the constructor copies the pointer here and then moves it into
  // the adapter. In the other order this would be null and cancel would dereference it.
  std::shared_ptr<ProxyStream> inner_;
  websocket::stream<ProxyStreamAdapter> ws_;
  bool broken_ = false;
};

// Holds the handshake back until the first write, whose leading bytes ride
// in the request header.
class WsEarlyDataStream final : public ProxyStream {
 public:
  WsEarlyDataStream(std::unique_ptr<WsStream> ws, WsRequest request, std::string header, std::size_t max,
                    asio::any_io_executor ex)
      : ws_(std::move(ws)), request_(std::move(request)), header_(std::move(header)), max_(max),
        ready_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (auto ec = co_await wait_connected()) co_return IoResult{ec, 0};
    co_return co_await ws_->read_some(buffer);
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (state_ == State::Connected) co_return co_await ws_->write_some(buffer);
    // A write made while the handshake runs is refused, not queued, so callers must wait for the
    // first write to finish.
    if (state_ != State::Waiting) co_return IoResult{asio::error::broken_pipe, 0};
    state_ = State::Handshaking;
    // With 100 bytes and max_ 10, ten bytes go out as 14 Base64 characters and the write returns
    // 10; the caller sends the other 90 in its next write, as a message.
    const std::size_t k = std::min(buffer.size(), max_);
    const std::string value =
        encoding::encode_base64(std::span(static_cast<const std::uint8_t*>(buffer.data()), k),
                                encoding::Base64Alphabet::UrlSafeNoPad);
    for (auto& [name, v] : request_.headers)
      if (name == header_) v = value;
    auto done = co_await ws_->handshake(request_, "msg: websocket early data handshake failed");
    // Set before ready_.cancel(), because woken waiters look at state_ again; one that still saw
    // Handshaking would go back to sleep with nothing left to wake it.
    state_ = done.ok() ? State::Connected : State::Failed;
    ready_.cancel();
    if (!done.ok()) {
      log::debug(kLog, "{}", done.error());
      co_return IoResult{asio::error::connection_refused, 0};
    }
    co_return IoResult{{}, k};
  }

  asio::awaitable<ErrorCode> flush() override {
    if (auto ec = co_await wait_connected()) co_return ec;
    co_return co_await ws_->flush();
  }

  asio::awaitable<ErrorCode> shutdown() override {
    if (auto ec = co_await wait_connected()) co_return ec;
    co_return co_await ws_->shutdown();
  }

  void cancel() override {
    // Set before the timer is cancelled, so that a woken waiter returns operation_aborted instead
    // of waiting again.
    cancelled_ = true;
    ready_.cancel();
    ws_->cancel();
  }

 private:
  // Moves from Waiting to Handshaking in the first write, then to Connected or Failed, and never
  // back.
  enum class State { Waiting, Handshaking, Connected, Failed };

  asio::awaitable<ErrorCode> wait_connected() {
    while (state_ != State::Connected) {
      if (cancelled_) co_return asio::error::operation_aborted;
      if (state_ == State::Failed) co_return asio::error::broken_pipe;
      // The timer is set to the maximum time, so in practice a cancel ends this wait. Its result
      // is ignored, since the loop checks the state itself.
      co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return ErrorCode{};
  }

  std::unique_ptr<WsStream> ws_;
  WsRequest request_;
  std::string header_;
  std::size_t max_;
  asio::steady_timer ready_;  // cancelled when the handshake has ended
  State state_ = State::Waiting;
  bool cancelled_ = false;
};

}  // namespace

Result<WsRequest> ws_request(const WsOptions& options) {
  WsRequest out;
  out.target = options.path.empty() ? "/" : options.path;
  // A path without a leading slash gets one: "ws" becomes "/ws".
  if (out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  if (!is_target(out.target))
    return io_error(IoKind::InvalidInput, fmt::format("invalid websocket request: bad path {}", options.path));
  const bool has_host = std::any_of(options.headers.begin(), options.headers.end(),
                                    [](const auto& h) { return iequals(h.first, "host"); });
  if (!has_host) out.headers.emplace_back("Host", fmt::format("{}:{}", options.host, options.port));
  for (const auto& [name, value] : options.headers) {
    if (!is_token(name) || !is_field_value(value))
      return io_error(IoKind::InvalidInput, fmt::format("invalid websocket request: bad header {}", name));
    out.headers.emplace_back(name, value);
  }
  if (options.max_early_data > 0) {
    // is_token refuses an empty name, so early data without a header name fails here and not in
    // the handshake.
    if (!is_token(options.early_data_header_name))
      return io_error(IoKind::InvalidInput, fmt::format("invalid websocket request: bad header {}",
                                                        options.early_data_header_name));
    out.headers.emplace_back(options.early_data_header_name, kEarlyDataPlaceholder);
  }
  return out;
}

asio::awaitable<Result<ProxyStreamPtr>> ws_proxy_stream(const WsOptions& options, ProxyStreamPtr stream) {
  // The options are checked before the stream is touched, so bad ones fail with nothing sent.
  auto request = ws_request(options);
  if (!request.ok()) co_return std::move(request).error();
  auto ex = co_await asio::this_coro::executor;
  // Shared ownership, because WsStream keeps one pointer for cancel and another inside the
  // adapter.
  auto ws = std::make_unique<WsStream>(std::shared_ptr<ProxyStream>(std::move(stream)), ex);
  if (options.max_early_data > 0) {
    co_return ProxyStreamPtr(std::make_unique<WsEarlyDataStream>(std::move(ws), std::move(request).value(),
                                                                 options.early_data_header_name,
                                                                 std::size_t(options.max_early_data), ex));
  }
  auto done = co_await ws->handshake(*request, "invalid response");
  if (!done.ok()) co_return std::move(done).error();
  co_return ProxyStreamPtr(std::move(ws));
}

}  // namespace skarn::proxy::transport
