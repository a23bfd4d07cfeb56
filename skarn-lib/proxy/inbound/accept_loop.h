#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>

#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::inbound {

namespace asio = boost::asio;

struct AcceptLoopOptions {
  session::SocketAddr addr;
  bool allow_lan = false;
  // Log target of the inbound ("skarn::proxy::socks" ...).
  std::string log_target;
  // The mixed port's way: an accept error of the listening socket is
  // logged ("failed to accept socket on <addr>: <error>") and accepting
  // goes on after a short pause, instead of ending the loop.
  bool keep_accepting_on_error = false;
};

// One accepted, checked and tuned connection; `peer` is canonical. The
// callback starts the connection's own task on the socket's executor (a
// connection loop of the host's, or the listener's own) and returns at once.
using OnAccepted = std::function<void(asio::ip::tcp::socket socket, session::SocketAddr peer)>;

// The listeners' shared accept loop. Binds `addr`, then for every
// connection: reads and canonicalises the peer address, applies the
// allow-LAN rule (off: the peer's IP must be the connection's local IP,
// i.e. the client runs on this machine; refused connections log
// "Connection from <peer> is not allowed"), applies the TCP options and
// hands the connection on. A failure of one accepted socket (reset before
// its addresses are read, an option that cannot be set) ends that
// connection only. The loop ends with the error of the bind or of a
// failing accept of the listening socket itself; aborted handshakes
// reported by accept are skipped, and descriptor or memory exhaustion
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) is logged like the mixed port's errors
// (one line per listener and error per interval) and waited out, on every
// listener. A loop stopped on a held address
// leaves its socket listening for the next one (ListenerHold).
// Both arguments must outlive the loop (the caller keeps them in its frame).
asio::awaitable<Result<void>> run_accept_loop(const AcceptLoopOptions& options, const OnAccepted& on_accepted);

// Out of descriptors, every listener fails each accept until connections
// close: its "failed to accept socket" line goes out once per listener and
// error per interval, through this limiter.
log::RateLimit& accept_failure_lines();

// The allow-LAN rule for one connection (peer and local address canonical).
bool lan_rule_admits(bool allow_lan, const asio::ip::address& peer, const asio::ip::address& local);

}  // namespace skarn::proxy::inbound
