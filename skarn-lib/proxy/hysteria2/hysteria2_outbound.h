#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/hysteria2/codec.h"
#include "skarn-lib/proxy/hysteria2/options.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/quic/h3_connection.h"
#include "skarn-lib/proxy/quic/quic_connection.h"

namespace skarn::proxy::hysteria2 {

struct HysteriaUdpSession;

// One authenticated QUIC connection to the server, shared by every stream
// and UDP session of the handler.
struct HysteriaConnection {
  std::shared_ptr<quic::QuicConnection> quic;
  std::shared_ptr<quic::H3Connection> h3;
  std::optional<uint32_t> udp_mtu;
  std::map<uint32_t, std::shared_ptr<HysteriaUdpSession>> sessions;
};

// The "hysteria2" outbound: one QUIC connection per handler, made and
// authenticated over HTTP/3 on first use, replaced once it has closed;
// each TCP session is one bidirectional stream, each UDP session a
// session ID whose packets travel in (fragmented) QUIC datagrams.
class Hysteria2Handler final : public SharedConnectionOutbound,
                               public std::enable_shared_from_this<Hysteria2Handler> {
 public:
  explicit Hysteria2Handler(HystOption options);
  static AnyOutboundHandler create(HystOption options);

  std::string debug_string() const override { return "HystClient"; }
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override;
  OutboundType proto() const override { return OutboundType::Hysteria2; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<ConnectorType> support_connector() override;
  // Closes the cached connection ("engine shutdown").
  asio::awaitable<void> stop_background_tasks() override;
  asio::awaitable<nlohmann::json> as_map() override;

  // How many connections this handler has authenticated (for tests).
  std::size_t connections_made() const { return connections_made_; }

 private:
  // The sessions' connects as they run on the loop owning the connection.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_here(const session::Session& session,
                                                                dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_here(const session::Session& session,
                                                                    dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<std::shared_ptr<HysteriaConnection>>> get_connection(dns::DnsResolverPtr resolver);
  asio::awaitable<Result<std::shared_ptr<HysteriaConnection>>> new_authed_connection(
      dns::DnsResolverPtr resolver);
  asio::awaitable<void> receive_datagrams(std::shared_ptr<HysteriaConnection> connection);

  HystOption opts_;
  runtime::AsyncMutex connection_mutex_;
  std::shared_ptr<HysteriaConnection> connection_;
  std::atomic<bool> udp_supported_{true};
  std::atomic<uint32_t> next_session_id_{0};
  std::atomic<std::size_t> connections_made_{0};
};

}  // namespace skarn::proxy::hysteria2
