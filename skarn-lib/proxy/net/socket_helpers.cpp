/*
 * Opens TCP and UDP sockets as raw descriptors, ties outbound ones to a network interface and
 * hands them to asio. A descriptor sits in an FdGuard until adopt() passes it on, so an early
 * return closes it. Binding to an interface is best effort: the given one is tried, then a freshly
 * chosen one, and after that system routing applies. It happens before connect or the address
 * bind, because the interface affects the route and source address. new_tcp_stream also runs the
 * connect against a deadline.
 */
#include "skarn-lib/proxy/net/socket_helpers.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/common/data_plane_counters.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"

#ifndef SO_BINDTOIFINDEX
// Linux's generic number for the option, for C library headers that lack it. A kernel without the
// option makes setsockopt fail, which bind_to_interface returns as an error.
#define SO_BINDTOIFINDEX 62
#endif

namespace skarn::net {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "skarn::app::net";

// Closes the descriptor unless released.
struct FdGuard {
  // -1 means there is nothing to close. Pass the guard by reference: a copy would close the same
  // descriptor a second time.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Format strings used through fmt::runtime, so the compiler does not check their placeholders.
// first_failed takes name, index and error, retry_failed adds the destination, and the two success
// texts take the name alone.
struct BindTexts {
  const char* first_failed;
  const char* retry_failed;
  const char* fresh_bound;
  const char* bound;
};

constexpr BindTexts kTcpTexts{
    "failed to bind socket to outbound interface {} (index {}): {}, attempting interface refresh",
    "retry failed to bind socket to fresh interface {} (index {}): {}, falling back to default "
    "routing for {}",
    "tcp socket bound to fresh interface: {}", "tcp socket bound to interface: {}"};
constexpr BindTexts kUdpTexts{
    "failed to bind UDP socket to outbound interface {} (index {}): {}, attempting interface "
    "refresh",
    "retry failed to bind UDP socket to fresh interface {} (index {}): {}, falling back to "
    "default routing for {}",
    "udp socket bound: {}", "udp socket bound: {}"};

// Binds to `iface`; on failure chooses afresh and tries once more; after
// that the socket stays unbound and follows the system's routing. Binding
// never makes socket creation fail. True when the socket ended up bound.
bool bind_with_refresh(int fd, int family, const OutboundInterface& iface, const BindTexts& texts,
                       const std::string& destination) {
  auto first = bind_to_interface(fd, iface, family);
  if (first) {
    log::trace(kTarget, fmt::runtime(texts.bound), iface.name);
    return true;
  }
  log::warn(kTarget, fmt::runtime(texts.first_failed), iface.name, iface.index, first.error());
  // Covers an interface that came back under another index: if index 5 is gone the first try fails
  // with ENODEV, and a fresh lookup that finds index 8 lets the second succeed. The fresh choice
  // is used for this socket and not stored here.
  auto fresh = get_outbound_interface();
  if (!fresh) {
    log::warn(kTarget, "no fresh outbound interface found, falling back to default routing for {}",
              destination);
    return false;
  }
  auto second = bind_to_interface(fd, *fresh, family);
  if (!second) {
    log::warn(kTarget, fmt::runtime(texts.retry_failed), fresh->name, fresh->index,
              second.error(), destination);
    return false;
  }
  log::trace(kTarget, fmt::runtime(texts.fresh_bound), fresh->name);
  return true;
}

Result<void> set_int(int fd, int level, int name, int value, const char* what) {
  // errno is read straight after the failing call, before anything else can overwrite it; `what`
  // names the option in the error.
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    return SkarnError::io_errno(errno, what);
  }
  return {};
}

Result<void> set_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return SkarnError::io_errno(errno, "fcntl");
  }
  return {};
}

// Hands the open descriptor to a new asio socket or acceptor of the given
// family, which owns it from then on; on failure the guard still closes it.
template <class Object>
Result<Object> adopt(asio::any_io_executor executor, FdGuard& fd, bool v6) {
  using Protocol = typename Object::protocol_type;
  Object object(executor);
  boost::system::error_code ec;
  // asio takes the protocol on the caller's word, so `v6` must match the family the descriptor was
  // opened with. The guard lets go only after assign succeeds: earlier would leak the descriptor
  // on failure, and not at all would close it twice.
  object.assign(v6 ? Protocol::v6() : Protocol::v4(), fd.fd, ec);
  if (ec) return SkarnError::io(ec);
  fd.release();
  return object;
}

Result<int> open_socket(int family, int type) {
  // Close-on-exec is set in the same call, so a process started by another thread in between
  // cannot inherit the descriptor. The result is a bare int that the caller has to put under a
  // guard.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return SkarnError::io_errno(errno, "socket");
  return fd;
}

