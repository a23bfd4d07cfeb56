/*
 * Turns nameserver definitions into upstream clients, one after another. make_clients passes each
 * definition to build_one, which either makes a DHCP client from a named interface or finds the
 * server's address and fills in the options of a DNS client. An error from build_one ends only
 * that definition. Each build is awaited before the next starts, so a slow host name lookup delays
 * the definitions behind it.
 */
#include "skarn-lib/app/dns/client_builder.h"

#include "skarn-lib/app/dns/dhcp_client.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/shared_handler.h"

namespace skarn::dns {

namespace {

std::string interface_debug(const std::optional<config::OutboundInterface>& iface) {
  return iface ? session::debug_string(to_session_interface(*iface)) : std::string("None");
}

// An IP literal returns before the resolver is looked at, so a null resolver matters only for host
// names. A lookup can fail in two ways: the resolver's own error is passed on, and a successful
// lookup without an address becomes an error here.
asio::awaitable<Result<asio::ip::address>> server_address(const config::NameServer& server,
                                                          const DnsResolverPtr& resolver) {
  if (const auto* ip = std::get_if<asio::ip::address>(&server.host)) co_return *ip;
  const std::string& host = std::get<std::string>(server.host);
  if (!resolver)
    co_return SkarnError::other(fmt::format("unable to resolve DNS hostname {} without a default resolver", host));
  auto found = co_await resolver->resolve(host, false);
  if (!found.ok()) co_return std::move(found).error();
  if (!*found) co_return SkarnError::other(fmt::format("can't resolve default DNS: {}", host));
  co_return **found;
}

asio::awaitable<Result<UpstreamClientPtr>> build_one(const config::NameServer& server,
                                                     const ClientBuildContext& context) {
  // For DHCP the host field holds an interface name, so this branch must come before
  // server_address, which would try to resolve it.
  if (server.protocol == config::NameServerProtocol::Dhcp) {
    std::string name = server.host_text();
    std::optional<config::OutboundInterface> iface =
        context.interfaces ? context.interfaces->find_interface(name) : std::nullopt;
    if (!iface) co_return SkarnError::other(fmt::format("can not find interface: {}", name));
    co_return UpstreamClientPtr(DhcpClient::create(to_session_interface(*iface), context.mark));
  }
  auto address = co_await server_address(server, context.default_resolver);
  if (!address.ok()) co_return std::move(address).error();

  DnsClientOptions options;
  options.net = server.protocol;
  options.server = asio::ip::udp::endpoint(*address, server.port);
  options.host = server.host;
  options.server_name = host_text(server.host);  // what the certificate must name
  if (server.interface) options.iface = to_session_interface(*server.interface);
  options.mark = context.mark;
  // Without a registry an empty one stands in, so the shared handler is given a registry in either
  // case.
  auto outbounds = context.outbounds ? context.outbounds : std::make_shared<proxy::OutboundRegistry>();
  options.proxy = proxy::SharedOutboundHandler::create(server.proxy.value_or("DIRECT"), std::move(outbounds));
  // An unset proxy and an explicit "DIRECT" give the same handler name above, but only the unset
  // one lets the rules choose the route.
  if (!server.proxy) options.rule_dispatch = context.rule_dispatch;
  options.ecs = context.client_subnet;
  options.tls = context.tls;
  co_return UpstreamClientPtr(DnsClient::create(std::move(options)));
}

}  // namespace

// The fields are filled by position, so their order must follow the session struct; swapping two
// of the same type would still compile.
session::OutboundInterface to_session_interface(const config::OutboundInterface& iface) {
  return session::OutboundInterface{iface.name,         iface.addr_v4, iface.netmask_v4, iface.broadcast_v4,
                                    iface.addr_v6,      iface.netmask_v6, iface.broadcast_v6, iface.index,
                                    iface.mac_addr};
}

std::string nameserver_text(const config::NameServer& server) {
  return fmt::format("{}://{}:{}#{}", config::nameserver_protocol_label(server.protocol), server.host_text(),
                     server.port, interface_debug(server.interface));
}

// Both parameters are taken by value because the coroutine frame must own them: build_one holds
// references to them across its awaits.
asio::awaitable<std::vector<UpstreamClientPtr>> make_clients(std::vector<config::NameServer> servers,
                                                             ClientBuildContext context) {
  // Queries of a nameserver whose outbound is not (yet) known go DIRECT;
  // first install wins, so an engine's own choice stays.
  proxy::set_fallback_direct_factory(&proxy::direct::DirectHandler::create);
  std::vector<UpstreamClientPtr> clients;
  for (const auto& server : servers) {
    std::string text = nameserver_text(server);
    log::debug("dns", "building nameserver: {}", text);
    auto built = co_await build_one(server, context);
    if (!built.ok()) {
      log::warn("dns", "initializing DNS client {} with error {}", text, built.error());
      continue;
    }
    clients.push_back(std::move(built).value());
  }
  co_return clients;
}

}  // namespace skarn::dns
