#include "packet-tunnel/linux_network.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstring>

#include "kit/policies/network_settings_plan.h"
#include "skarn-lib/proxy/tun/rtnetlink.h"

namespace corvane::tunnel {
namespace {

namespace rt = skarn::proxy::tun::rtnetlink;
namespace ip = boost::asio::ip;

kit::Result<ip::address> parse_address(const std::string& text) {
  boost::system::error_code ec;
  auto a = ip::make_address(text, ec);
  if (ec) return kit::make_error("invalidNetworkSettings", "\"" + text + "\" is not an address.");
  return a;
}

template <typename R>
kit::Result<void> checked(const R& result) {
  if (!result) return kit::make_error("networkSettingsFailed", result.error().display());
  return kit::ok();
}

}  // namespace

struct NetlinkSettingsApplier::Installed {
  std::vector<rt::Route> routes;
  std::vector<rt::Rule> rules;
  std::uint32_t ifindex = 0;
};

NetlinkSettingsApplier::NetlinkSettingsApplier(std::string device) : device_(std::move(device)) {}

NetlinkSettingsApplier::~NetlinkSettingsApplier() {
  std::lock_guard lock(mutex_);
  remove_installed();
}

void NetlinkSettingsApplier::remove_installed() {
  if (!installed_) return;
  for (auto it = installed_->rules.rbegin(); it != installed_->rules.rend(); ++it)
    if (auto r = rt::delete_rule(*it); !r) log_.warning("stage=networkSettings cleanup error=" + r.error().display());
  for (const auto& route : installed_->routes)
    if (auto r = rt::delete_route(installed_->ifindex, route); !r)
      log_.warning("stage=networkSettings cleanup error=" + r.error().display());
  installed_.reset();
}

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
  completion(std::move(error));
}

kit::Result<void> NetlinkSettingsApplier::install(const TunnelNetworkSettings& s) {
  const std::uint32_t ifindex = ::if_nametoindex(device_.c_str());
  if (ifindex == 0) return kit::make_error("networkSettingsFailed", "The device " + device_ + " does not exist.");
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
  auto add = [&](rt::Route route) -> kit::Result<void> {
    KIT_TRY_VOID(checked(rt::add_route(ifindex, route)));
    installed_->routes.push_back(route);
    return kit::ok();
  };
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
  for (bool v6 : {false, true}) {
    if (!families[v6 ? 1 : 0]) continue;
    rt::Rule main{v6, kRulePriority, 254, 0u};
    KIT_TRY_VOID(checked(rt::add_rule(main)));
    installed_->rules.push_back(main);
    rt::Rule tunnel{v6, kRulePriority + 1, kTable, std::nullopt};
    KIT_TRY_VOID(checked(rt::add_rule(tunnel)));
    installed_->rules.push_back(tunnel);
  }
  struct stat st {};
  if (::stat("/run/systemd/resolve", &st) == 0)
    log_.info("stage=dnsSettings skipped reason=resolvedNotConfigured servers=" +
              (s.dns.servers.empty() ? std::string() : s.dns.servers.front()));
  else
    log_.info("stage=dnsSettings skipped reason=noResolved");
  log_.info("stage=networkSettings installed device=" + device_ + " routes=" +
            std::to_string(installed_->routes.size()) + " rules=" + std::to_string(installed_->rules.size()));
  return kit::ok();
}

// ---------------------------------------------------------------------------

kit::Result<std::unique_ptr<NetlinkUplinkMonitor>> NetlinkUplinkMonitor::open(Handler handler) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return kit::make_error("monitorUnavailable", std::string("No netlink socket: ") + std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return kit::make_error("monitorUnavailable", std::string("The netlink monitor cannot bind: ") + std::strerror(err));
  }
  return std::unique_ptr<NetlinkUplinkMonitor>(new NetlinkUplinkMonitor(fd, std::move(handler)));
}

NetlinkUplinkMonitor::NetlinkUplinkMonitor(int fd, Handler handler)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

NetlinkUplinkMonitor::~NetlinkUplinkMonitor() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  ::close(wake_fd_);
  ::close(fd_);
}

void NetlinkUplinkMonitor::run() {
  std::vector<char> buffer(32768);
  while (!stopping_) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(fds[1].revents & POLLIN)) continue;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      bool link = false, path = false;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) link = true;
        else path = true;
      }
      if (link) handler_(Change::link);
      if (path) handler_(Change::path);
    }
  }
}

// ---------------------------------------------------------------------------

void DeviceSlotFlow::set(std::shared_ptr<FdPacketFlow> flow) {
  ReadCompletion parked;
  std::shared_ptr<FdPacketFlow> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(flow_);
    flow_ = std::move(flow);
    if (flow_) parked = std::move(parked_);
    parked_ = nullptr;
  }
  old.reset();  // closes the previous device
  if (parked) readPackets(std::move(parked));
}

void DeviceSlotFlow::readPackets(ReadCompletion completion) {
  std::shared_ptr<FdPacketFlow> flow;
  {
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
  std::shared_ptr<FdPacketFlow> flow;
  {
    std::lock_guard lock(mutex_);
    flow = flow_;
  }
  return flow ? flow->writePackets(packets, protocols) : true;  // no device: the packets are lost
}

}  // namespace corvane::tunnel
