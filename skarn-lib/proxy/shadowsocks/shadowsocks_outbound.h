#pragma once

#include <vector>

#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/options.h"
#include "skarn-lib/proxy/shadowsocks/salt_registry.h"

namespace skarn::proxy::shadowsocks {

// The "ss" outbound: TCP as a Shadowsocks stream to the server, UDP as
// Shadowsocks packets to the server's UDP port. Dials through the
// registered connector, or directly when none is registered. A method it
// does not know fails every connect with "unsupported cipher". Its debug
// text is Shadowsocks { name: "<name>" }.
class ShadowsocksHandler final : public ServerOutboundHandler {
 public:
  explicit ShadowsocksHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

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
  // Of the options what the connects need beyond the endpoint's fields; a
  // handler's own copy of them all was some 500 bytes of each.
  struct Method {
    std::string cipher;
    std::shared_ptr<const transport::Transport> plugin;  // null: none, as for most entries
  };
  Method opts_;
  Result<CipherSpec> spec_;
  // The key and identity keys, or the error that fails every connect.
  Result<KeyMaterial> keys_;
  SaltRegistryPtr salts_ = std::make_shared<SaltRegistry>();
};

}  // namespace skarn::proxy::shadowsocks
