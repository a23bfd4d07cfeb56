#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/common/result.h"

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
};

using InboundHandlerPtr = std::shared_ptr<InboundHandler>;

}  // namespace skarn::proxy::inbound
