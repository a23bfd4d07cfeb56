#pragma once

#include "skarn-lib/proxy/group/group_members.h"

namespace skarn::proxy::group {

// A group that chains its members: the first is dialled directly, each
// next one is reached through the ones before it, and the last connects to
// the destination. Members are read in provider and list order at every
// connection. One member is used as it is (no chain entry for the relay);
// any hop's failure fails the connection with that hop's error.
class Relay final : public MemberGroup {
 public:
  Relay(GroupOptions options, std::vector<ProxyProviderPtr> providers);

  std::string debug_string() const override;  // Relay { name: "<name>" }
  OutboundType proto() const override { return OutboundType::Relay; }
  // Yes when a member, before any that lacks UDP, accepts every connector
  // kind; no when a member lacks UDP first; yes for no members.
  asio::awaitable<bool> support_udp() override;
  // "no proxy available" without members.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  // A relay is no hop of another chain: the connector operations keep
  // their refusing defaults.
  asio::awaitable<ConnectorType> support_connector() override { co_return ConnectorType::None; }

 private:
  // The connector through all members but the last, logging each hop.
  RemoteConnectorPtr chain_connector(const std::vector<AnyOutboundHandler>& members, const char* network) const;
};

}  // namespace skarn::proxy::group
