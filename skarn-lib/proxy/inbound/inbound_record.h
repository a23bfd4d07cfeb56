#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "skarn-lib/proxy/inbound/authenticator.h"
#include "skarn-lib/proxy/inbound/handshake_deadline.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/session/session.h"

namespace skarn::proxy::inbound {

// What the HTTP, SOCKS5 and mixed listeners are built from; shared read-only
// by the listener and its connection tasks.
struct InboundRecord {
  std::optional<std::uint32_t> fw_mark;
  session::SocketAddr addr;
  SessionSinkPtr dispatcher;
  AuthenticatorPtr authenticator;
  bool allow_lan = false;
  // The bound on each connection's handshake (HandshakeDeadline).
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // Whether SOCKS5's UDP ASSOCIATE is served (the SOCKS5 and mixed
  // listeners' `udp`); when off it is answered as an unsupported command.
  bool udp = true;
};

// The session of one accepted TCP connection before the protocol fills
// in the destination.
inline session::Session session_skeleton(session::Type kind, const session::SocketAddr& peer,
                                         std::optional<std::uint32_t> fw_mark) {
  session::Session s;
  s.network = session::Network::Tcp;
  s.kind = kind;
  s.source = peer;
  s.packet_mark = fw_mark;
  return s;
}

}  // namespace skarn::proxy::inbound