// A dual-stack socket: IPv6 for an IPv6 address (accepting IPv4 too when the
// address is ::), IPv4 otherwise.
Result<int> dual_stack_socket(const ip::address& addr, int type) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  auto fd = open_socket(family, type);
  if (!fd) return fd;
  // The option has to be set before the address bind. A specific IPv6 address keeps the system's
  // setting, and a refusal here only costs IPv4 reachability, so it is logged and not returned.
  if (addr.is_v6() && addr.to_v6().is_unspecified()) {
    auto r = set_int(*fd, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
    if (!r) log::warn(kTarget, "dualstack not supported, falling back to ipv6 only: {}", r.error());
  }
  return fd;
}

Result<void> bind_address(int fd, const SocketAddr& local) {
  // The UDP endpoint merely serves as a sockaddr of the right size for either family; TCP
  // listeners are bound through it too. Port 0 lets the kernel pick one.
  ip::udp::endpoint ep(local.ip, local.port);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    return SkarnError::io_errno(errno, "bind");
  }
  return {};
}

std::optional<OutboundInterface> interface_or_default(std::optional<OutboundInterface> iface) {
  // An explicit interface wins over the stored default. When both are missing the result is empty
  // and callers leave the socket to system routing.
  if (iface) return iface;
  return default_outbound_interface_now();
}

}  // namespace

Result<void> bind_to_interface(int fd, const OutboundInterface& iface, int family) {
  // Index 0 names no interface, and passing it to the option would remove a binding. The socket is
  // left as it is and success is reported, so the caller does not start a refresh.
  if (iface.index == 0) {
    log::warn(kTarget, "OutboundInterface index is 0, skipping binding to interface {}",
              session::debug_string(iface));
    return {};
  }
  if (family != AF_INET && family != AF_INET6) {
    return skarn::io_error(skarn::IoKind::InvalidInput, "unsupported socket family");
  }
  // The kernel takes any index here without looking; a vanished interface
  // must fail so that the caller refreshes its choice.
  char name[IF_NAMESIZE];
  if (::if_indextoname(iface.index, name) == nullptr) {
    // A fixed ENODEV, whatever errno the lookup left, makes a vanished interface look like a
    // failed bind.
    return SkarnError::io_errno(ENODEV, "SO_BINDTOIFINDEX");
  }
  const int index = static_cast<int>(iface.index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
    return SkarnError::io_errno(errno, "SO_BINDTOIFINDEX");
  }
  return {};
}

