/*
 * Puts a tunnel's link settings, addresses, routes, policy rules and DNS into the Linux kernel and
 * systemd-resolved, and takes them out again. An apply runs under the applier's mutex: it removes
 * the previous installation, installs the new one step by step while recording what was added, and
 * uses that record to roll back on failure. What a dead process left is found by fixed rule
 * priorities and table numbers instead. The second half is a packet flow whose device can be
 * swapped at run time; it holds its mutex only to look at or change the slot, not while calling
 * the device's flow.
 */
#include "packet-tunnel/linux_network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kit/policies/network_settings_plan.h"
#include "skarn-lib/proxy/tun/rtnetlink.h"

namespace corvane::tunnel {
namespace {

namespace rt = skarn::proxy::tun::rtnetlink;
namespace ip = boost::asio::ip;

// Uses the error-code overload, so bad text in the settings becomes an error result and not an
// exception.
kit::Result<ip::address> parse_address(const std::string& text) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return kit::make_error("invalidNetworkSettings", "\"" + text + "\" is not an address.");
  return a;
}

// Turns an rtnetlink result into a kit result, dropping its value, so that KIT_TRY_VOID can return
// the failure from the caller.
template <typename R>
kit::Result<void> checked(const R& result) {
  if (!result) return kit::make_error("networkSettingsFailed", result.error().display());
  return kit::ok();
}

// Nothing of that kind (left) to delete: no such rule or route, or a kernel
// without that address family.
bool nothing_there(const skarn::SkarnError& error) {
  // The kernel answers ENOENT for a missing rule but ESRCH for a missing route, so both are
  // needed.
  const auto code = error.io_code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::address_family_not_supported ||
         code == std::errc::no_such_process;
}

}  // namespace

// The order of the tests matters: an IPv6 loopback resolver is "localStub" even when the tunnel
// carries no IPv6, and an overlay address is "tunnel" whatever its family. Only then does a
// remaining IPv6 resolver become "unrouted" or "routed", depending on `tunnel_carries_ipv6`.
std::string describe_resolvers(const std::string& resolv_conf_text, bool tunnel_carries_ipv6) {
  return kit::describeSystemResolvers(resolv_conf_text, [&](const kit::SystemResolver& r) -> std::string {
    if (r.loopback) return "localStub";
    if (kit::PacketTunnelNetworkSettingsPlan::isVirtualOverlayRoute(r.address)) return "tunnel";
    if (r.ipv6 && !tunnel_carries_ipv6) return "unrouted";
    return "routed";
  });
}

// The undo record of one installation. An entry is added after its step succeeded, so a
// half-finished install can be removed with the same code as a complete one.
struct NetlinkSettingsApplier::Installed {
  std::vector<rt::Route> routes;
  std::vector<rt::Rule> rules;
  std::uint32_t ifindex = 0;
  bool dns = false;  // the link's DNS settings are in systemd-resolved
};

NetlinkSettingsApplier::NetlinkSettingsApplier(std::string device, ResolvedLinkDns resolved)
    : device_(std::move(device)), resolved_(std::move(resolved)) {}

NetlinkSettingsApplier::~NetlinkSettingsApplier() {
  std::lock_guard lock(mutex_);
  remove_installed();
}

// Called with mutex_ held; does nothing when nothing is installed. A failed step is logged and the
// rest still runs, since stopping early would leave more behind. Rules go before routes, so no
// lookup is sent to a table that is being emptied.
void NetlinkSettingsApplier::remove_installed() {
  if (!installed_) return;
  if (installed_->dns) {
    if (auto r = resolved_.revert(installed_->ifindex); !r)
      log_.warning("stage=dnsSettings cleanup error=" + r.error().description);
    else
      log_.info("stage=dnsSettings removed");
  }
  // Newest first: within a family the tunnel rule goes before the main-table rule. The other way
  // round, local networks would fall to the tunnel's table for a moment.
  for (auto it = installed_->rules.rbegin(); it != installed_->rules.rend(); ++it)
    if (auto r = rt::delete_rule(*it); !r) log_.warning("stage=networkSettings cleanup error=" + r.error().display());
  for (const auto& route : installed_->routes)
    if (auto r = rt::delete_route(installed_->ifindex, route); !r)
      log_.warning("stage=networkSettings cleanup error=" + r.error().display());
  installed_.reset();
}

