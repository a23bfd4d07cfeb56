#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "skarn-lib/proxy/abort_tasks.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/wireguard/noise_tunnel.h"
#include "skarn-lib/proxy/wireguard/wireguard_config.h"
#include "skarn-lib/proxy/wireguard/wireguard_device.h"

namespace skarn::proxy::wireguard {

// An IP network of the allowed-IPs list.
struct AllowedNetwork {
  IpAddr address;
  uint8_t prefix = 0;
  bool contains(const IpAddr& ip) const;
};
// "a.b.c.d/n" or "v6/n"; fails with "invalid allowed ip: invalid IP address syntax".
Result<std::vector<AllowedNetwork>> parse_allowed_ips(const std::vector<std::string>& texts);

struct TunnelConfig {
  NoiseConfig noise;
  session::SocketAddr endpoint;
  std::vector<AllowedNetwork> allowed_ips;
  ReservedBytes reserved{};
  DeviceConfig device;
};

// One running tunnel with its device: the receive, forwarding and timer
// loops of the tunnel and the device loop, all on one strand.
class WireguardInstance : public std::enable_shared_from_this<WireguardInstance> {
 public:
  // Starts the tasks; `peer` is the UDP socket towards the endpoint.
  static std::shared_ptr<WireguardInstance> start(asio::any_io_executor ex, TunnelConfig config,
                                                  ProxyDatagramPtr peer);
  ~WireguardInstance();

  WireguardDevice& device() { return *device_; }
  const std::shared_ptr<WireguardDevice>& device_ptr() const { return device_; }
  // Stops every task and waits for them to end.
  asio::awaitable<void> stop();
  bool stopped() const { return tasks_->tasks.empty() && stopping_; }
  // Why the instance stopped by itself: its peer socket failed with an
  // error other than "connection refused" (which only means the peer's
  // port was closed for a while). None while it runs. Any thread.
  std::optional<std::string> failure() const;
  uint64_t sessions_established() const { return sessions_established_.load(); }

 private:
  struct Loops;
  WireguardInstance(asio::strand<asio::any_io_executor> strand, TunnelConfig config, ProxyDatagramPtr peer);
  void launch();
  void shutdown_on_strand();

  asio::strand<asio::any_io_executor> strand_;
  TunnelConfig config_;
  std::shared_ptr<Loops> loops_;
  std::shared_ptr<WireguardDevice> device_;
  std::shared_ptr<TaskList> tasks_ = std::make_shared<TaskList>();
  std::atomic<uint64_t> sessions_established_{0};
  bool stopping_ = false;
};

}  // namespace skarn::proxy::wireguard
