#include "skarn-lib/proxy/inbound/granted_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace skarn::proxy::inbound {

// What a revocation reaches the stream through, on its executor: cleared
// when the stream goes.
struct GrantedStream::Link {
  GrantedStream* stream = nullptr;
};

GrantedStream::GrantedStream(ProxyStreamPtr inner, asio::any_io_executor executor, const ListenerKey& listener,
                             GrantedUser user)
    : inner_(std::move(inner)), link_(std::make_shared<Link>(Link{this})) {
  grant_ = grant_user(listener, std::move(user), [executor, link = link_] {
    asio::post(executor, [link] {
      if (link->stream) link->stream->revoke();
    });
  });
}

GrantedStream::~GrantedStream() { link_->stream = nullptr; }

void GrantedStream::revoke() {
  revoked_ = true;
  inner_->cancel();
}

asio::awaitable<IoResult> GrantedStream::read_some(asio::mutable_buffer buffer) {
  if (revoked_) co_return IoResult{asio::error::connection_aborted, 0};
  auto r = co_await inner_->read_some(buffer);
  if (revoked_) r.ec = asio::error::connection_aborted;
  co_return r;
}

asio::awaitable<IoResult> GrantedStream::write_some(asio::const_buffer buffer) {
  if (revoked_) co_return IoResult{asio::error::connection_aborted, 0};
  co_return co_await inner_->write_some(buffer);
}

asio::awaitable<IoResult> GrantedStream::write_some_vectored(std::span<const asio::const_buffer> buffers) {
  if (revoked_) co_return IoResult{asio::error::connection_aborted, 0};
  co_return co_await inner_->write_some_vectored(buffers);
}

asio::awaitable<ErrorCode> GrantedStream::flush() {
  if (revoked_) co_return asio::error::connection_aborted;
  co_return co_await inner_->flush();
}

asio::awaitable<ErrorCode> GrantedStream::shutdown() {
  if (revoked_) co_return asio::error::connection_aborted;
  co_return co_await inner_->shutdown();
}

asio::awaitable<LentRuns> GrantedStream::read_lent(std::span<std::span<const std::uint8_t>> runs) {
  if (revoked_) co_return LentRuns{asio::error::connection_aborted, 0};
  auto r = co_await inner_->read_lent(runs);
  if (revoked_) r = LentRuns{asio::error::connection_aborted, 0};
  co_return r;
}

asio::awaitable<LentBytes<std::uint8_t>> GrantedStream::write_lent() {
  if (revoked_) co_return LentBytes<std::uint8_t>{asio::error::connection_aborted, {}};
  co_return co_await inner_->write_lent();
}

}  // namespace skarn::proxy::inbound