// Does not look at installed_, so it also finds what another process left. It relies on the
// priorities and tables being the ones install() uses: a rule added there under a new priority, or
// a route in a new table, must be added here too. Returns how many rules and routes were removed.
kit::Result<std::size_t> NetlinkSettingsApplier::clear_leftovers() {
  std::size_t removed = 0;
  for (bool v6 : {false, true}) {
    const rt::Rule rules[] = {{v6, kDnsRulePriority, kDnsTable, std::nullopt},
                              {v6, kRulePriority, 254, 0u},
                              {v6, kRulePriority + 1, kTable, std::nullopt}};
    for (const auto& rule : rules) {
      auto gone = rt::delete_matching_rules(rule);
      if (!gone) {
        if (nothing_there(gone.error())) continue;
        return kit::make_error("networkSettingsFailed", gone.error().display());
      }
      removed += *gone;
    }
    for (const std::uint32_t table : {kTable, kDnsTable}) {
      auto routes = rt::list_routes(table, v6);
      if (!routes) {
        if (nothing_there(routes.error())) continue;
        return kit::make_error("networkSettingsFailed", routes.error().display());
      }
      for (const auto& found : *routes) {
        // Deleted by the interface index found with the route, since a leftover need not belong to
        // the present device.
        auto gone = rt::delete_route(found.ifindex, found.route);
        // A route that vanished between the listing and the deletion is no error, but is not
        // counted either.
        if (!gone && !nothing_there(gone.error()))
          return kit::make_error("networkSettingsFailed", gone.error().display());
        if (gone) ++removed;
      }
    }
  }
  return removed;
}

// Replaces the settings as a whole; without settings it only removes. After a failed install
// nothing recorded stays in place, and the previous settings are not brought back.
void NetlinkSettingsApplier::apply(const std::optional<TunnelNetworkSettings>& settings, Completion completion) {
  std::optional<kit::Error> error;
  {
    std::lock_guard lock(mutex_);
    remove_installed();
    if (settings) {
      auto done = install(*settings);
      if (!done.ok()) {
        remove_installed();
        error = done.error();
      }
    }
  }
  // Runs after mutex_ is released, so the completion may itself call apply.
  completion(std::move(error));
}

