#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/proxy/lending_pass_through.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::inbound {

// An accepted connection a listener let in as one of its users, as the
// dispatcher relays it: when the listener stops admitting the user
// (revoke_users), what waits on the connection is aborted and every later
// operation fails with connection_aborted, so the relay ends. Otherwise it
// passes everything on to the connection. Used on `executor` (the
// connection's) only.
class GrantedStream final : public LendingPassThrough {
 public:
  GrantedStream(ProxyStreamPtr inner, asio::any_io_executor executor, const ListenerKey& listener, GrantedUser user);
  ~GrantedStream() override;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<IoResult> write_some_vectored(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override { inner_->cancel(); }
  // The lending calls pass through; these two fail once revoked.
  asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override;
  asio::awaitable<LentBytes<std::uint8_t>> write_lent() override;

  // The connection itself, for a relay that splices a plain socket straight:
  // the revocation runs on the connection's executor, where that relay is
  // then waiting on the socket, so its cancel() ends the relay all the same.
  ProxyStream& inner() { return *inner_; }

  struct Link;

 protected:
  ProxyStream& lender() const override { return *inner_; }

 private:
  void revoke();

  ProxyStreamPtr inner_;
  bool revoked_ = false;
  std::shared_ptr<Link> link_;
  UserGrant grant_;
};

}  // namespace skarn::proxy::inbound
