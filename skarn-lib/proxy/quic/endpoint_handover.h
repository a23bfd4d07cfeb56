#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarn-lib/common/runtime/hold_table.h"
#include "skarn-lib/proxy/quic/packet_socket.h"

// QUIC endpoints carried from one set of listeners to the next, with their
// connections and the streams on them: a listener whose address both sets
// serve hands its running endpoint over instead of closing it, so a reload
// drops none of its clients. The same idea as the held TCP listening
// sockets, for UDP, where the state worth keeping is the connections.
// Process-wide; every function may be called from any thread.
namespace skarn::proxy::quic {

// A running endpoint that can outlive the listener that made it.
class ParkedEndpoint {
 public:
  virtual ~ParkedEndpoint() = default;
  // Ends it (its sockets and connections); called when nothing takes it,
  // from any thread, so it only starts the close on the endpoint's own
  // executor.
  virtual void close() = 0;
};

// A hold on some UDP addresses for as long as it lives. Meanwhile a
// listener on a held address that stops may park its endpoint there
// (park_endpoint), and the next listener on the address takes it
// (take_parked_endpoint). Ending the hold closes what nothing took. A later
// hold on the same address takes it over (with what is parked there). Port
// 0 is never held.
class EndpointHold {
 public:
  EndpointHold() = default;
  explicit EndpointHold(const std::vector<Udp::endpoint>& addresses);

  struct CloseEndpoint {
    void operator()(const std::shared_ptr<ParkedEndpoint>& endpoint) const { endpoint->close(); }
  };
  using Table = runtime::HoldTable<Udp::endpoint, std::shared_ptr<ParkedEndpoint>, CloseEndpoint>;

 private:
  Table::Hold hold_;
};

// For a listener that stops: when `address` is held and nothing is parked
// there yet, `endpoint` stays running, parked (true); otherwise the caller
// closes it (false).
bool park_endpoint(const Udp::endpoint& address, std::shared_ptr<ParkedEndpoint> endpoint);

// For a listener that starts: ends the hold on `address` and gives what is
// parked there, which the caller then owns (and closes if it cannot use
// it); none when nothing is.
std::shared_ptr<ParkedEndpoint> take_parked_endpoint(const Udp::endpoint& address);

}  // namespace skarn::proxy::quic
