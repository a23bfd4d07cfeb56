#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/wireguard/noise_tunnel.h"
#include "skarn-lib/proxy/wireguard/options.h"
#include "skarn-lib/proxy/wireguard/wireguard_config.h"
#include "skarn-lib/proxy/wireguard/wireguard_device.h"

namespace skarn::proxy::wireguard {

class WireguardInstance;
struct TunnelConfig;

// The tunnel and device settings of the options: keys decoded, allowed IPs
// parsed, reserved bytes taken; fails with the key and address texts.
Result<TunnelConfig> tunnel_config_of(const WireguardOptions& options, const NoiseTimers& timers);

// What a decrypted packet is for the device: TCP and UDP to our own
// address are taken, everything else is dropped.
enum class RouteKind { Tcp, Udp, Unknown };
RouteKind route_protocol(std::span<const uint8_t> packet, const IpAddr& ipv4,
                         const std::optional<IpAddr>& ipv6);

// The "wireguard" outbound: one running instance (the tunnel to the peer
// and a user-space IP device) per handler, built by the first session that
// needs it and rebuilt after a network change or a reset; every session is
// one TCP or UDP socket of the device.
class WireGuardHandler final : public ServerOutboundHandler {
 public:
  explicit WireGuardHandler(WireguardOptions options);
  static AnyOutboundHandler create(WireguardOptions options);
  ~WireGuardHandler() override;

  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  // Drops the running instance and waits for its tasks.
  asio::awaitable<void> stop_background_tasks() override;
  // The server's view with "public-key"; never the private or pre-shared
  // key.
  asio::awaitable<nlohmann::json> as_map() override;

  // For tests: the protocol timers of instances built from now on.
  void set_noise_timers(NoiseTimers timers) { timers_ = timers; }
  // For tests: the running instance's handshake count (0 without one).
  asio::awaitable<uint64_t> sessions_established();

 private:
  // The running instance, built on first use and replaced when it failed
  // (logged once, with its cause): at once the first time; after an
  // instance that failed without ever completing a handshake, no sooner
  // than 1 s after the last build, doubling to at most 30 s, so a peer
  // socket that keeps failing is not rebuilt for every connection (those
  // meanwhile fail with the last cause). The instance (tunnel, device
  // and the peer's socket) runs on the loop that builds it, the engine loop
  // when the host has connection loops; its sockets serve sessions on any
  // loop.
  asio::awaitable<Result<std::shared_ptr<WireguardInstance>>> obtain(dns::DnsResolverPtr resolver);
  asio::awaitable<Result<std::shared_ptr<WireguardInstance>>> build(dns::DnsResolverPtr resolver);
  WireguardOptions opts_;
  NoiseTimers timers_;
  runtime::AsyncMutex slot_mutex_;
  uint64_t generation_ = 0;
  std::shared_ptr<WireguardInstance> instance_;
  // The retry pace after failed instances: how many failed in a row without
  // ever completing a handshake, and when the next may be built.
  unsigned failed_in_a_row_ = 0;
  std::chrono::steady_clock::time_point next_build_{};
  std::chrono::steady_clock::time_point last_build_{};
  std::string last_failure_;
};

}  // namespace skarn::proxy::wireguard
