#include "skarn-lib/proxy/inbound/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "skarn-lib/proxy/inbound/listener_handover.h"

namespace skarn::proxy::inbound {

namespace ip = boost::asio::ip;

namespace {

Result<void> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return SkarnError::io_errno(errno);
  return {};
}

}  // namespace

Result<void> apply_tcp_options(ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  SKARN_TRY_VOID(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  SKARN_TRY_VOID(set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, 10));
  SKARN_TRY_VOID(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1));
  SKARN_TRY_VOID(set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, 3));
  SKARN_TRY_VOID(set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1));
  return {};
}

Result<ip::tcp::acceptor> new_tcp_listener(const boost::asio::any_io_executor& executor,
                                           const session::SocketAddr& addr) {
  ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const ip::tcp::endpoint ep = addr.tcp();
  // A socket an earlier listener on this address left listening.
  if (const auto parked = take_parked_listener(ep)) {
    acceptor.assign(ep.protocol(), *parked, ec);
    if (ec) ::close(*parked);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return SkarnError::io(ec);
    return acceptor;
  }
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return SkarnError::io(ec);
  return acceptor;
}

}  // namespace skarn::proxy::inbound
