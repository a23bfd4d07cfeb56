#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/core/app_log.h"
#include "packet-tunnel/fd_packet_flow.h"
#include "packet-tunnel/network_settings.h"
#include "packet-tunnel/packet_tunnel_provider.h"
#include "packet-tunnel/resolved_link_dns.h"

namespace corvane::tunnel {

// Applies tunnel settings to a TUN device through rtnetlink: the link's
// MTU and state, its addresses, a policy table holding the default routes
// (and throw routes for the excluded networks), and two rules per family:
// the main table without its default routes first, then the tunnel's
// table. The engine keeps its own connections out of the tunnel by binding
// them to the physical uplink. The DNS servers and match domains go to
// systemd-resolved for the TUN link where it runs (taken back at removal);
// otherwise the system's resolver is left alone, that is logged, and the
// engine's port-53 hijack answers what reaches the tunnel.
class NetlinkSettingsApplier final : public NetworkSettingsApplier {
 public:
  static constexpr std::uint32_t kTable = 1818;
  static constexpr std::uint32_t kRulePriority = 8800;

  explicit NetlinkSettingsApplier(std::string device, ResolvedLinkDns resolved = ResolvedLinkDns());
  ~NetlinkSettingsApplier() override;

  void apply(const std::optional<TunnelNetworkSettings>& settings, Completion completion) override;

 private:
  kit::Result<void> install(const TunnelNetworkSettings& settings);
  void remove_installed();

  std::string device_;
  ResolvedLinkDns resolved_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::tunnelRuntime);
  std::mutex mutex_;
  struct Installed;
  std::unique_ptr<Installed> installed_;
};

using kit::NetlinkUplinkMonitor;

// The provider's packet flow over whatever device is open now: the TUN
// device is created for each start and removed after each stop.
class DeviceSlotFlow final : public PacketFlow {
 public:
  void set(std::shared_ptr<FdPacketFlow> flow);
  void readPackets(ReadCompletion completion) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;
  // Every device flow takes them: one without the virtio header cuts them.
  bool takesOffloadedPackets() const override { return true; }
  bool writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>& protocols,
                             const std::vector<std::uint16_t>& segments) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<FdPacketFlow> flow_;
  ReadCompletion parked_;
};

}  // namespace corvane::tunnel