// Needs mutex_ held and the previous installation removed. It returns at the first failure and
// leaves the rollback to apply().
kit::Result<void> NetlinkSettingsApplier::install(const TunnelNetworkSettings& s) {
  const std::uint32_t ifindex = ::if_nametoindex(device_.c_str());
  if (ifindex == 0) return kit::make_error("networkSettingsFailed", "The device " + device_ + " does not exist.");
  // A provider that ended without its stop (killed, crashed) may have left
  // its rules and throw routes; ours would then be refused as existing.
  KIT_TRY(const std::size_t leftovers, clear_leftovers());
  if (leftovers > 0) log_.info("stage=networkSettings leftoversRemoved count=" + std::to_string(leftovers));
  // Created before the first change to the device, so that any later failure finds a record to
  // roll back from.
  installed_ = std::make_unique<Installed>();
  installed_->ifindex = ifindex;
  KIT_TRY_VOID(checked(rt::set_link(ifindex, s.mtu, true)));
  for (std::size_t i = 0; i < s.ipv4.addresses.size(); ++i) {
    KIT_TRY(auto address, parse_address(s.ipv4.addresses[i]));
    auto prefix = kit::ipv4_prefix_from_mask(i < s.ipv4.subnetMasks.size() ? s.ipv4.subnetMasks[i] : "255.255.255.255");
    if (!prefix) return kit::make_error("invalidNetworkSettings", "A subnet mask is not contiguous.");
    KIT_TRY_VOID(checked(rt::add_address(ifindex, address, static_cast<std::uint8_t>(*prefix))));
  }
  if (s.ipv6) {
    for (std::size_t i = 0; i < s.ipv6->addresses.size(); ++i) {
      KIT_TRY(auto address, parse_address(s.ipv6->addresses[i]));
      const auto prefix = i < s.ipv6->networkPrefixLengths.size() ? s.ipv6->networkPrefixLengths[i] : 128;
      KIT_TRY_VOID(checked(rt::add_address(ifindex, address, prefix)));
    }
  }
  // Records a route only once the kernel has taken it, so the cleanup does not try to delete one
  // that was refused.
  auto add = [&](rt::Route route) -> kit::Result<void> {
    KIT_TRY_VOID(checked(rt::add_route(ifindex, route)));
    installed_->routes.push_back(route);
    return kit::ok();
  };
  // Index 0 is IPv4, 1 is IPv6. Only included routes set them: a family with nothing but excluded
  // routes gets no rules, and its traffic keeps its usual way.
  bool families[2] = {false, false};
  for (const auto& r : s.ipv4.includedRoutes) {
    KIT_TRY(auto address, parse_address(r.destinationAddress));
    auto prefix = kit::ipv4_prefix_from_mask(r.subnetMask);
    if (!prefix) return kit::make_error("invalidNetworkSettings", "A route's mask is not contiguous.");
    KIT_TRY_VOID(add({address, static_cast<std::uint8_t>(*prefix), kTable}));
    families[0] = true;
  }
  for (const auto& r : s.ipv4.excludedRoutes) {
    KIT_TRY(auto address, parse_address(r.destinationAddress));
    auto prefix = kit::ipv4_prefix_from_mask(r.subnetMask);
    if (!prefix) return kit::make_error("invalidNetworkSettings", "A route's mask is not contiguous.");
    // Excluded networks go into the same table as throw routes. With a default route and an
    // excluded /16, the longer prefix wins, the throw ends the lookup in this table, and the
    // kernel goes on with the next rule.
    KIT_TRY_VOID(add({address, static_cast<std::uint8_t>(*prefix), kTable, true}));
  }
  if (s.ipv6) {
    for (const auto& r : s.ipv6->includedRoutes) {
      KIT_TRY(auto address, parse_address(r.destinationAddress));
      KIT_TRY_VOID(add({address, r.networkPrefixLength, kTable}));
      families[1] = true;
    }
    for (const auto& r : s.ipv6->excludedRoutes) {
      KIT_TRY(auto address, parse_address(r.destinationAddress));
      KIT_TRY_VOID(add({address, r.networkPrefixLength, kTable, true}));
    }
  }
  // The rules come after the tunnel table's routes, so traffic does not meet a table whose
  // exclusions are still missing. Lower priorities are tried first: table 254, the main table, is
  // asked before the tunnel's.
  for (bool v6 : {false, true}) {
    if (!families[v6 ? 1 : 0]) continue;
    rt::Rule main{v6, kRulePriority, 254, 0u};
    KIT_TRY_VOID(checked(rt::add_rule(main)));
    installed_->rules.push_back(main);
    rt::Rule tunnel{v6, kRulePriority + 1, kTable, std::nullopt};
    KIT_TRY_VOID(checked(rt::add_rule(tunnel)));
    installed_->rules.push_back(tunnel);
  }
  // The system's DNS into the tunnel, ahead of the rule that leaves the
  // local networks to the main table.
  for (bool v6 : {false, true}) {
    if (!families[v6 ? 1 : 0]) continue;
    const ip::address any = v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    // The DNS table holds just a default route to the device, so whatever its rules match enters
    // the tunnel, even for a resolver on a local network.
    KIT_TRY_VOID(add({any, 0, kDnsTable}));
    // A rule matches one protocol, and resolvers fall back to TCP when an answer is truncated, so
    // each family needs two.
    for (const std::uint8_t protocol : {std::uint8_t(IPPROTO_UDP), std::uint8_t(IPPROTO_TCP)}) {
      rt::Rule dns{v6, kDnsRulePriority, kDnsTable, std::nullopt, protocol, std::uint16_t(53)};
      KIT_TRY_VOID(checked(rt::add_rule(dns)));
      installed_->rules.push_back(dns);
    }
  }
  std::string servers;
  for (const auto& server : s.dns.servers) servers += (servers.empty() ? "" : ",") + server;
  std::string via = "port53Routes";
  if (resolved_.available()) {
    if (auto dns = resolved_.apply(ifindex, s.dns.servers, s.dns.matchDomains); !dns) {
      // The port-53 routes still bring the system's DNS to the engine.
      log_.error("stage=dnsSettings resolvedFailed error=" + dns.error().description);
    } else {
      // Set only on success, so the removal does not revert link DNS that was not applied.
      installed_->dns = true;
      via = "systemd-resolved,port53Routes";
    }
  }
  log_.info("stage=dnsSettings installed via=" + via + " servers=" + servers +
            " resolvers=" + describe_resolvers(kit::readSystemResolvConf(), families[1]));
  // For example, one included IPv4 route and nothing else logs routes=2 (it and the DNS default)
  // and rules=4 (main, tunnel, UDP and TCP).
  log_.info("stage=networkSettings installed device=" + device_ + " routes=" +
            std::to_string(installed_->routes.size()) + " rules=" + std::to_string(installed_->rules.size()));
  return kit::ok();
}

// ---------------------------------------------------------------------------

