#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/common/runtime/cancellation_token.h"

namespace skarn::app::dispatcher {

namespace asio = boost::asio;

namespace detail {
struct SupervisorDone;
}

// What UDP dispatch hands back to the inbound: the session's token and the
// supervisor that tears the session down.
class UdpSessionHandle {
 public:
  UdpSessionHandle(runtime::CancellationToken token, std::shared_ptr<detail::SupervisorDone> done)
      : token_(std::move(token)), done_(std::move(done)) {}

  // Cancels the session and returns once every task of it has ended.
  asio::awaitable<void> close();
  // Waits for the session to end by itself (either direction finished).
  asio::awaitable<void> join();

  const runtime::CancellationToken& token() const { return token_; }
  // True once the supervisor has finished.
  bool finished() const;

 private:
  runtime::CancellationToken token_;
  std::shared_ptr<detail::SupervisorDone> done_;
};

}  // namespace skarn::app::dispatcher
