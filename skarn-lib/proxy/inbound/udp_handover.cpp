#include "skarn-lib/proxy/inbound/udp_handover.h"

namespace skarn::proxy::inbound {

namespace {

UdpListenerHold::Table& udp_table() {
  static auto* t = new UdpListenerHold::Table;  // outlives every listener, even at exit
  return *t;
}

}  // namespace

UdpListenerHold::UdpListenerHold(const std::vector<boost::asio::ip::udp::endpoint>& addresses) {
  std::vector<boost::asio::ip::udp::endpoint> held;
  for (const auto& address : addresses)
    if (address.port() != 0) held.push_back(address);
  hold_ = Table::Hold(udp_table(), held);
}

bool park_udp_listener(const boost::asio::ip::udp::endpoint& address, std::shared_ptr<ParkedUdpListener> parked) {
  if (!parked) return false;
  return udp_table().park(address, [&] { return std::optional<std::shared_ptr<ParkedUdpListener>>(std::move(parked)); });
}

std::shared_ptr<ParkedUdpListener> take_parked_udp_listener(const boost::asio::ip::udp::endpoint& address) {
  return udp_table().take(address).value_or(nullptr);
}

}  // namespace skarn::proxy::inbound