asio::awaitable<Result<ip::tcp::socket>> new_tcp_stream(SocketAddr endpoint,
                                                         std::optional<OutboundInterface> iface,
                                                         std::chrono::milliseconds timeout) {
  const int family = endpoint.ip.is_v6() ? AF_INET6 : AF_INET;
  auto opened = open_socket(family, SOCK_STREAM);
  if (!opened) co_return std::move(opened).error();
  FdGuard fd{*opened};
  log::debug(kTarget, "created tcp socket");

  bool bound = false;
  // Loopback and the other never-bound ranges are not reached through a physical interface, so
  // even an explicit `iface` is ignored for them.
  if (!is_never_bound(endpoint.ip)) {
    if (auto chosen = interface_or_default(std::move(iface))) {
      bound = bind_with_refresh(fd.fd, family, *chosen, kTcpTexts, endpoint.to_string());
      if (!bound) diagnostics::count(diagnostics::Counter::TcpBindFailed);
    }
  }
  // Counted once per socket. A failed bind adds to both TcpBindFailed and TcpSocketUnbound, while
  // a socket that had no interface to bind to adds to the latter alone.
  diagnostics::count(bound ? diagnostics::Counter::TcpSocketBound : diagnostics::Counter::TcpSocketUnbound);
  // The list is built before the loop starts, so all three calls are made even if the first fails;
  // the earliest error is the one returned.
  for (auto r : {set_int(fd.fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"),
                 set_int(fd.fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"), set_nonblocking(fd.fd)}) {
    if (!r) co_return std::move(r).error();
  }

  auto executor = co_await asio::this_coro::executor;
  auto adopted = adopt<ip::tcp::socket>(executor, fd, family == AF_INET6);
  if (!adopted) co_return std::move(adopted).error();
  ip::tcp::socket socket = std::move(*adopted);

  asio::steady_timer deadline(executor, timeout);
  // The side that finishes first wins and the other is cancelled. as_tuple turns errors into
  // values: if a refused connect threw instead, || would keep waiting for a success and report the
  // timer's expiry.
  auto outcome = co_await (socket.async_connect(endpoint.tcp(), asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer. Returning destroys the local socket, which closes the descriptor.
  if (outcome.index() == 1) {
    diagnostics::count(diagnostics::Counter::TcpConnectFailed);
    co_return skarn::io_error(skarn::IoKind::TimedOut, "connect timed out");
  }
  auto [connect_ec] = std::get<0>(outcome);
  if (connect_ec) {
    diagnostics::count(diagnostics::Counter::TcpConnectFailed);
    co_return SkarnError::io(connect_ec);
  }
  co_return std::move(socket);
}

Result<ip::udp::socket> new_bound_udp_socket(asio::any_io_executor executor, SocketAddr local,
                                             std::optional<OutboundInterface> iface,
                                             std::string_view destination) {
  const int family = local.ip.is_v6() ? AF_INET6 : AF_INET;
  auto opened = open_socket(family, SOCK_DGRAM);
  if (!opened) return std::move(opened).error();
  FdGuard fd{*opened};
  // Restricting the socket to IPv6 leaves the same port free for a separate IPv4 socket. It must
  // be set before the address bind.
  if (family == AF_INET6) {
    auto r = set_int(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY");
    if (!r) return std::move(r).error();
  }
  // The stored default is not consulted here: without `iface` the socket follows system routing.
  // The never-bound check looks at the local address, as `destination` is only text for the log.
  if (iface && !is_never_bound(local.ip)) {
    bind_with_refresh(fd.fd, family, *iface, kUdpTexts,
                      destination.empty() ? local.to_string() : std::string(destination));
  }
  // The address bind runs first and its error, such as a port in use, ends the call, unlike a
  // failed interface bind.
  for (auto r : {bind_address(fd.fd, local), set_int(fd.fd, SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST"),
                 set_nonblocking(fd.fd)}) {
    if (!r) return std::move(r).error();
  }
  return adopt<ip::udp::socket>(executor, fd, family == AF_INET6);
}

asio::awaitable<Result<ip::udp::socket>> new_udp_socket(std::optional<SocketAddr> src,
                                                        std::optional<OutboundInterface> iface,
                                                        std::optional<ip::address> family_hint) {
  // Only a starting value; each branch below overwrites it.
  Result<int> opened = SkarnError::other("unreachable");
  if (family_hint) {
    opened = open_socket(family_hint->is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM);
  } else if (src && src->ip.is_v6()) {
    opened = dual_stack_socket(src->ip, SOCK_DGRAM);
  } else {
    // `iface` is copied here because it is needed again for the binding further down, where it is
    // moved.
    const auto chosen = interface_or_default(iface);
    opened = open_socket(chosen && chosen->addr_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
  }
  if (!opened) co_return std::move(opened).error();
  FdGuard fd{*opened};
  int family = AF_INET;
  {
    // getsockname reports the family of an unbound socket as well, which saves repeating the three
    // branches above. The value is used for the interface bind and again in adopt().
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  }
  log::debug(kTarget, "created udp socket");

  // Without a hint the destination is unknown, so the interface bind goes ahead.
  if (!(family_hint && is_never_bound(*family_hint))) {
    if (auto chosen = interface_or_default(std::move(iface))) {
      bind_with_refresh(fd.fd, family, *chosen, kUdpTexts,
                        family_hint ? session::ip_to_string(*family_hint) : std::string("any"));
    }
  }
  // Without `src` the kernel assigns address and port when the socket is first used to send.
  if (src) {
    auto r = bind_address(fd.fd, *src);
    if (!r) co_return std::move(r).error();
    log::trace(kTarget, "udp socket bound: {}", src->to_string());
  } else {
    log::trace(kTarget, "udp socket not bound to any specific address: {}", "None");
  }
  for (auto r : {set_int(fd.fd, SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST"), set_nonblocking(fd.fd)}) {
    if (!r) co_return std::move(r).error();
  }
  auto executor = co_await asio::this_coro::executor;
  co_return adopt<ip::udp::socket>(executor, fd, family == AF_INET6);
}

asio::awaitable<Result<ip::udp::socket>> new_udp_socket_async(std::optional<SocketAddr> src,
                                                              std::optional<OutboundInterface> iface,
                                                              std::optional<ip::address> family_hint) {
  // The parameters are taken by value and live in this coroutine's frame until moved into the
  // inner call.
  co_return co_await new_udp_socket(std::move(src), std::move(iface), std::move(family_hint));
}

Result<ip::tcp::acceptor> new_tcp_listener(asio::any_io_executor executor, SocketAddr local) {
  // Listening on :: also takes IPv4 clients where the system allows it, and their addresses then
  // appear in the ::ffff:a.b.c.d form.
  auto opened = dual_stack_socket(local.ip, SOCK_STREAM);
  if (!opened) return std::move(opened).error();
  FdGuard fd{*opened};
  // The elements are evaluated from left to right, which puts SO_REUSEADDR before the bind. Set
  // later, it could not help a restarted listener take a port that old connections still hold in
  // TIME_WAIT.
  for (auto r : {set_nonblocking(fd.fd), set_int(fd.fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"),
                 bind_address(fd.fd, local)}) {
    if (!r) return std::move(r).error();
  }
  // The kernel cuts the backlog down to its own limit if that is lower. The acceptor is already
  // listening when it is returned.
  if (::listen(fd.fd, 1024) != 0) return SkarnError::io_errno(errno, "listen");
  return adopt<ip::tcp::acceptor>(executor, fd, local.ip.is_v6());
}

}  // namespace skarn::net
