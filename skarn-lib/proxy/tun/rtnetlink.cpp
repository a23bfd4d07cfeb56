#include "skarn-lib/proxy/tun/rtnetlink.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace skarn::proxy::tun::rtnetlink {

namespace {

// One request message under construction: header, family header,
// attributes.
class Request {
 public:
  template <typename Header>
  Request(std::uint16_t type, std::uint16_t flags, const Header& header) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = std::uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
    append(&header, sizeof(header));
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = std::uint16_t(RTA_LENGTH(len));
    append(&a, sizeof(a));
    append(data, len);
  }
  void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof(v)); }
  void attr_address(std::uint16_t type, const ip::address& address) {
    if (address.is_v4()) {
      auto b = address.to_v4().to_bytes();
      attr(type, b.data(), b.size());
    } else {
      auto b = address.to_v6().to_bytes();
      attr(type, b.data(), b.size());
    }
  }
  std::vector<std::uint8_t>& finish(std::uint32_t seq) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_len = std::uint32_t(buf_.size());
    h->nlmsg_seq = seq;
    return buf_;
  }

 private:
  void append(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + len);
    buf_.resize(NLMSG_ALIGN(buf_.size()));
  }
  std::vector<std::uint8_t> buf_;
};

Result<void> send_request(Request& request, std::string_view what) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return SkarnError::io_errno(errno, fmt::format("netlink socket for {}", what));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  static std::uint32_t sequence = 1;
  const std::uint32_t seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
  auto& bytes = request.finish(seq);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return SkarnError::io_errno(errno, fmt::format("netlink {}", what));
  }
  std::vector<std::uint8_t> reply(8192);
  for (;;) {
    ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SkarnError::io_errno(errno, fmt::format("netlink {}", what));
    }
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == 0) return ok();
      return SkarnError::io_errno(-e->error, fmt::format("netlink {}", what));
    }
  }
}

unsigned char family_of(const ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

Request route_request(std::uint16_t type, std::uint16_t flags, std::uint32_t ifindex, const Route& route) {
  rtmsg rt{};
  rt.rtm_family = family_of(route.destination);
  rt.rtm_dst_len = route.prefix;
  rt.rtm_table = route.table < 256 ? std::uint8_t(route.table) : RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = route.throw_route ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt.rtm_type = route.throw_route ? RTN_THROW : RTN_UNICAST;
  Request r(type, flags, rt);
  r.attr_address(RTA_DST, route.destination);
  if (!route.throw_route) r.attr_u32(RTA_OIF, ifindex);
  r.attr_u32(RTA_TABLE, route.table);
  return r;
}

Request rule_request(std::uint16_t type, std::uint16_t flags, const Rule& rule) {
  fib_rule_hdr h{};
  h.family = rule.v6 ? AF_INET6 : AF_INET;
  h.table = rule.table < 256 ? std::uint8_t(rule.table) : RT_TABLE_UNSPEC;
  h.action = FR_ACT_TO_TBL;
  Request r(type, flags, h);
  r.attr_u32(FRA_PRIORITY, rule.priority);
  r.attr_u32(FRA_TABLE, rule.table);
  if (rule.suppress_prefix) r.attr_u32(FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefix);
  return r;
}

std::string route_text(const Route& route) {
  return fmt::format("route {}/{} table {}", route.destination.to_string(), route.prefix, route.table);
}

}  // namespace

Result<void> set_link(std::uint32_t ifindex, std::uint32_t mtu, bool up) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = int(ifindex);
  info.ifi_flags = up ? IFF_UP : 0;
  info.ifi_change = IFF_UP;
  Request r(RTM_NEWLINK, 0, info);
  r.attr_u32(IFLA_MTU, mtu);
  return send_request(r, fmt::format("link {} mtu {}", ifindex, mtu));
}

Result<void> add_address(std::uint32_t ifindex, const ip::address& address, std::uint8_t prefix) {
  ifaddrmsg a{};
  a.ifa_family = family_of(address);
  a.ifa_prefixlen = prefix;
  a.ifa_index = ifindex;
  a.ifa_flags = address.is_v6() ? IFA_F_NODAD : 0;
  Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, a);
  r.attr_address(IFA_LOCAL, address);
  r.attr_address(IFA_ADDRESS, address);
  if (address.is_v6()) r.attr_u32(IFA_FLAGS, IFA_F_NODAD);
  return send_request(r, fmt::format("address {}/{}", address.to_string(), prefix));
}

Result<void> add_route(std::uint32_t ifindex, const Route& route) {
  auto r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ifindex, route);
  return send_request(r, route_text(route));
}

Result<void> delete_route(std::uint32_t ifindex, const Route& route) {
  auto r = route_request(RTM_DELROUTE, 0, ifindex, route);
  return send_request(r, "delete " + route_text(route));
}

Result<void> add_rule(const Rule& rule) {
  auto r = rule_request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule);
  return send_request(r, fmt::format("rule priority {} table {}", rule.priority, rule.table));
}

Result<void> delete_rule(const Rule& rule) {
  auto r = rule_request(RTM_DELRULE, 0, rule);
  return send_request(r, fmt::format("delete rule priority {} table {}", rule.priority, rule.table));
}

}  // namespace skarn::proxy::tun::rtnetlink
