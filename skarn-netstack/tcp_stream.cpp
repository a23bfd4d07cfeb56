#include "skarn-netstack/tcp_stream.h"

#include <boost/asio/post.hpp>
#include <cstring>
#include <system_error>

#include "skarn-lib/common/log.h"
#include "skarn-netstack/channels.h"
#include "skarn-netstack/stream_state.h"

namespace skarn::netstack {

namespace {
constexpr std::string_view kTcpStreamLog = "dovrin_netstack::tcp_stream";

SkarnError write_half_closed() {
  return SkarnError::io(std::make_error_code(std::errc::broken_pipe), "TCP stream write half closed");
}

void push_ready(StackChannels& ch) {
  if (ch.events.try_push({IfaceEvent::Tag::SocketReady, nullptr}) != AsyncQueue<IfaceEvent>::Push::Ok) {
    log::error(kTcpStreamLog, "Failed to notify TCP socket ready: {}", "channel closed");
  }
}

void push_closed(StackChannels& ch) {
  if (ch.events.try_push({IfaceEvent::Tag::SocketClosed, nullptr}) != AsyncQueue<IfaceEvent>::Push::Ok) {
    log::error(kTcpStreamLog, "Failed to notify TCP socket closed: {}", "channel closed");
  }
}

// A stream on another loop: one SocketReady in flight for all of the
// stack's streams there. The rings carry the bytes; the event only makes
// the poll task cycle, and one cycle serves every stream, so a relay that
// reads and writes in a burst crosses threads once, not per call.
void post_ready(const std::shared_ptr<StackChannels>& ch) {
  if (ch->remote_ready_posted.exchange(true, std::memory_order_acq_rel)) return;
  boost::asio::post(ch->executor, [ch] {
    // An exchange, not a store: it acquires what every stream that found
    // the event already in flight published before it (ring indices, the
    // shutdown request), so the cycle this event brings sees all of it.
    ch->remote_ready_posted.exchange(false, std::memory_order_acq_rel);
    push_ready(*ch);
  });
}
}  // namespace

TcpStream::TcpStream(std::shared_ptr<StreamState> state, std::shared_ptr<StackChannels> channels)
    : state_(std::move(state)), channels_(std::move(channels)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    channels_ = std::move(other.channels_);
    other_loop_ = other.other_loop_;
  }
  return *this;
}

TcpStream::~TcpStream() { release(); }

const SocketAddr& TcpStream::client() const { return state_->client; }
const SocketAddr& TcpStream::destination() const { return state_->destination; }

void TcpStream::notify_ready() {
  if (other_loop_) {
    post_ready(channels_);
    return;
  }
  push_ready(*channels_);
}

void TcpStream::release() {
  if (!state_) return;
  if (log::enabled(log::Level::Trace, kTcpStreamLog)) {
    log::trace(kTcpStreamLog, "TcpStream dropped: {} <-> {}", state_->client.to_string(),
               state_->destination.to_string());
  }
  state_->closed_by_application = true;
  state_->recv_closed = true;
  state_->send_closed = true;
  state_->read_waker.notify();
  state_->write_waker.notify();
  state_.reset();
  if (other_loop_) {
    // The stack's queues belong to its loop; the last hold on them goes
    // there too, with the event.
    auto executor = channels_->executor;
    boost::asio::post(executor, [ch = std::move(channels_)] { push_closed(*ch); });
    return;
  }
  push_closed(*channels_);
  channels_.reset();
}

std::optional<Result<size_t>> TcpStream::try_read(std::span<uint8_t> buffer) {
  if (log::enabled(log::Level::Trace, kTcpStreamLog)) {  // no formatting on the hot path otherwise
    log::trace(kTcpStreamLog, "TcpStream::poll_read called: {} <-> {}", state_->client.to_string(),
               state_->destination.to_string());
  }
  if (state_->recv_queue.is_empty()) {
    if (state_->removed || state_->recv_closed) {
      log::trace(kTcpStreamLog, "TcpStream::poll_read: socket closed, returning EOF");
      return Result<size_t>(size_t(0));
    }
    log::trace(kTcpStreamLog, "TcpStream::poll_read: recv buffer is empty, waiting for data");
    return std::nullopt;
  }
  size_t n = state_->recv_queue.dequeue(buffer);
  // The poll task refills the queue and the window reopens, when bytes wait
  // in the socket for the room this read made.
  if (state_->poll_wants_room.exchange(false, std::memory_order_acq_rel)) notify_ready();
  log::trace(kTcpStreamLog, "TcpStream::poll_read: (proxy)read {} bytes from recv buffer", n);
  return Result<size_t>(n);
}

