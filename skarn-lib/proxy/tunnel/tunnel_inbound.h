#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"

namespace skarn::proxy::tunnel {

struct TunnelRecord {
  std::optional<std::uint32_t> fw_mark;
  std::vector<std::string> network;  // "tcp", "udp"
  session::SocketAddr addr;
  session::SocksAddr target;
  proxy::inbound::SessionSinkPtr dispatcher;
  // The listener's "allow-lan", with the meaning every plain listener
  // gives it: off, only clients on this machine are served.
  bool allow_lan = false;
};

// A port forward: every TCP connection and every UDP datagram received on
// the listen address goes to one fixed target through the dispatcher.
class TunnelInbound final : public proxy::inbound::InboundHandler {
 public:
  explicit TunnelInbound(TunnelRecord record);
  ~TunnelInbound() override;  // "Tunnel inbound listener on <addr> stopped"

  bool handle_tcp() const override { return true; }
  bool handle_udp() const override { return true; }
  // Each ends at once with success when its network is not listed.
  asio::awaitable<Result<void>> listen_tcp() override;
  asio::awaitable<Result<void>> listen_udp() override;

 private:
  std::shared_ptr<const TunnelRecord> record_;
};

}  // namespace skarn::proxy::tunnel
