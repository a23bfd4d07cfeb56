#include "skarn-lib/proxy/transport/h2_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <cstring>

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::transport {

struct H2Callbacks {
  static H2Tunnel& of(void* user) { return *static_cast<H2Tunnel*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& t = of(user);
    if (frame->hd.stream_id != t.stream_id_ || t.headers_done_) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int status = 0;
      for (size_t i = 0; i < valuelen; ++i) status = status * 10 + (value[i] - '0');
      t.status_ = status;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& t = of(user);
    if (frame->hd.stream_id != t.stream_id_) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && t.status_ && *t.status_ >= 200) t.headers_done_ = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      t.body_ended_ = true;
    t.wake(t.rx_ready_);
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto& t = of(user);
    if (stream_id != t.stream_id_) return 0;
    t.rx_.insert(t.rx_.end(), data, data + len);
    t.wake(t.rx_ready_);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto& t = of(user);
    if (stream_id != t.stream_id_) return 0;
    t.body_ended_ = true;
    t.tx_finished_ = true;
    if (error_code != NGHTTP2_NO_ERROR && !t.failure_)
      t.failure_ = fmt::format("stream closed: {}", nghttp2_http2_strerror(error_code));
    t.wake(t.rx_ready_);
    t.wake(t.tx_space_);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto& t = of(user);
    const std::size_t pending = t.tx_.size() - t.tx_begin_;
    if (pending == 0) {
      if (t.tx_finished_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      t.tx_deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, pending);
    std::memcpy(buf, t.tx_.data() + t.tx_begin_, n);
    t.tx_begin_ += n;
    if (t.tx_begin_ == t.tx_.size()) {
      t.tx_.clear();
      t.tx_begin_ = 0;
    }
    t.wake(t.tx_space_);
    return static_cast<ssize_t>(n);
  }
};

H2Tunnel::H2Tunnel(ProxyStreamPtr stream, asio::any_io_executor ex, ErrorLog log)
    : stream_(std::move(stream)), log_(log), rx_ready_(ex, asio::steady_timer::time_point::max()),
      tx_space_(ex, asio::steady_timer::time_point::max()), tx_wake_(ex, asio::steady_timer::time_point::max()) {}

H2Tunnel::~H2Tunnel() {
  if (session_) nghttp2_session_del(session_);
}

asio::awaitable<Result<std::shared_ptr<H2Tunnel>>> H2Tunnel::open(ProxyStreamPtr stream, H2Settings settings,
                                                                  std::vector<Header> request, ErrorLog log) {
  auto ex = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<H2Tunnel>(std::move(stream), ex, log);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::on_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Capacity goes back to the server as the reader takes the bytes.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int made = nghttp2_session_client_new2(&tunnel->session_, cbs, tunnel.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (made != 0) co_return io_error(IoKind::Other, nghttp2_strerror(made));

  std::vector<nghttp2_settings_entry> entries;
  if (settings.window) entries.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *settings.window});
  nghttp2_submit_settings(tunnel->session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  if (settings.window)
    nghttp2_session_set_local_window_size(tunnel->session_, NGHTTP2_FLAG_NONE, 0, std::int32_t(*settings.window));

  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : request) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = &H2Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(tunnel->session_, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (id < 0) co_return io_error(IoKind::InvalidInput, nghttp2_strerror(id));
  tunnel->stream_id_ = id;
  asio::co_spawn(ex, tunnel->drive(), asio::detached);
  co_return tunnel;
}

asio::awaitable<void> H2Tunnel::wait(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void H2Tunnel::fail(std::string text) {
  if (dead_) return;
  if (!failure_) failure_ = text;
  if (log_) log_(text);
}

asio::awaitable<void> H2Tunnel::drive() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto reader = [self]() -> asio::awaitable<void> {
    co_await self->read_loop();
    self->close();
  };
  asio::co_spawn(ex, std::move(reader), asio::detached);
  co_await write_loop();
  close();
}

asio::awaitable<void> H2Tunnel::read_loop() {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (!dead_) {
    auto r = co_await stream_->read_some(asio::buffer(buf));
    if (dead_) co_return;
    if (!r.ok()) {
      if (r.ec != asio::error::eof && r.ec != asio::error::operation_aborted) fail(r.ec.message());
      co_return;
    }
    const auto used = nghttp2_session_mem_recv(session_, buf.data(), r.n);
    if (used < 0) {
      fail(nghttp2_strerror(static_cast<int>(used)));
      co_return;
    }
    wake(tx_wake_);
  }
}

asio::awaitable<void> H2Tunnel::write_loop() {
  std::vector<std::uint8_t> out;
  while (!dead_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      auto w = co_await write_all(*stream_, asio::buffer(out));
      if (!w.ok()) {
        if (w.ec != asio::error::operation_aborted) fail(w.ec.message());
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    co_await wait(tx_wake_);
  }
}

asio::awaitable<std::optional<int>> H2Tunnel::response() {
  for (;;) {
    if (headers_done_) co_return status_;
    if (dead_ || body_ended_ || cancelled_) co_return std::nullopt;
    co_await wait(rx_ready_);
  }
}

asio::awaitable<ErrorCode> H2Tunnel::wait_readable(std::size_t have) {
  for (;;) {
    if (cancelled_) co_return asio::error::operation_aborted;
    if (rx_.size() - rx_begin_ > have || body_ended_ || dead_) co_return ErrorCode{};
    co_await wait(rx_ready_);
  }
}

std::span<const std::uint8_t> H2Tunnel::readable() const { return {rx_.data() + rx_begin_, rx_.size() - rx_begin_}; }

void H2Tunnel::consume(std::size_t n) {
  rx_begin_ += n;
  if (rx_begin_ == rx_.size()) {
    rx_.clear();
    rx_begin_ = 0;
  } else if (rx_begin_ > 64 * 1024 && rx_begin_ * 2 > rx_.size()) {
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_begin_));
    rx_begin_ = 0;
  }
  if (!dead_ && n > 0) {
    nghttp2_session_consume(session_, stream_id_, n);
    wake(tx_wake_);
  }
}

asio::awaitable<ErrorCode> H2Tunnel::wait_writable() {
  for (;;) {
    if (cancelled_) co_return asio::error::operation_aborted;
    if (dead_ || tx_finished_) co_return asio::error::broken_pipe;
    if (writable() > 0) co_return ErrorCode{};
    co_await wait(tx_space_);
  }
}

std::size_t H2Tunnel::writable() const {
  const std::size_t queued = tx_.size() - tx_begin_;
  return queued >= kSendBuffer ? 0 : kSendBuffer - queued;
}

void H2Tunnel::append(std::span<const std::uint8_t> bytes) {
  tx_.insert(tx_.end(), bytes.begin(), bytes.end());
  if (tx_deferred_ && !dead_) {
    tx_deferred_ = false;
    nghttp2_session_resume_data(session_, stream_id_);
  }
  wake(tx_wake_);
}

void H2Tunnel::finish() {
  if (tx_finished_) return;
  tx_finished_ = true;
  if (tx_deferred_ && !dead_) {
    tx_deferred_ = false;
    nghttp2_session_resume_data(session_, stream_id_);
  }
  wake(tx_wake_);
}

void H2Tunnel::cancel() {
  cancelled_ = true;
  wake(rx_ready_);
  wake(tx_space_);
}

void H2Tunnel::close() {
  if (dead_) return;
  dead_ = true;
  stream_->cancel();
  wake(rx_ready_);
  wake(tx_space_);
  wake(tx_wake_);
}

}  // namespace skarn::proxy::transport
