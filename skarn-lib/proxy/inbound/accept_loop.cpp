#include "skarn-lib/proxy/inbound/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/proxy/inbound/listener_handover.h"
#include "skarn-lib/proxy/inbound/socket_options.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/runtime/connection_loops.h"

namespace skarn::proxy::inbound {

namespace ip = boost::asio::ip;

namespace {

// Errors accept reports for a connection that died in the backlog.
bool per_connection_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::protocol_error || ec == asio::error::timed_out;
}

// Errors of a process or machine short of descriptors or memory: they pass
// once connections close, so no listener ends on them.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

log::RateLimit& accept_failure_lines() {
  static log::RateLimit limit;
  return limit;
}

bool lan_rule_admits(bool allow_lan, const ip::address& peer, const ip::address& local) {
  return allow_lan || session::canonical_ip(peer) == session::canonical_ip(local);
}

asio::awaitable<Result<void>> run_accept_loop(const AcceptLoopOptions& options, const OnAccepted& on_accepted) {
  auto listener = new_tcp_listener(co_await asio::this_coro::executor, options.addr);
  if (!listener.ok()) co_return std::move(listener).error();
  ip::tcp::acceptor acceptor = std::move(listener).value();
  // However the loop ends (a stop can also surface as the exception of the
  // next wait, or as the frame's destruction), a held address keeps its
  // socket listening for the next listener.
  struct Park {
    ip::tcp::acceptor& acceptor;
    ip::tcp::endpoint address;
    ~Park() { park_listener(acceptor, address); }
  } park{acceptor, options.addr.tcp()};
  for (;;) {
    // A connection that goes on on a connection loop is accepted straight
    // into that loop's reactor, not into this one's and moved.
    const auto loop = runtime::next_connection_loop();
    auto accepting = acceptor.async_accept(loop ? *loop : acceptor.get_executor(), asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      if (per_connection_accept_error(ec)) continue;
      if (ec == asio::error::operation_aborted) co_return SkarnError::io(ec);
      if (!options.keep_accepting_on_error && !transient_accept_error(ec)) co_return SkarnError::io(ec);
      log::limited(accept_failure_lines(), fmt::format("{} {}", options.addr, ec.value()), log::Level::Warn,
                   options.log_target, "failed to accept socket on {}: {}", options.addr, ec.message());
      // Descriptor exhaustion and the like: give the process room, do not spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code pec, lec;
    const auto peer_ep = socket.remote_endpoint(pec);
    const auto local_ep = socket.local_endpoint(lec);
    if (pec || lec) {
      log::warn(options.log_target, "failed to get peer address: {}", (pec ? pec : lec).message());
      continue;
    }
    const session::SocketAddr peer = session::SocketAddr(peer_ep).canonical();
    if (!lan_rule_admits(options.allow_lan, peer.ip, local_ep.address())) {
      log::warn(options.log_target, "Connection from {} is not allowed", peer);
      continue;
    }
    if (auto tuned = apply_tcp_options(socket); !tuned.ok()) {
      log::warn(options.log_target, "failed to set socket options for {}: {}", peer, tuned.error().display());
      continue;
    }
    on_accepted(std::move(socket), peer);
  }
}

}  // namespace skarn::proxy::inbound