std::optional<Result<size_t>> TcpStream::try_write(std::span<const uint8_t> data) {
  if (state_->send_closed || state_->shutdown_requested) return Result<size_t>(write_half_closed());
  if (state_->send_ring.is_full()) {
    log::trace(kTcpStreamLog, "TcpStream::poll_write: send buffer is full, waiting for space");
    notify_ready();
    return std::nullopt;
  }
  size_t n = state_->send_ring.enqueue(data);
  if (state_->poll_wants_bytes.exchange(false, std::memory_order_acq_rel)) notify_ready();
  log::trace(kTcpStreamLog, "TcpStream::poll_write: (proxy)write {} bytes to send buffer", n);
  return Result<size_t>(n);
}

std::optional<Result<size_t>> TcpStream::try_read_lent(std::span<std::span<const uint8_t>> runs) {
  if (state_->recv_queue.is_empty()) {
    if (state_->removed || state_->recv_closed) return Result<size_t>(size_t(0));
    return std::nullopt;
  }
  return Result<size_t>(state_->recv_queue.readable_runs(runs));
}

void TcpStream::consume(size_t n) {
  state_->recv_queue.consume(n);
  if (state_->poll_wants_room.exchange(false, std::memory_order_acq_rel)) notify_ready();
}

std::optional<Result<std::span<uint8_t>>> TcpStream::try_write_lent() {
  if (state_->send_closed || state_->shutdown_requested) return Result<std::span<uint8_t>>(write_half_closed());
  auto room = state_->send_ring.writable();
  if (room.empty()) {
    notify_ready();
    return std::nullopt;
  }
  return Result<std::span<uint8_t>>(room);
}

void TcpStream::commit(size_t n) {
  state_->send_ring.commit(n);
  if (state_->poll_wants_bytes.exchange(false, std::memory_order_acq_rel)) notify_ready();
}

boost::asio::awaitable<void> TcpStream::wait_readable() {
  auto state = state_;  // the stream may be moved while waiting
  co_await state->read_waker.wait();
}

boost::asio::awaitable<void> TcpStream::wait_writable() {
  auto state = state_;
  co_await state->write_waker.wait();
}

boost::asio::awaitable<Result<size_t>> TcpStream::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return size_t(0);
  for (;;) {
    if (auto r = try_read(buffer)) co_return std::move(*r);
    co_await wait_readable();
  }
}

boost::asio::awaitable<Result<size_t>> TcpStream::write(std::span<const uint8_t> data) {
  if (data.empty()) {
    if (state_->send_closed || state_->shutdown_requested) co_return write_half_closed();
    co_return size_t(0);
  }
  for (;;) {
    if (auto r = try_write(data)) co_return std::move(*r);
    co_await wait_writable();
  }
}

boost::asio::awaitable<Result<size_t>> TcpStream::write_vectored(
    std::span<const std::span<const uint8_t>> buffers) {
  for (const auto& b : buffers) {
    if (!b.empty()) co_return co_await write(b);
  }
  co_return co_await write({});
}

boost::asio::awaitable<Result<void>> TcpStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::move(n).error();
    data = data.subspan(*n);
  }
  co_return ok();
}

size_t TcpStream::send_queued() const { return state_ ? state_->send_ring.available() : 0; }

void TcpStream::wake_waiters() {
  if (!state_) return;
  state_->read_waker.notify();
  state_->write_waker.notify();
}

Result<void> TcpStream::flush() {
  notify_ready();
  return ok();
}

Result<void> TcpStream::shutdown() {
  log::trace(kTcpStreamLog, "TcpStream::poll_shutdown called, client side closing");
  // The flag goes up before the poll task is told: from another loop the
  // cycle that event brings can run at once, and a cycle that still saw no
  // request would be the last one for a connection with nothing else to
  // send or receive, so its FIN would never go out.
  state_->shutdown_requested = true;
  notify_ready();
  state_->write_waker.notify();
  return ok();
}

}  // namespace skarn::netstack
