#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::app::outbound {

namespace asio = boost::asio;

// Looks up outbound handlers and groups by name. "DIRECT", "REJECT" and
// "GLOBAL" are always registered.
class OutboundManager {
 public:
  virtual ~OutboundManager() = default;
  // Null when no handler has that name.
  virtual proxy::AnyOutboundHandler get_outbound(const std::string& name) const = 0;
  // The same lookup under the handler table's read lock.
  virtual asio::awaitable<proxy::AnyOutboundHandler> get_outbound_locked(std::string name) = 0;
  // Every handler of the table, copied under its read lock.
  virtual std::vector<proxy::AnyOutboundHandler> all_outbounds() const = 0;
  // Closes every handler in turn and empties the table.
  virtual asio::awaitable<void> shutdown() = 0;
};

using OutboundManagerPtr = std::shared_ptr<OutboundManager>;

}  // namespace skarn::app::outbound
