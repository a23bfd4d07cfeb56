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

// Each operation hands over the connection's own (no frame of its own on
// the relay's path); once revoked, it fails at once. One pending when the
// revocation comes ends with the cancel.
namespace {
asio::awaitable<IoResult> aborted_io() { co_return IoResult{asio::error::connection_aborted, 0}; }
asio::awaitable<ErrorCode> aborted() { co_return asio::error::connection_aborted; }
}  // namespace

asio::awaitable<IoResult> GrantedStream::read_some(asio::mutable_buffer buffer) {
  return revoked_ ? aborted_io() : inner_->read_some(buffer);
}

asio::awaitable<IoResult> GrantedStream::write_some(asio::const_buffer buffer) {
  return revoked_ ? aborted_io() : inner_->write_some(buffer);
}

asio::awaitable<IoResult> GrantedStream::write_some_vectored(std::span<const asio::const_buffer> buffers) {
  return revoked_ ? aborted_io() : inner_->write_some_vectored(buffers);
}

asio::awaitable<ErrorCode> GrantedStream::flush() { return revoked_ ? aborted() : inner_->flush(); }

asio::awaitable<ErrorCode> GrantedStream::shutdown() { return revoked_ ? aborted() : inner_->shutdown(); }

asio::awaitable<LentRuns> GrantedStream::read_lent(std::span<std::span<const std::uint8_t>> runs) {
  if (!revoked_) return inner_->read_lent(runs);
  return []() -> asio::awaitable<LentRuns> { co_return LentRuns{asio::error::connection_aborted, 0}; }();
}

asio::awaitable<LentBytes<std::uint8_t>> GrantedStream::write_lent() {
  if (!revoked_) return inner_->write_lent();
  return []() -> asio::awaitable<LentBytes<std::uint8_t>> {
    co_return LentBytes<std::uint8_t>{asio::error::connection_aborted, {}};
  }();
}

}  // namespace skarn::proxy::inbound
