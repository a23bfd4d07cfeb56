#pragma once

#include <chrono>
#include <string>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy::direct {

// The outbound "DIRECT": connects to the destination itself. Streams race
// the destination's IPv4 and IPv6 addresses (IPv6 250 ms later when there is
// an IPv4 address); datagrams go through a DirectDatagram.
class DirectHandler final : public PlainOutboundHandler {
 public:
  static constexpr std::chrono::milliseconds kIpv6Delay{250};

  DirectHandler() = default;
  static AnyOutboundHandler create();
  // The process-wide instance for the engine's own dialling.
  static const AnyOutboundHandler& shared();

  std::string debug_string() const override { return "Direct { name: \"DIRECT\" }"; }
  std::string name() const override { return "DIRECT"; }
  OutboundType proto() const override { return OutboundType::Direct; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
};

}  // namespace skarn::proxy::direct
