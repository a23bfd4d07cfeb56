/*
 * Configures links, addresses, routes and policy rules by exchanging binary messages with the
 * kernel over route netlink. Each public call fills a family header, adds attributes through
 * Request and passes it to exchange, which opens a socket for that one request and turns a kernel
 * refusal into an error. Adding and deleting share the same builders, so a deletion describes its
 * object just as the addition did. Listing uses a dump, whose messages go through a callback that
 * filters them.
 */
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
#include <functional>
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
    // The family header lands right behind the netlink header, and attributes must follow it, so
    // the constructor fixes that order.
    append(&header, sizeof(header));
  }
  // A dump request: it ends with a DONE message, not an acknowledgement.
  template <typename Header>
  static Request dump(std::uint16_t type, const Header& header) {
    Request r(type, 0, header);
    // Overwrites the flags the constructor set, which drops NLM_F_ACK.
    reinterpret_cast<nlmsghdr*>(r.buf_.data())->nlmsg_flags = std::uint16_t(NLM_F_REQUEST | NLM_F_DUMP);
    return r;
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_type = type;
    // The length counts the attribute header and the payload but not the padding: a one-byte value
    // gives 5, while append fills the buffer up to 8 so that the next attribute starts aligned.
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
    // The header pointer is taken afresh because appending may have moved the buffer. The total
    // length is known only now, so no attribute may be added after this call.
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

// Sends one request and reads the kernel's answer: the acknowledgement,
// or for a dump every message up to its end, each handed to `each`.
Result<void> exchange(Request& request, std::string_view what, bool dump,
                      const std::function<void(const nlmsghdr&)>& each) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return SkarnError::io_errno(errno, fmt::format("netlink socket for {}", what));
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Bounds each receive to five seconds; a timeout makes recv fail and so ends the exchange with
  // an error instead of blocking for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  static std::uint32_t sequence = 1;
  // Calls on different threads share the counter, so it is raised atomically. Relaxed order is
  // enough, as only distinct numbers matter.
  const std::uint32_t seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
  auto& bytes = request.finish(seq);
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return SkarnError::io_errno(errno, fmt::format("netlink {}", what));
  }
  std::vector<std::uint8_t> reply(32768);  // room for a dump's largest batch
  // A dump may span several datagrams, so reading goes on until DONE, an error or a failed
  // receive.
  for (;;) {
    ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SkarnError::io_errno(errno, fmt::format("netlink {}", what));
    }
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Messages that do not carry this request's number are not its answer.
      if (h->nlmsg_seq != seq) continue;
      if (dump && h->nlmsg_type == NLMSG_DONE) return ok();
      if (h->nlmsg_type != NLMSG_ERROR) {
        if (dump) each(*h);
        continue;
      }
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == 0) {
        if (dump) continue;  // the acknowledgement of the request; the dump ends with DONE
        return ok();
      }
      // The kernel reports a negative errno: -17 becomes 17, EEXIST.
      return SkarnError::io_errno(-e->error, fmt::format("netlink {}", what));
    }
  }
}

// The empty callback is never invoked, since exchange calls it only for dumps.
Result<void> send_request(Request& request, std::string_view what) { return exchange(request, what, false, {}); }

