#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/remote_connector.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::socks {

// Wraps a connection to a SOCKS5 or HTTP proxy in TLS, as the outbound's
// "tls" option asks. Only the TLS kind of transport is accepted there; any
// other kind is the invalid-input error "unsupported transport for a proxy
// server connection". A handshake the verifier refuses fails with
// "TLS handshake failed: " and the reason.
asio::awaitable<Result<ProxyStreamPtr>> wrap_tls(ProxyStreamPtr stream, const transport::Transport& tls);

// The application protocol the server chose on a stream wrap_tls made;
// empty when it chose none or the stream is not one of them.
std::string negotiated_alpn(const ProxyStream& stream);

// The connection to a SOCKS5 or HTTP proxy server: dialled through
// `connector`, then wrapped by wrap_tls when `tls` is set.
asio::awaitable<Result<ProxyStreamPtr>> dial_proxy_server(RemoteConnectorPtr connector, dns::DnsResolverPtr resolver,
                                                          std::string server, std::uint16_t port,
                                                          std::optional<session::OutboundInterface> iface,
                                                          const std::optional<transport::Transport>& tls);

}  // namespace skarn::proxy::socks
