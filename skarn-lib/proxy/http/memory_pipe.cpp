#include "skarn-lib/proxy/http/memory_pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "skarn-lib/common/runtime/channel_close.h"

namespace skarn::proxy::http {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
using Chunks = boost::asio::experimental::channel<void(ErrorCode, std::vector<std::uint8_t>)>;

class PipeEnd final : public ProxyStream {
 public:
  PipeEnd(std::shared_ptr<Chunks> in, std::shared_ptr<Chunks> out, asio::io_context* context)
      : in_(std::move(in)), out_(std::move(out)), context_(context) {}
  ~PipeEnd() override {
    // While the loop itself is being torn down, the channels' waiters are
    // gone already: nothing to tell them.
    if (context_ && context_->stopped()) return;
    // Nothing more is read here: the peer's writes that wait for room fail.
    runtime::close(*in_);
    // What was written stays readable and the end follows it. A close
    // would drop the chunks still queued (the tail of a response), so the
    // end travels as a marker, sent by a task of its own when the queue is
    // full; the peer's close wakes that task if the peer goes first.
    if (shut_ || out_->try_send(asio::error::eof, std::vector<std::uint8_t>{})) return;
    auto out = out_;
    auto send_end = [out]() -> asio::awaitable<void> {
      auto [ignored] = co_await out->async_send(asio::error::eof, std::vector<std::uint8_t>{},
                                                asio::as_tuple(asio::use_awaitable));
      (void)ignored;
    };
    asio::co_spawn(out_->get_executor(), std::move(send_end), asio::detached);
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return IoResult{};
    if (pos_ >= pending_.size()) {
      if (eof_) co_return IoResult{asio::error::eof, 0};
      auto [ec, chunk] = co_await in_->async_receive(asio::as_tuple(asio::use_awaitable));
      // Only this end's cancel() cancels its reads.
      if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
        co_return IoResult{asio::error::operation_aborted, 0};
      if (ec || chunk.empty()) {
        eof_ = true;
        co_return IoResult{asio::error::eof, 0};
      }
      pending_ = std::move(chunk);
      pos_ = 0;
    }
    const std::size_t n = std::min(b.size(), pending_.size() - pos_);
    std::memcpy(b.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    if (shut_) co_return IoResult{asio::error::broken_pipe, 0};
    const std::size_t n = std::min(b.size(), kChunk);
    if (n == 0) co_return IoResult{};
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    std::vector<std::uint8_t> chunk(p, p + n);
    auto [ec] = co_await out_->async_send(ErrorCode{}, std::move(chunk), asio::as_tuple(asio::use_awaitable));
    // A cancelled write is this end's cancel(), or the peer going away
    // (which closes the channel).
    if (ec == asio::experimental::error::channel_cancelled && out_->is_open()) ec = asio::error::operation_aborted;
    if (ec && ec != asio::error::operation_aborted) ec = asio::error::broken_pipe;
    co_return IoResult{ec, ec ? 0 : n};
  }

  asio::awaitable<ErrorCode> shutdown() override {
    if (shut_) co_return ErrorCode{};
    shut_ = true;
    auto [ignored] = co_await out_->async_send(asio::error::eof, std::vector<std::uint8_t>{},
                                               asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    co_return ErrorCode{};
  }

  void cancel() override {
    in_->cancel();
    out_->cancel();
  }

 private:
  std::shared_ptr<Chunks> in_;
  std::shared_ptr<Chunks> out_;
  std::vector<std::uint8_t> pending_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool shut_ = false;
  asio::io_context* context_;
};

}  // namespace

std::pair<ProxyStreamPtr, ProxyStreamPtr> make_memory_pipe(const boost::asio::any_io_executor& executor,
                                                           std::size_t capacity) {
  const std::size_t slots = std::max<std::size_t>(1, capacity / kChunk);
  auto a_to_b = std::make_shared<Chunks>(executor, slots);
  auto b_to_a = std::make_shared<Chunks>(executor, slots);
  asio::io_context* context = nullptr;
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) context = &ex->context();
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b, context), std::make_unique<PipeEnd>(a_to_b, b_to_a, context)};
}

}  // namespace skarn::proxy::http
