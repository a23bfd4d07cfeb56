#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/core/app_log.h"
#include "transparent-proxy/transparent_proxy_provider.h"

namespace corvane::transparent {

// Applies the settings as one nftables table (`nft -f`) and sends the
// claimed flows' mark to a local routing table (`ip rule`, `ip route`);
// none removes the table, the rules and the routes. The table is not the
// packet tunnel's (1818, its DNS 1819): each provider clears its own
// leftovers at a start, and must not take the other's routes with them.
//
// A start first removes whatever a provider that ended without its stop
// left behind (the table of the layout's name, rules at this priority,
// routes in this table): its TPROXY rules would hand the machine's flows
// to ports nobody listens on.
class NftablesSettingsApplier final : public ProxySettingsApplier {
 public:
  static constexpr std::uint32_t kRoutingTable = 1820;
  static constexpr std::uint32_t kRulePriority = 8810;

  explicit NftablesSettingsApplier(NftablesLayout layout);
  ~NftablesSettingsApplier() override;
  void apply(const std::optional<TransparentProxyNetworkSettings>& settings, Completion completion) override;

  // Deletes the nftables table `table`, every rule at kRulePriority and
  // the routes of kRoutingTable (both families); says how many tables and
  // rules went. A table that is there and cannot be deleted is the error.
  static kit::Result<std::size_t> clear_leftovers(const std::string& table);

  // The cleanup of the provider's crash guard (kit::SettingsCrashGuard):
  // clear_leftovers with a line on standard error in the provider's log
  // form. Returns the guard's exit status.
  static int clear_after_crash(const std::string& table);

 private:
  kit::Result<void> install(const TransparentProxyNetworkSettings& settings);
  void remove();

  NftablesLayout layout_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime);
  std::mutex mutex_;
  bool installed_ = false;
};

// The owner of a local socket, found through /proc: the socket table gives
// the inode of the socket with these endpoints, the file descriptors of the
// processes give its process, which gives the executable and the cgroup.
FlowSource find_socket_owner(const FlowEndpoint& local, const std::optional<FlowEndpoint>& remote);

// Which provider receives the flows now (none between runs).
using ProviderSlot = std::function<std::shared_ptr<TransparentProxyProvider>()>;

// The local ports that TPROXY hands claimed flows to: a TCP listener and a
// UDP socket with the original destinations (IP_TRANSPARENT,
// IP_RECVORIGDSTADDR), for IPv4 and, where the system has it, IPv6. Flows
// the provider leaves to the system are relayed directly.
class TproxyListeners {
 public:
  static kit::Result<std::unique_ptr<TproxyListeners>> open(std::uint16_t tcpPort, std::uint16_t udpPort,
                                                            ProviderSlot provider);
  ~TproxyListeners();
  std::uint16_t tcpPort() const { return tcp_port_; }
  std::uint16_t udpPort() const { return udp_port_; }

  struct Association;

 private:
  TproxyListeners() = default;
  void accept_loop(int fd);
  void udp_loop(int fd);

  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
  ProviderSlot provider_;
  std::vector<int> fds_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime);
};

}  // namespace corvane::transparent
