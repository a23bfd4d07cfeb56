#pragma once

#include <memory>

#include "skarn-lib/proxy/inbound/accepting_inbound.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"

namespace skarn::proxy::mixed {

// SOCKS5 and HTTP proxy clients on one port: the first byte the client
// sends (peeked, not consumed) picks the protocol, 0x05 SOCKS5 and
// anything else HTTP; both then run exactly as on their own ports, with the
// one user list and allow-LAN setting of this listener.
// A failing accept is logged and waited out. Stops with "MixedPort inbound
// listener on <addr> stopped".
class MixedInbound final : public proxy::inbound::AcceptingInbound {
 public:
  explicit MixedInbound(proxy::inbound::InboundRecord record);

 private:
  asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, session::SocketAddr peer,
                              proxy::inbound::CurrentRecordPtr listener) const override;
};

}  // namespace skarn::proxy::mixed
