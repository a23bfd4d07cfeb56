#include "skarn-lib/proxy/inbound/listener_handover.h"

#include <unistd.h>

namespace skarn::proxy::inbound {

namespace ip = boost::asio::ip;

namespace {

ListenerHold::Table& table() {
  static auto* t = new ListenerHold::Table;  // outlives every listener, even at exit
  return *t;
}

}  // namespace

void ListenerHold::CloseSocket::operator()(int fd) const { ::close(fd); }

ListenerHold::ListenerHold(const std::vector<ip::tcp::endpoint>& addresses) {
  std::vector<ip::tcp::endpoint> held;
  for (const auto& address : addresses)
    if (address.port() != 0) held.push_back(address);
  hold_ = Table::Hold(table(), held);
}

void release_held_listener(const ip::tcp::endpoint& address) { table().release(address); }

bool park_listener(ip::tcp::acceptor& acceptor, const ip::tcp::endpoint& address) {
  return table().park(address, [&]() -> std::optional<int> {
    if (!acceptor.is_open()) return std::nullopt;
    boost::system::error_code ec;
    const int fd = acceptor.release(ec);
    if (ec) return std::nullopt;
    return fd;
  });
}

std::optional<int> take_parked_listener(const ip::tcp::endpoint& address) { return table().take(address); }

}  // namespace skarn::proxy::inbound
