/*
 * Serves reads from a saved buffer until it is used up, then from the inner stream. One test,
 * position_ < buffer_.size(), picks the source in read_some, read_lent and release_read. Writes,
 * flush and shutdown go to the inner stream at once, replay or not.
 */
#include "skarn-lib/proxy/peeked_stream.h"

#include <algorithm>
#include <cstring>

namespace skarn::proxy {

asio::awaitable<IoResult> PeekedStream::read_some(asio::mutable_buffer buffer) {
  if (position_ < buffer_.size()) {
    // With 10 bytes held, a read of 4 gives 4, a read of 100 gives the other 6, and the next one
    // goes to the inner stream.
    const std::size_t n = std::min(buffer.size(), buffer_.size() - position_);
    std::memcpy(buffer.data(), buffer_.data() + position_, n);
    advance(n);
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->read_some(buffer);
}

void PeekedStream::advance(std::size_t n) {
  position_ += n;
  if (position_ == buffer_.size()) {
    // Emptying the buffer and zeroing the position together keeps the replay test false from here
    // on; a run lent from the buffer is invalid after this.
    buffer_.clear();
    buffer_.shrink_to_fit();
    position_ = 0;
  }
}

asio::awaitable<LentRuns> PeekedStream::read_lent(std::span<std::span<const std::uint8_t>> runs) {
  if (position_ < buffer_.size()) {
    if (runs.empty()) co_return LentRuns{asio::error::invalid_argument, 0};
    // position_ stays put until release_read, so a second call before that lends the same bytes
    // again.
    runs[0] = {buffer_.data() + position_, buffer_.size() - position_};
    co_return LentRuns{{}, 1};
  }
  co_return co_await inner_->read_lent(runs);
}

void PeekedStream::release_read(std::size_t n) {
  if (position_ < buffer_.size()) {
    // The replayed run is all that is lent while it lasts.
    advance(std::min(n, buffer_.size() - position_));
    return;
  }
  inner_->release_read(n);
}

asio::awaitable<IoResult> PeekedStream::write_some(asio::const_buffer buffer) {
  co_return co_await inner_->write_some(buffer);
}

asio::awaitable<IoResult> PeekedStream::write_some_vectored(
    std::span<const asio::const_buffer> buffers) {
  co_return co_await inner_->write_some_vectored(buffers);
}

asio::awaitable<ErrorCode> PeekedStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<ErrorCode> PeekedStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace skarn::proxy
