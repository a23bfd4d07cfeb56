/*
 * Passes reads, writes and shutdown through to an underlying stream, except that bytes already
 * held in leftover_ are handed out before any read reaches it.
 */
#include "skarn-lib/proxy/hysteria2/hysteria2_stream.h"

#include <cstring>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::hysteria2 {

asio::awaitable<IoResult> HystStream::read_some(asio::mutable_buffer buffer) {
  // A read never mixes the two sources. With 10 bytes left over and a 4-byte buffer, reads return
  // 4, 4 and 2, and the next goes to the stream.
  if (pos_ < leftover_.size()) {
    std::size_t n = std::min(buffer.size(), leftover_.size() - pos_);
    std::memcpy(buffer.data(), leftover_.data() + pos_, n);
    pos_ += n;
    if (pos_ == leftover_.size()) {
      leftover_ = {};
      pos_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await stream_->read_some(buffer);
}

asio::awaitable<IoResult> HystStream::write_some(asio::const_buffer buffer) {
  auto r = co_await stream_->write_some(buffer);
  if (r.ok()) co_return r;
  // A stream the engine itself closes (a stop, a relay that ended) is no error.
  const bool ours = r.ec == asio::error::connection_aborted || r.ec == asio::error::operation_aborted;
  // Only the log level differs; the caller gets the error either way.
  if (ours) {
    log::debug("skarn::proxy::hysteria2", "hysteria2 write error: {}", r.ec.message());
  } else {
    log::error("skarn::proxy::hysteria2", "hysteria2 write error: {}", r.ec.message());
  }
  co_return r;
}

asio::awaitable<ErrorCode> HystStream::shutdown() { co_return co_await stream_->shutdown(); }

}  // namespace skarn::proxy::hysteria2
