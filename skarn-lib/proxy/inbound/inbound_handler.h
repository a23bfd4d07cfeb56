#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"

namespace skarn::proxy::inbound {

namespace asio = boost::asio;

// A listener's protocol: what the inbound manager builds from a listener
// entry and runs as long-lived tasks. The listen operations run until the
// listener fails (the error is the operating system's, unchanged) or until
// their task is cancelled (engine stop, rebind), which closes their sockets.
// Connections already accepted run on in their own tasks.
class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // Whether the inbound serves TCP, and UDP on a listener-level socket.
  virtual bool handle_tcp() const = 0;
  virtual bool handle_udp() const = 0;
  virtual asio::awaitable<Result<void>> listen_tcp() = 0;
  virtual asio::awaitable<Result<void>> listen_udp() = 0;
  // What the TCP side's loop binds, for the listening line: a QUIC server
  // carries its streams on its TCP side but binds a UDP port.
  virtual bool tcp_side_binds_udp() const { return false; }

  // The kinds that keep a user list of their own (Shadowsocks, AnyTLS,
  // Hysteria2) let an inbound provider replace it while they serve: they
  // answer true and take each new list in set_users, from any thread.
  // Connections accepted afterwards see the new list, never a mixture.
  virtual bool users_replaceable() const { return false; }
  virtual void set_users(const std::vector<InboundUser>& users) { (void)users; }
};

using InboundHandlerPtr = std::shared_ptr<InboundHandler>;

// One of a handler's two listen operations.
enum class ListenSide { Tcp, Udp };

// Runs `run_side` for each side the handler serves (TCP, UDP or both) side
// by side until every one has ended; one ending or failing does not stop
// the other. Ends at once when the handler serves neither side.
asio::awaitable<void> run_listen_sides(const InboundHandler& handler,
                                       const std::function<asio::awaitable<void>(ListenSide)>& run_side);

}  // namespace skarn::proxy::inbound
