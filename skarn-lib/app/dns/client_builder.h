#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/dns/dns_client.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/app/dns/rule_dispatch.h"
#include "skarn-lib/app/dns/upstream_client.h"
#include "skarn-lib/config/dns/interface_lookup.h"
#include "skarn-lib/config/dns/nameserver.h"
#include "skarn-lib/proxy/outbound_registry.h"

namespace skarn::dns {

// What every client of one make_clients call shares.
struct ClientBuildContext {
  std::optional<uint32_t> mark;
  std::optional<ClientSubnetSetting> client_subnet;
  // The named outbounds a nameserver's "proxy" refers to; filled by the
  // start-up once the outbounds exist. Until a name is there its queries
  // go out DIRECT.
  proxy::OutboundRegistryPtr outbounds;
  // Resolves nameservers given by host name.
  DnsResolverPtr default_resolver;
  // When set, nameservers that name no proxy are routed by the rules.
  RuleDispatchPtr rule_dispatch;
  // The system's interfaces, for DHCP nameservers.
  std::shared_ptr<const config::InterfaceLookup> interfaces;
  // DoT and DoH trust; default: the engine's roots.
  std::shared_ptr<const tls::TlsClientConfig> tls;
};

// "UDP://8.8.8.8:53#None": how logs name a nameserver definition.
std::string nameserver_text(const config::NameServer& server);

// One client per buildable definition, in order. A definition that cannot
// be built is left out with the warning "initializing DNS client {} with
// error {}"; this never fails as a whole. Nothing connects here.
asio::awaitable<std::vector<UpstreamClientPtr>> make_clients(std::vector<config::NameServer> servers,
                                                             ClientBuildContext context);

session::OutboundInterface to_session_interface(const config::OutboundInterface& iface);

}  // namespace skarn::dns
