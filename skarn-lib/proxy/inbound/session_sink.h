#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/session.h"

namespace skarn::proxy::inbound {

namespace asio = boost::asio;

// What the listeners hand their sessions to: the engine's Dispatcher
// (through DispatcherSink), or a stand-in in tests and benchmarks.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  // Routes, connects and relays; returns when the relay is over.
  virtual asio::awaitable<void> dispatch_stream(session::Session session, proxy::ProxyStreamPtr stream) = 0;
  // Runs a UDP session over the inbound's datagram side until it ends: the
  // inbound ends it by making recv() report no more packets.
  virtual asio::awaitable<void> dispatch_datagram(session::Session session,
                                                  proxy::inbound::InboundDatagramPtr datagram) = 0;
};

using SessionSinkPtr = std::shared_ptr<SessionSink>;

}  // namespace skarn::proxy::inbound
