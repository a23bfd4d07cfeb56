/*
 * Gives the proxy side a byte stream and a datagram session over the pair of pipes it shares with
 * the host. Reads take chunks or datagrams from from_host_, writes put them into to_host_, and a
 * limit set at construction bounds the size of what is queued. The stream can be cancelled while
 * it waits, through a timer that its read, write and shutdown race against. Destroying either
 * endpoint closes its reading side and finishes its writing side, so the host learns of the end.
 */
#include "skarn-lib/app/embedded_flow/flow_endpoints.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace skarn::app::embedded_flow {

namespace {

using namespace asio::experimental::awaitable_operators;

// Values start at 1 because an error code of 0 means success.
enum class FlowErrc { WriteClosed = 1, DatagramTooLarge = 2 };

class FlowCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "skarn.flow"; }
  std::string message(int value) const override {
    return value == int(FlowErrc::WriteClosed) ? "Apple flow write side is closed"
                                               : "Apple datagram exceeds configured payload limit";
  }
  // Lets callers compare with the portable conditions broken_pipe and invalid_argument without
  // knowing this category.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    return value == int(FlowErrc::WriteClosed)
               ? boost::system::error_condition(boost::system::errc::broken_pipe, boost::system::generic_category())
               : boost::system::error_condition(boost::system::errc::invalid_argument,
                                                boost::system::generic_category());
  }
};

// Categories without an id are compared by address, so the codes must all refer to this one
// object.
const FlowCategory& flow_category() {
  static const FlowCategory category;
  return category;
}

}  // namespace

proxy::ErrorCode flow_write_closed_error() { return {int(FlowErrc::WriteClosed), flow_category()}; }
proxy::ErrorCode datagram_too_large_error() { return {int(FlowErrc::DatagramTooLarge), flow_category()}; }

// A destructor cannot await, hence the detached finish; it is skipped when shutdown() has already
// begun one.
AppleFlowStream::~AppleFlowStream() {
  from_host_->close_reader();
  if (!write_closed_) to_host_->finish_detached();
}

// Serves what is left of the held chunk before it receives another. A 1000-byte chunk read with a
// 600-byte buffer gives 600 bytes, then 400.
asio::awaitable<proxy::IoResult> AppleFlowStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return proxy::IoResult{};
  while (reading_at_ == reading_.size()) {
    // The end is remembered, so later reads report it again without touching the pipe.
    if (eof_) co_return proxy::IoResult{asio::error::eof, 0};
    auto raced = co_await (from_host_->receive() || cancelled());
    // Index 1 means that cancelled() won the race.
    if (raced.index() == 1) co_return proxy::IoResult{asio::error::operation_aborted, 0};
    auto got = std::move(std::get<0>(raced));
    if (got.ec == asio::error::eof) {
      eof_ = true;
      co_return proxy::IoResult{asio::error::eof, 0};
    }
    if (got.ec) co_return proxy::IoResult{got.ec, 0};
    reading_ = std::move(*got.value);  // an empty chunk is skipped by the loop
    reading_at_ = 0;
  }
  std::size_t n = std::min(buffer.size(), reading_.size() - reading_at_);
  std::memcpy(buffer.data(), reading_.data() + reading_at_, n);
  reading_at_ += n;
  if (reading_at_ == reading_.size()) {
    reading_.clear();
    reading_at_ = 0;
  }
  co_return proxy::IoResult{{}, n};
}

asio::awaitable<proxy::IoResult> AppleFlowStream::write_some(asio::const_buffer buffer) {
  if (write_closed_) co_return proxy::IoResult{flow_write_closed_error(), 0};
  if (buffer.size() == 0) co_return proxy::IoResult{};
  // Long writes are cut, not refused: with a limit of 4096, a 5000-byte buffer returns 4096 and
  // the caller must write the other 904 again.
  std::size_t n = std::min(buffer.size(), max_chunk_);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
  Chunk chunk(bytes, bytes + n);
  // Counted in first: the host may read the chunk before the send returns.
  to_host_->queue_bytes(n);
  auto send = to_host_->send(std::move(chunk));
  auto raced = co_await (std::move(send) || cancelled());
  // The index is tested first, since reading result 0 after a cancel would throw.
  const bool sent = raced.index() == 0 && std::get<0>(raced);
  if (!sent) to_host_->deliver_bytes(n);  // dropped, not queued
  if (raced.index() == 1) co_return proxy::IoResult{asio::error::operation_aborted, 0};
  if (!sent) co_return proxy::IoResult{asio::error::broken_pipe, 0};
  co_return proxy::IoResult{{}, n};
}

asio::awaitable<proxy::ErrorCode> AppleFlowStream::shutdown() {
  if (write_closed_) co_return proxy::ErrorCode{};
  // Set before the wait, so a write that starts meanwhile is refused and the destructor does not
  // finish the pipe twice.
  write_closed_ = true;
  // A host that is gone has nothing to learn.
  auto raced = co_await (to_host_->finish() || cancelled());
  if (raced.index() == 1) co_return proxy::ErrorCode(asio::error::operation_aborted);
  co_return proxy::ErrorCode{};
}

asio::awaitable<void> AppleFlowStream::cancelled() {
  // The timer is set to the end of time, so in practice just cancel() completes the wait. It is
  // made on first use because it needs the coroutine's executor. The tuple form matters: a thrown
  // abort would count as a failure in the || race, which would go on waiting for the other side.
  if (!cancel_timer_) cancel_timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await cancel_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
}

void AppleFlowStream::cancel() {
  // Wakes the waits pending now, reading and writing alike; an operation started later is not
  // affected.
  if (cancel_timer_) cancel_timer_->cancel();
}

AppleFlowDatagramSession::~AppleFlowDatagramSession() {
  from_host_->close_reader();
  to_host_->finish_detached();
}

asio::awaitable<std::optional<session::UdpPacket>> AppleFlowDatagramSession::recv() {
  auto got = co_await from_host_->receive();
  // An error and the end of the flow look the same to the caller: nullopt.
  if (got.ec) co_return std::nullopt;
  session::UdpPacket packet;
  packet.data = std::move(got.value->payload);
  // The host names only the remote peer, so the flow's own address is filled in as the source.
  packet.src_addr = session::SocksAddr(local_);
  packet.dst_addr = std::move(got.value->peer);
  co_return packet;
}

asio::awaitable<proxy::ErrorCode> AppleFlowDatagramSession::send(session::UdpPacket packet) {
  // A datagram cannot be split like a stream write, so one over the limit is refused whole: with a
  // limit of 1500, 1500 bytes pass and 1501 do not.
  if (packet.data.size() > max_payload_) co_return datagram_too_large_error();
  // The host gets the sender's address as the peer; the destination is dropped, as it is the flow
  // itself.
  FlowDatagram datagram{std::move(packet.data), std::move(packet.src_addr)};
  bool sent = co_await to_host_->send(std::move(datagram));
  co_return sent ? proxy::ErrorCode{} : proxy::ErrorCode(asio::error::broken_pipe);
}

}  // namespace skarn::app::embedded_flow
