#pragma once

#include <string>

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy::reject {

// The outbound "REJECT": every connect fails at once with "REJECT"; nothing
// goes on the network.
class RejectHandler final : public PlainOutboundHandler {
 public:
  explicit RejectHandler(std::string name) : name_(std::move(name)) {}
  static AnyOutboundHandler create(std::string name);

  std::string debug_string() const override;  // Reject { name: "<stored name>" }
  std::string name() const override { return "REJECT"; }
  OutboundType proto() const override { return OutboundType::Reject; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;

 private:
  std::string name_;
};

}  // namespace skarn::proxy::reject
