#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/session/session.h"

namespace skarn::dns {

// What the DNS connections ask of the rules: the outbound a session of
// theirs should leave through. The router and outbound manager stand
// behind it once they exist; DNS is built before them, so this is reached
// through a holder the start-up fills later.
class RuleDispatch {
 public:
  virtual ~RuleDispatch() = default;

  // Matches `session` against the rules and looks the target up. Never
  // waits for a busy router or outbound manager: then, and when the target
  // names no outbound, the answer is null and the caller uses its own
  // outbound. A matched rule's interface option, when the system has that
  // interface, replaces the session's interface.
  virtual asio::awaitable<proxy::AnyOutboundHandler> try_select(session::Session& session) = 0;
};

using RuleDispatchPtr = std::shared_ptr<RuleDispatch>;

}  // namespace skarn::dns
