#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/proxy/outbound_options.h"
#include "skarn-lib/proxy/outbound_handler.h"

// The one place that turns a protocol's options into its outbound handler.
// The table in outbound_factories.cpp has one line per alternative of
// OutboundOptions, naming the factory that the protocol's own folder under
// proxy/ offers; the outbound manager builds every plain handler through
// build_outbound and names no protocol itself. Adding a protocol's outbound
// is its folder plus its line here (see docs/adding-a-protocol.md).
namespace skarn::app::outbound {

// Builds the handler of one protocol's options. A factory whose protocol
// can refuse options after conversion fails with its own error.
using OutboundFactory = Result<proxy::AnyOutboundHandler> (*)(config::proxy::OutboundOptions&& options);

// The factory of these options' protocol; null while that protocol has no
// outbound handler yet.
OutboundFactory outbound_factory_of(const config::proxy::OutboundOptions& options);

// Builds the handler of converted options. A null handler (no error) means
// the protocol has no outbound handler yet.
Result<proxy::AnyOutboundHandler> build_outbound(config::proxy::OutboundOptions options);

// Converts a read entry and builds its handler: null (logged) when the
// conversion or the factory fails ("failed to load <kind> outbound <name>:
// <error>", error level) or the protocol has no outbound yet (warning).
proxy::AnyOutboundHandler build_entry_handler(config::proxy::OutboundProxyProtocol entry);

// Like build_entry_handler, but a failure is returned instead of logged;
// a protocol without an outbound yet gives a null handler.
Result<proxy::AnyOutboundHandler> try_build_entry_handler(config::proxy::OutboundProxyProtocol entry);

}  // namespace skarn::app::outbound
