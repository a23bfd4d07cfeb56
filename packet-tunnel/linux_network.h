#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
// them to the physical uplink.
//
// DNS: the servers and match domains go to systemd-resolved for the TUN
// link where it runs (taken back at removal). Whatever the resolver set-up,
// the system's DNS traffic (UDP and TCP to port 53, to any address) is also
// sent into the tunnel by rules ahead of the others and a table of its own
// that holds only the device's default routes: a resolver on the local
// network (a home router) would otherwise be reached past the tunnel, and a
// local stub (dnsmasq, unbound on the loopback) asks its upstream the same
// way. The engine's port-53 hijack answers all of it. The resolvers that
// /etc/resolv.conf names are logged with how each is reached.
//
// A start first removes whatever a provider that ended without its stop
// left behind (rules at these priorities, routes in these tables).
class NetlinkSettingsApplier final : public NetworkSettingsApplier {
 public:
  static constexpr std::uint32_t kTable = 1818;
  static constexpr std::uint32_t kRulePriority = 8800;
  static constexpr std::uint32_t kDnsTable = 1819;
  static constexpr std::uint32_t kDnsRulePriority = 8799;

  explicit NetlinkSettingsApplier(std::string device, ResolvedLinkDns resolved = ResolvedLinkDns());
  ~NetlinkSettingsApplier() override;

  void apply(const std::optional<TunnelNetworkSettings>& settings, Completion completion) override;

  // Deletes every rule and route of the tunnel's (both families) and says
  // how many went; what cannot be deleted is the error.
  static kit::Result<std::size_t> clear_leftovers();

  // The cleanup of the provider's crash guard (kit::SettingsCrashGuard):
  // clear_leftovers, unless a device of the tunnel's name exists again (a
  // successor owns the settings then), with a line on standard error in the
  // provider's log form. Returns the guard's exit status.
  static int clear_after_crash(const std::string& device);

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

// How /etc/resolv.conf's resolvers reach the engine once the tunnel is up:
// "routed" (its port 53 is sent into the tunnel), "localStub" (on the
// loopback: its own upstream queries are), "tunnel" (inside the tunnel's
// own range already) or "unrouted" (IPv6 while the tunnel carries none).
// "10.0.0.1(routed),127.0.0.53(localStub)"; "none" for a file without any.
std::string describe_resolvers(const std::string& resolv_conf_text, bool tunnel_carries_ipv6);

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
  // As long as the kernel's TUN device takes: the next device may have the
  // virtio header, and one without it cuts whatever comes.
  std::size_t largestOffloadedPacket() const override { return skarn::proxy::tun::offloaded_output_limit(); }
  bool writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>& protocols,
                             const std::vector<std::uint16_t>& segments) override;
  bool writePacketNow(std::span<const std::uint8_t> packet, int protocol, std::uint16_t segments) override;
  bool writePacketPartsNow(std::span<const std::span<const std::uint8_t>> parts, std::size_t length, int protocol,
                           std::uint16_t segments) override;
  // For the device open now and every one set later.
  void setReadBufferLender(std::shared_ptr<ReadBufferLender> lender) override;
  // The device open now (the bridge asks at each start, after the device
  // opened).
  std::vector<int> readDescriptors() const override;
  void useCallerReads() override;
  std::size_t readPacketsNow() override;

 private:
  std::shared_ptr<FdPacketFlow> current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<FdPacketFlow> flow_;
  ReadCompletion parked_;
  std::shared_ptr<ReadBufferLender> lender_;
};

}  // namespace corvane::tunnel
