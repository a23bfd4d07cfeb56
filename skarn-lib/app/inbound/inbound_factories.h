#pragma once

#include <functional>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/listener.h"
#include "skarn-lib/proxy/inbound/authenticator.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/session/socks_addr.h"

// The one place that turns a listener entry into its protocol's inbound.
// The table in inbound_factories.cpp has one line per alternative of
// InboundOpts::Kind; the inbound manager, the inbound providers and the
// engine start every listener through build_inbound and name no protocol
// themselves. Adding a listener kind is its folder under proxy/ plus its
// line here (see docs/adding-a-protocol.md).
namespace skarn::app::inbound {

// What every listener is built with besides its own entry: where it hands
// its sessions and the user check of the HTTP, SOCKS5 and mixed listeners.
struct InboundServices {
  proxy::inbound::SessionSinkPtr dispatcher;
  proxy::inbound::AuthenticatorPtr authenticator;
};

// Builds the inbound of one listener entry; the error says why it cannot be
// built, in the text its caller logs. The engine's builder is build_inbound
// over the engine's services; tests hand in their own.
using InboundBuilder = std::function<Result<proxy::inbound::InboundHandlerPtr>(const config::InboundOpts&)>;

// The address a listener entry listens on.
inline session::SocketAddr listen_address(const config::CommonInboundOpts& common) {
  return session::SocketAddr(boost::asio::ip::make_address(common.listen.to_string()), common.port);
}

// Builds the inbound of one listener entry. An entry its protocol refuses
// gives the error the manager logs: "tunnel inbound handler failed to
// create: {}", "anytls TLS config error: {}", "anytls inbound failed to
// init: {}", "hysteria2 TLS config error: {}".
Result<proxy::inbound::InboundHandlerPtr> build_inbound(const config::InboundOpts& entry,
                                                        const InboundServices& services);

}  // namespace skarn::app::inbound
