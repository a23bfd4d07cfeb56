/*
 * Moves each direction of a TLS stream to the raw connection beneath it once that direction's
 * shared switch is set. Reads first empty the session's decrypted bytes into pending_, then hand
 * those out, then read raw; writes and flushes change over at once. The two directions keep
 * separate state, so one can be raw while the other is still encrypted.
 */
#include "skarn-lib/proxy/transport/reality/splicable_tls_stream.h"

#include <cstring>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::transport {
namespace {
constexpr const char* kSpliceLog = "skarn::proxy::transport::splice_tls";
// Room added to pending_ for each take, trimmed afterwards to what arrived: 299 buffered bytes
// grow it to 4096 and then shrink it to 299.
constexpr std::size_t kSpliceDrainRound = 4096;
}  // namespace

asio::awaitable<IoResult> SplicableTlsStream::read_some(asio::mutable_buffer buffer) {
  if (!read_spliced_ && read_switch_->load(std::memory_order_acquire)) {
    log::debug(kSpliceLog, "SplicableTlsStream: activating read splice (bypassing Reality TLS)");
    while (tls_->buffered() > 0) {
      const std::size_t at = pending_.size();
      pending_.resize(at + kSpliceDrainRound);
      auto taken = tls_->take_buffered({pending_.data() + at, kSpliceDrainRound});
      pending_.resize(at + (taken.ok() ? *taken : 0));
      if (!taken.ok()) break;
    }
    read_spliced_ = true;
  }
  if (pending_begin_ < pending_.size()) {
    // A read does not mix sources: with 299 bytes pending and room for 307, it returns 299, and
    // the next call reads raw.
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_begin_);
    std::memcpy(buffer.data(), pending_.data() + pending_begin_, n);
    pending_begin_ += n;
    if (pending_begin_ == pending_.size()) {
      pending_.clear();
      pending_begin_ = 0;
    }
    co_return IoResult{ErrorCode{}, n};
  }
  if (read_spliced_) co_return co_await tls_->raw().read_some(buffer);
  co_return co_await tls_->read_some(buffer);
}

void SplicableTlsStream::check_write_switch() {
  // The acquire load pairs with the setter's release store, so what the setter did before it is
  // visible here.
  if (write_spliced_ || !write_switch_->load(std::memory_order_acquire)) return;
  log::debug(kSpliceLog, "SplicableTlsStream: activating write splice (bypassing Reality TLS)");
  write_spliced_ = true;
}

asio::awaitable<IoResult> SplicableTlsStream::write_some(asio::const_buffer buffer) {
  check_write_switch();
  if (write_spliced_) co_return co_await tls_->raw().write_some(buffer);
  co_return co_await tls_->write_some(buffer);
}

asio::awaitable<ErrorCode> SplicableTlsStream::flush() {
  check_write_switch();
  if (write_spliced_) co_return co_await tls_->raw().flush();
  co_return co_await tls_->flush();
}

asio::awaitable<ErrorCode> SplicableTlsStream::shutdown() {
  check_write_switch();
  co_return co_await tls_->shutdown();
}

}  // namespace skarn::proxy::transport
