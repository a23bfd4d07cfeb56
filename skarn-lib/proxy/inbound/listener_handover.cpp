/*
 * Keeps listening sockets open between an accept loop that ends and the next listener on the same
 * address, by passing raw descriptors through one process-wide table. A ListenerHold first names
 * the addresses and socket paths; park_listener or bind_ahead then puts a descriptor in, and
 * take_parked_listener moves it out to its new owner.
 */
#include "skarn-lib/proxy/inbound/listener_handover.h"

#include <sys/socket.h>
#include <unistd.h>

namespace skarn::proxy::inbound {

namespace ip = boost::asio::ip;

namespace {

ListenerHold::Table& table() {
  static auto* t = new ListenerHold::Table;  // outlives every listener, even at exit
  return *t;
}

// Serves both the TCP and the Unix-domain acceptor. The release sits inside the callback so that
// an acceptor keeps its socket when the key is not held or already has one parked.
template <typename Acceptor>
bool park(Acceptor& acceptor, const ListenerHold::Key& key) {
  return table().park(key, [&]() -> std::optional<int> {
    if (!acceptor.is_open()) return std::nullopt;
    boost::system::error_code ec;
    // After this the acceptor no longer owns the descriptor, so destroying it leaves the socket
    // listening.
    const int fd = acceptor.release(ec);
    if (ec) return std::nullopt;
    return fd;
  });
}

}  // namespace

void ListenerHold::CloseSocket::operator()(int fd) const { ::close(fd); }

ListenerHold::ListenerHold(const std::vector<ip::tcp::endpoint>& addresses,
                           const std::vector<std::string>& socket_paths) {
  std::vector<Key> held;
  for (const auto& address : addresses)
    if (address.port() != 0) held.emplace_back(address);
  for (const auto& path : socket_paths) held.emplace_back(path);
  hold_ = Table::Hold(table(), held);
}

void release_held_listener(const ip::tcp::endpoint& address) { table().release(address); }

void bind_ahead(const ip::tcp::endpoint& address, int backlog) {
  table().park(address, [&]() -> std::optional<int> {
    const int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int on = 1;
    // The order matters: address reuse must be set before bind to affect it, and && stops at the
    // first step that fails.
    const bool listening = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                           ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) == 0 &&
                           ::listen(fd, backlog) == 0;
    if (!listening) {
      ::close(fd);
      return std::nullopt;
    }
    return fd;
  });
}

bool park_listener(ip::tcp::acceptor& acceptor, const ip::tcp::endpoint& address) { return park(acceptor, address); }

bool park_listener(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path) {
  return park(acceptor, path);
}

std::optional<int> take_parked_listener(const ip::tcp::endpoint& address) { return table().take(address); }

std::optional<int> take_parked_listener(const std::string& path) { return table().take(path); }

}  // namespace skarn::proxy::inbound