unsigned char family_of(const ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

Request route_request(std::uint16_t type, std::uint16_t flags, std::uint32_t ifindex, const Route& route) {
  rtmsg rt{};
  rt.rtm_family = family_of(route.destination);
  rt.rtm_dst_len = route.prefix;
  // The header field is one byte wide. Table 254 fits, while 1000 is sent as unspecified here and
  // travels in full in the RTA_TABLE attribute below.
  rt.rtm_table = route.table < 256 ? std::uint8_t(route.table) : RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  // Link scope means the destination is reached directly through the device, with no gateway. A
  // throw route names no device and takes universe scope.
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
  // With a value of 0 the rule ignores a default route found in the table, while a /24 found there
  // still decides the lookup.
  if (rule.suppress_prefix) r.attr_u32(FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefix);
  // The attribute is a single byte, hence the explicit length instead of attr_u32.
  if (rule.ip_proto) r.attr(FRA_IP_PROTO, &*rule.ip_proto, 1);
  if (rule.destination_port) {
    // The kernel matches a port range, so a single port is given as both its start and its end.
    const fib_rule_port_range range{*rule.destination_port, *rule.destination_port};
    r.attr(FRA_DPORT_RANGE, &range, sizeof(range));
  }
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
  // The change mask limits the update to IFF_UP; the interface's other flags stay as they are.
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
  // Skips IPv6 duplicate address detection, so the address is usable at once rather than staying
  // tentative during the probe.
  a.ifa_flags = address.is_v6() ? IFA_F_NODAD : 0;
  // Replacing lets an address that is already present be set again without an EEXIST failure.
  Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, a);
  // Both attributes carry the same address because there is no separate peer address.
  r.attr_address(IFA_LOCAL, address);
  r.attr_address(IFA_ADDRESS, address);
  if (address.is_v6()) r.attr_u32(IFA_FLAGS, IFA_F_NODAD);
  return send_request(r, fmt::format("address {}/{}", address.to_string(), prefix));
}

Result<void> add_route(std::uint32_t ifindex, const Route& route) {
  // With NLM_F_EXCL an existing route is an error, so success tells the caller that this call
  // created it.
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

Result<std::vector<TableRoute>> list_routes(std::uint32_t table, bool v6) {
  rtmsg header{};
  // Only the family is set in the request; the callback picks out the table.
  header.rtm_family = v6 ? AF_INET6 : AF_INET;
  auto r = Request::dump(RTM_GETROUTE, header);
  std::vector<TableRoute> found;
  auto each = [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    // Leaves out other kinds, such as local and broadcast routes.
    if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_THROW) return;
    TableRoute out;
    out.route.prefix = rt->rtm_dst_len;
    out.route.throw_route = rt->rtm_type == RTN_THROW;
    // A default route comes without RTA_DST, so the destination starts as the family's zero
    // address.
    out.route.destination = v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    // The one-byte header field cannot hold a table above 255; RTA_TABLE replaces it when present.
    std::uint32_t route_table = rt->rtm_table;
    int left = int(RTM_PAYLOAD(&h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
      const auto size = RTA_PAYLOAD(a);
      if (a->rta_type == RTA_TABLE && size == 4) std::memcpy(&route_table, data, 4);
      if (a->rta_type == RTA_OIF && size == 4) std::memcpy(&out.ifindex, data, 4);
      if (a->rta_type == RTA_DST && size == 4 && !v6) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), data, 4);
        out.route.destination = ip::address_v4(b);
      }
      if (a->rta_type == RTA_DST && size == 16 && v6) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), data, 16);
        out.route.destination = ip::address_v6(b);
      }
    }
    // Checked after the attribute loop, because only then is the full table number known.
    if (route_table != table) return;
    out.route.table = table;
    found.push_back(out);
  };
  // A dump that fails midway returns the error and discards the routes gathered so far.
  if (auto done = exchange(r, fmt::format("list routes of table {}", table), true, each); !done) {
    return std::move(done).error();
  }
  return found;
}

Result<std::size_t> delete_matching_rules(const Rule& rule) {
  // One rule goes per request; the kernel says ENOENT once none is left.
  // Bounded, so that a kernel that ignored a match cannot keep us here.
  std::size_t deleted = 0;
  // With three matching rules, three requests succeed, the fourth gets ENOENT and the result is 3.
  // Reaching the bound returns 256 as a success, and another error ends the loop without reporting
  // how many rules had already gone.
  for (; deleted < 256; ++deleted) {
    auto gone = delete_rule(rule);
    if (gone) continue;
    if (gone.error().io_code() == std::errc::no_such_file_or_directory) break;
    return std::move(gone).error();
  }
  return deleted;
}

}  // namespace skarn::proxy::tun::rtnetlink
