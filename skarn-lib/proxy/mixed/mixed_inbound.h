#pragma once

#include <memory>

#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"

namespace skarn::proxy::mixed {

// SOCKS5 and HTTP proxy clients on one port: the first byte the client
// sends (peeked, not consumed) picks the protocol, 0x05 SOCKS5 and
// anything else HTTP; both then run exactly as on their own ports, with the
// one user list and allow-LAN setting of this listener.
class MixedInbound final : public proxy::inbound::InboundHandler {
 public:
  explicit MixedInbound(proxy::inbound::InboundRecord record);
  ~MixedInbound() override;  // "MixedPort inbound listener on <addr> stopped"

  bool handle_tcp() const override { return true; }
  bool handle_udp() const override { return false; }
  asio::awaitable<Result<void>> listen_tcp() override;
  asio::awaitable<Result<void>> listen_udp() override;  // "UDP is not supported"

 private:
  std::shared_ptr<const proxy::inbound::InboundRecord> record_;
};

}  // namespace skarn::proxy::mixed
