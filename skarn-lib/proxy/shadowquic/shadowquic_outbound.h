#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/shared_connection_outbound.h"
#include "skarn-lib/proxy/shadowquic/options.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_client.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_codec.h"

namespace skarn::proxy::shadowquic {


// One command byte and the destination in the SOCKS address form.
std::vector<uint8_t> encode_shadowquic_request(uint8_t command, const session::SocksAddr& address);

// The "shadowquic" outbound: one client (QUIC endpoint and socket) and one
// cached connection per handler, made by the first session that needs
// them; the client is rebuilt when the network changes, the connection
// replaced once it has closed. TCP sessions are streams with a connect
// request, UDP sessions associations carried by the client. The reset hook
// stops the handler for good.
class ShadowQuicHandler final : public SharedConnectionOutbound<ShadowQuicConnection> {
 public:
  explicit ShadowQuicHandler(ShadowQuicOptions options, ShadowQuicClientMakerPtr maker = engine_shadowquic_client());
  static AnyOutboundHandler create(ShadowQuicOptions options);

  std::string debug_string() const override;
  asio::awaitable<void> stop_background_tasks() override;
  asio::awaitable<nlohmann::json> as_map() override;

  // The client settings from the record, with these socket options.
  ShadowQuicClientSettings settings(std::optional<session::OutboundInterface> iface,
                                    std::optional<uint32_t> mark) const;

 private:
  // Connects through the client (made first when there is none).
  asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> make_connection(
      dns::DnsResolverPtr resolver, const session::Session& session) override;
  bool usable(const ShadowQuicConnection& connection) const override { return connection.accepts_streams(); }
  // A closed connection is only dropped; a network change also drops the
  // client; a stop waits until nobody holds the connection any more.
  asio::awaitable<void> release(std::shared_ptr<ShadowQuicConnection> old, ConnectionRelease why) override;
  asio::awaitable<Result<ProxyStreamPtr>> open_stream(std::shared_ptr<ShadowQuicConnection> connection,
                                                      const session::Session& session) override;
  asio::awaitable<Result<ProxyDatagramPtr>> open_datagram(std::shared_ptr<ShadowQuicConnection> connection,
                                                          const session::Session& session) override;
  asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> get_client(dns::DnsResolverPtr resolver,
                                                                        const session::Session& session);
  asio::awaitable<Result<ProxyStreamPtr>> open_with_request(ShadowQuicConnection& connection, uint8_t command,
                                                            const session::SocksAddr& address);

  ShadowQuicOptions opts_;
  ShadowQuicClientMakerPtr maker_;
  runtime::AsyncMutex endpoint_mutex_;
  std::shared_ptr<ShadowQuicClient> client_;
  std::atomic<bool> stopped_{false};
};

}  // namespace skarn::proxy::shadowquic