int NetlinkSettingsApplier::clear_after_crash(const std::string& device) {
  // Priorities and tables are not tied to a device name, so while the device exists the entries
  // may belong to a running provider and are left alone. That counts as success: the result is 0
  // here and after a cleanup, 1 when the cleanup failed.
  if (::if_nametoindex(device.c_str()) != 0) {
    std::fprintf(stderr,
                 "corvane[tunnelRuntime] info: stage=networkSettings crashCleanup skipped reason=deviceInUse "
                 "device=%s\n",
                 device.c_str());
    return 0;
  }
  auto cleared = clear_leftovers();
  if (!cleared.ok()) {
    std::fprintf(stderr, "corvane[tunnelRuntime] error: stage=networkSettings crashCleanup failed error=%s\n",
                 cleared.error().description.c_str());
    return 1;
  }
  std::fprintf(stderr, "corvane[tunnelRuntime] info: stage=networkSettings crashCleanup removed=%zu\n", *cleared);
  return 0;
}

// Swaps the device under the lock and does the rest outside it. A read parked while there was no
// device moves to the new flow; setting no flow drops it uncalled.
void DeviceSlotFlow::set(std::shared_ptr<FdPacketFlow> flow) {
  ReadCompletion parked;
  std::shared_ptr<FdPacketFlow> old;
  std::shared_ptr<ReadBufferLender> lender;
  {
    std::lock_guard lock(mutex_);
    old = std::move(flow_);
    flow_ = flow;
    if (flow_) parked = std::move(parked_);
    // Cleared explicitly after the move, so a later set() cannot deliver the same read twice.
    parked_ = nullptr;
    lender = lender_;
  }
  // Outside the lock, because ending a flow can involve its reader thread, and a completion
  // running there may arm the next read through readPackets, which takes mutex_.
  old.reset();  // closes the previous device
  // The lender goes in before the parked read is armed, so that the first read can already use its
  // buffers.
  if (flow && lender) flow->setReadBufferLender(std::move(lender));
  if (parked) readPackets(std::move(parked));
}

// Kept in the slot as well as passed on, so that a device set later gets it too.
void DeviceSlotFlow::setReadBufferLender(std::shared_ptr<ReadBufferLender> lender) {
  std::shared_ptr<FdPacketFlow> flow;
  {
    std::lock_guard lock(mutex_);
    lender_ = lender;
    flow = flow_;
  }
  if (flow) flow->setReadBufferLender(std::move(lender));
}

std::vector<int> DeviceSlotFlow::readDescriptors() const {
  // The descriptors belong to the device of the moment: after a set() they have to be fetched
  // again. No device gives an empty list.
  auto flow = current();
  return flow ? flow->readDescriptors() : std::vector<int>{};
}

void DeviceSlotFlow::useCallerReads() {
  if (auto flow = current()) flow->useCallerReads();
}

std::size_t DeviceSlotFlow::readPacketsNow() {
  auto flow = current();
  return flow ? flow->readPacketsNow() : 0;
}

// Returns a shared pointer of its own, which keeps the flow alive through the caller's call even
// when set() replaces it meanwhile.
std::shared_ptr<FdPacketFlow> DeviceSlotFlow::current() const {
  std::lock_guard lock(mutex_);
  return flow_;
}

void DeviceSlotFlow::readPackets(ReadCompletion completion) {
  std::shared_ptr<FdPacketFlow> flow;
  {
    // Looking at the slot and parking happen under one lock; otherwise a set() in between would
    // miss the read and it would wait for the next device. There is room for one parked read: a
    // second replaces the first.
    std::lock_guard lock(mutex_);
    flow = flow_;
    if (!flow) {
      parked_ = std::move(completion);
      return;
    }
  }
  flow->readPackets(std::move(completion));
}

bool DeviceSlotFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) {
  auto flow = current();
  return flow ? flow->writePackets(packets, protocols) : true;  // no device: the packets are lost
}

bool DeviceSlotFlow::writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>& protocols,
                                           const std::vector<std::uint16_t>& segments) {
  auto flow = current();
  return flow ? flow->writeOffloadedPackets(packets, protocols, segments) : true;  // no device: lost
}

bool DeviceSlotFlow::writePacketNow(std::span<const std::uint8_t> packet, int protocol, std::uint16_t segments) {
  auto flow = current();
  // True is also what a flow answers for a packet it took, so the caller cannot tell a lost packet
  // from a written one.
  return flow ? flow->writePacketNow(packet, protocol, segments) : true;  // no device: lost
}

bool DeviceSlotFlow::writePacketPartsNow(std::span<const std::span<const std::uint8_t>> parts, std::size_t length,
                                         int protocol, std::uint16_t segments) {
  auto flow = current();
  return flow ? flow->writePacketPartsNow(parts, length, protocol, segments) : true;  // no device: lost
}

}  // namespace corvane::tunnel
