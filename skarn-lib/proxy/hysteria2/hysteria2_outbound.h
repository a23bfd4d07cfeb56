#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "skarn-lib/proxy/hysteria2/codec.h"
#include "skarn-lib/proxy/hysteria2/options.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/quic/h3_connection.h"
#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/shared_connection_outbound.h"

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
class Hysteria2Handler final : public SharedConnectionOutbound<HysteriaConnection> {
 public:
  explicit Hysteria2Handler(HystOption options);
  static AnyOutboundHandler create(HystOption options);

  std::string debug_string() const override { return "HystClient"; }
  // What the server's authentication answer said; true before the first.
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  // Connects and authenticates over HTTP/3; starts the datagram receiver.
  asio::awaitable<Result<std::shared_ptr<HysteriaConnection>>> make_connection(
      dns::DnsResolverPtr resolver, const session::Session& session) override;
  // Taking streams, and heard from lately: with keep-alives on, a server silent for
  // several of their periods is gone, and the next session goes out on a
  // new connection instead of waiting for the idle time-out.
  bool usable(const HysteriaConnection& connection) const override;
  // How long a connection may hear nothing from the server before it counts
  // as gone: three keep-alive periods (at least 5 s); none without them.
  std::optional<std::chrono::steady_clock::duration> silence_limit() const;
  // Drops the connection's UDP sessions; a stop closes it ("engine shutdown").
  asio::awaitable<void> release(std::shared_ptr<HysteriaConnection> old, ConnectionRelease why) override;
  // A bidirectional stream, once the server has accepted the TCP request.
  asio::awaitable<Result<ProxyStreamPtr>> open_stream(std::shared_ptr<HysteriaConnection> connection,
                                                      const session::Session& session) override;
  // A new UDP session ID on the connection.
  asio::awaitable<Result<ProxyDatagramPtr>> open_datagram(std::shared_ptr<HysteriaConnection> connection,
                                                          const session::Session& session) override;
  asio::awaitable<Result<std::shared_ptr<HysteriaConnection>>> new_authed_connection(
      dns::DnsResolverPtr resolver);
  asio::awaitable<void> receive_datagrams(std::shared_ptr<HysteriaConnection> connection);

  HystOption opts_;
  std::atomic<bool> udp_supported_{true};
  std::atomic<uint32_t> next_session_id_{0};
};

}  // namespace skarn::proxy::hysteria2
