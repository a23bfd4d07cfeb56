#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/shadowquic/options.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_client.h"

namespace skarn::proxy::shadowquic {

// Command bytes at the head of each stream a session opens.
inline constexpr uint8_t kShadowQuicConnect = 0x01;
inline constexpr uint8_t kShadowQuicAssociateDatagram = 0x03;
inline constexpr uint8_t kShadowQuicAssociateOverStream = 0x04;

// One command byte and the destination in the SOCKS address form.
std::vector<uint8_t> encode_shadowquic_request(uint8_t command, const session::SocksAddr& address);

// The "shadowquic" outbound: one client (QUIC endpoint and socket) and one
// cached connection per handler, made by the first session that needs
// them; the client is rebuilt when the network changes, the connection
// replaced once it has closed. TCP sessions are streams with a connect
// request, UDP sessions associations carried by the client. The reset hook
// stops the handler for good.
class ShadowQuicHandler final : public SharedConnectionOutbound,
                                public std::enable_shared_from_this<ShadowQuicHandler> {
 public:
  explicit ShadowQuicHandler(ShadowQuicOptions options, ShadowQuicClientMakerPtr maker = engine_shadowquic_client());
  static AnyOutboundHandler create(ShadowQuicOptions options);

  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.addr; }
  OutboundType proto() const override { return OutboundType::ShadowQuic; }
  asio::awaitable<bool> support_udp() override { co_return true; }
  asio::awaitable<ConnectorType> support_connector() override { co_return ConnectorType::None; }
  asio::awaitable<void> stop_background_tasks() override;
  asio::awaitable<nlohmann::json> as_map() override;

  // The client settings from the record, with these socket options.
  ShadowQuicClientSettings settings(std::optional<session::OutboundInterface> iface,
                                    std::optional<uint32_t> mark) const;

 private:
  // The sessions' connects as they run on the loop owning the connection.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_here(const session::Session& session,
                                                                dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_here(const session::Session& session,
                                                                    dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> get_connection(dns::DnsResolverPtr resolver,
                                                                                const session::Session& session);
  asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> get_client(dns::DnsResolverPtr resolver,
                                                                        const session::Session& session);
  asio::awaitable<Result<ProxyStreamPtr>> open_with_request(ShadowQuicConnection& connection, uint8_t command,
                                                            const session::SocksAddr& address);

  ShadowQuicOptions opts_;
  ShadowQuicClientMakerPtr maker_;
  runtime::AsyncMutex endpoint_mutex_;
  std::shared_ptr<ShadowQuicClient> client_;
  runtime::AsyncMutex connection_mutex_;
  std::shared_ptr<ShadowQuicConnection> connection_;
  std::atomic<uint64_t> generation_;
  std::atomic<bool> stopped_{false};
};

}  // namespace skarn::proxy::shadowquic
