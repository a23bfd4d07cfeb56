#pragma once

#include <memory>
#include <string>

#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/outbound_registry.h"

namespace skarn::proxy {

// The process-wide DIRECT handler that a shared handler falls back to. The
// DIRECT outbound installs its factory once (first install wins); created on
// first use, once for the whole process, never replaced.
void set_fallback_direct_factory(AnyOutboundHandler (*factory)());
AnyOutboundHandler fallback_direct_handler();

// Stands in for a handler known only by name: every forwarded call resolves
// the name afresh in the registry (the answer can change between calls) and
// goes out DIRECT, with the warning "proxy not found in registry, falling
// back to DIRECT", when the name is missing (no warning for "DIRECT").
class SharedOutboundHandler final : public OutboundHandler {
 public:
  SharedOutboundHandler(std::string name, OutboundRegistryPtr registry);
  static AnyOutboundHandler create(std::string name, OutboundRegistryPtr registry);

  std::string debug_string() const override;  // SharedOutboundHandler(<name>)
  std::string name() const override { return name_; }
  OutboundType proto() const override { return OutboundType::Direct; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;

 private:
  AnyOutboundHandler resolve() const;

  std::string name_;
  OutboundRegistryPtr registry_;
};

}  // namespace skarn::proxy
