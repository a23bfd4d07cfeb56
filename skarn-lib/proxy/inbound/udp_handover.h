#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "skarn-lib/common/runtime/hold_table.h"

// UDP listeners carried from one set of listeners to the next with what
// they serve: a listener whose address both sets serve hands its running
// state over instead of closing it (a QUIC endpoint with its connections
// and their streams, a Shadowsocks socket with its clients' sessions), so a
// reload drops none of its clients. The same idea as the held TCP
// listening sockets, for UDP, where the state worth keeping is more than
// the socket. Process-wide; every function may be called from any thread.
namespace skarn::proxy::inbound {

// Running UDP listener state that can outlive the listener that made it.
class ParkedUdpListener {
 public:
  virtual ~ParkedUdpListener() = default;
  // Ends it (its sockets and what runs on them); called when nothing takes
  // it, from any thread, so it only starts the close on its own executor.
  virtual void close() = 0;
};

// A hold on some UDP addresses for as long as it lives. Meanwhile a
// listener on a held address that stops may park its state there
// (park_udp_listener), and the next listener on the address takes it
// (take_parked_udp_listener). Ending the hold closes what nothing took. A
// later hold on the same address takes it over (with what is parked
// there). Port 0 is never held.
class UdpListenerHold {
 public:
  UdpListenerHold() = default;
  explicit UdpListenerHold(const std::vector<boost::asio::ip::udp::endpoint>& addresses);

  struct CloseParked {
    void operator()(const std::shared_ptr<ParkedUdpListener>& parked) const { parked->close(); }
  };
  using Table = runtime::HoldTable<boost::asio::ip::udp::endpoint, std::shared_ptr<ParkedUdpListener>, CloseParked>;

 private:
  Table::Hold hold_;
};

// For a listener that stops: when `address` is held and nothing is parked
// there yet, `parked` stays running, parked (true); otherwise the caller
// closes it (false).
bool park_udp_listener(const boost::asio::ip::udp::endpoint& address, std::shared_ptr<ParkedUdpListener> parked);

// For a listener that starts: ends the hold on `address` and gives what is
// parked there, which the caller then owns (and closes if it cannot use
// it); none when nothing is.
std::shared_ptr<ParkedUdpListener> take_parked_udp_listener(const boost::asio::ip::udp::endpoint& address);

}  // namespace skarn::proxy::inbound
