#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy {

// What a proxy group needs of a proxy provider.
class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual std::string name() const = 0;
  // Marks the provider's proxies as in use.
  virtual asio::awaitable<void> touch() = 0;
  virtual asio::awaitable<std::vector<AnyOutboundHandler>> proxies() = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// A group's members from its providers, in provider order (duplicates kept);
// touches each provider first when `touch` is set. Never fails.
asio::awaitable<std::vector<AnyOutboundHandler>> get_proxies_from_providers(
    std::vector<ProxyProviderPtr> providers, bool touch);

}  // namespace skarn::proxy
