/*
 * Wraps one process-wide table keyed by UDP address, through which a stopping listener leaves its
 * running endpoint for the next one.
 */
#include "skarn-lib/proxy/quic/endpoint_handover.h"

namespace skarn::proxy::quic {

namespace {

EndpointHold::Table& table() {
  static auto* t = new EndpointHold::Table;  // outlives every listener, even at exit
  return *t;
}

}  // namespace

EndpointHold::EndpointHold(const std::vector<Udp::endpoint>& addresses) {
  std::vector<Udp::endpoint> held;
  // Port 0 asks the system for a free port, so it names no address a later listener could match.
  for (const auto& address : addresses)
    if (address.port() != 0) held.push_back(address);
  hold_ = Table::Hold(table(), held);
}

bool park_endpoint(const Udp::endpoint& address, std::shared_ptr<ParkedEndpoint> endpoint) {
  // A null must stay out of the table, since CloseEndpoint dereferences what it is given.
  if (!endpoint) return false;
  return table().park(address, [&] { return std::optional<std::shared_ptr<ParkedEndpoint>>(std::move(endpoint)); });
}

std::shared_ptr<ParkedEndpoint> take_parked_endpoint(const Udp::endpoint& address) {
  return table().take(address).value_or(nullptr);
}

}  // namespace skarn::proxy::quic
