#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/remote_connector.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::transport {

// A protocol outbound's connection to its server, its transports applied.
struct ServerStream {
  ProxyStreamPtr stream;
  // The hops the dialed connection already went through (a dialer proxy's
  // chain), taken before the transports hid it.
  std::vector<std::string> chain;
};

// Dials host:port through `connector`, then applies the tls slot and the
// transport slot in that order (either may be empty). The first failure
// ends it with that step's own error.
asio::awaitable<Result<ServerStream>> dial_server(RemoteConnectorPtr connector, dns::DnsResolverPtr resolver,
                                                  std::string host, std::uint16_t port,
                                                  std::optional<session::OutboundInterface> iface,
                                                  const std::optional<Transport>& tls,
                                                  const std::optional<Transport>& transport);

}  // namespace skarn::proxy::transport
