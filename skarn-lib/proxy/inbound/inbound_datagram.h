#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/udp_packet.h"

namespace skarn::proxy::inbound {

namespace asio = boost::asio;

// The UDP side of an inbound as UDP dispatch sees it: packets from the
// client (src_addr: the client, dst_addr: where it sent to) and packets for
// the client (src_addr: the address it expects the answer from, dst_addr:
// the client). One receiver and one sender may be active at once. Both
// operations must honour asio cancellation (the dispatch aborts them when
// the session ends); plain Asio sockets and channels do.
class InboundDatagram {
 public:
  virtual ~InboundDatagram() = default;
  // The next packet from the client; none once the inbound has closed.
  virtual asio::awaitable<std::optional<session::UdpPacket>> recv() = 0;
  // Sends one packet to the client and flushes it. operation_aborted: the
  // inbound no longer reaches its clients (its socket closed).
  virtual asio::awaitable<proxy::ErrorCode> send(session::UdpPacket packet) = 0;
  // Asked once recv() has reported none: whether the inbound passed its
  // socket on to the next listener (a reload that keeps the listener), so
  // that send() still reaches the clients. The session then takes no more
  // packets but lets the answers already on their way come back before it
  // ends.
  virtual bool handed_over() const { return false; }
};

using InboundDatagramPtr = std::shared_ptr<InboundDatagram>;

}  // namespace skarn::proxy::inbound
