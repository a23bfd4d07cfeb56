#pragma once

#include <mutex>
#include <vector>

#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/options.h"
#include "skarn-lib/proxy/shadowsocks/salt_registry.h"

namespace skarn::proxy::shadowsocks {

// The "ss" outbound: TCP as a Shadowsocks stream to the server, UDP as
// Shadowsocks packets to the server's UDP port. Dials through the
// registered connector, or directly when none is registered. A method it
// does not know fails every connect with "unsupported cipher".
class ShadowsocksHandler final : public PlainOutboundHandler {
 public:
  explicit ShadowsocksHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Shadowsocks { name: "<name>" }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::Shadowsocks; }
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
  // "server", "port", "cipher", and "plugin": true when one is set; never
  // the password.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  RemoteConnectorPtr current_connector() const;

  HandlerOptions opts_;
  Result<CipherSpec> spec_;
  // The key and identity keys, or the error that fails every connect.
  Result<KeyMaterial> keys_;
  SaltRegistryPtr salts_ = std::make_shared<SaltRegistry>();
  mutable std::mutex connector_mutex_;
  RemoteConnectorPtr connector_;
};

}  // namespace skarn::proxy::shadowsocks
