#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy {

// Outbound name -> handler, shared between the start-up and the handlers
// that refer to others by name. Lookups take the read lock only for the
// lookup itself.
class OutboundRegistry {
 public:
  AnyOutboundHandler get(const std::string& name) const;
  void insert(const std::string& name, AnyOutboundHandler handler);
  void erase(const std::string& name);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, AnyOutboundHandler> handlers_;
};

using OutboundRegistryPtr = std::shared_ptr<OutboundRegistry>;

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
