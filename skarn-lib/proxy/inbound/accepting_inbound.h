#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/inbound/current_record.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::inbound {

// How an accepting listener names itself and treats its listening socket.
struct AcceptingListener {
  std::string_view log_target;  // "skarn::proxy::socks" ...
  std::string_view name;        // the stop line's "<name> inbound listener on <addr> stopped"
  // The mixed port's way: a failing accept is logged and waited out
  // instead of ending the listener.
  bool keep_accepting_on_error = false;
};

// The shell of the listeners that serve TCP clients only (HTTP, SOCKS5,
// mixed): the record, the shared accept loop with its allow-LAN rule and
// socket options, the refused UDP listen ("UDP is not supported") and the
// stop line. A protocol writes how one accepted connection is served. The
// handler must outlive its listen operations (the inbound manager holds it).
// A connection one of these listeners let in as a user registers under
// this key (user_grants.h); the listener that next starts on the address
// closes those its login table no longer admits.
ListenerKey proxy_listener_key(const session::SocketAddr& address);

class AcceptingInbound : public InboundHandler {
 public:
  ~AcceptingInbound() override;  // "<name> inbound listener on <addr> stopped"

  bool handle_tcp() const final { return true; }
  bool handle_udp() const final { return false; }
  asio::awaitable<Result<void>> listen_tcp() final;
  asio::awaitable<Result<void>> listen_udp() final;

  // What the listener was built with.
  const InboundRecord& record() const { return *record_; }

 protected:
  AcceptingInbound(InboundRecord record, AcceptingListener listener);

  // The task of one accepted connection (`peer` canonical), started on the
  // socket's executor. It runs on after the listener has stopped, so it
  // holds `listener` and never refers to the handler; what it starts later
  // (a kept-alive connection's next request) reads the record there anew.
  virtual asio::awaitable<void> serve(asio::ip::tcp::socket socket, session::SocketAddr peer,
                                      CurrentRecordPtr listener) const = 0;

 private:
  std::shared_ptr<const InboundRecord> record_;
  AcceptingListener listener_;
};

}  // namespace skarn::proxy::inbound
