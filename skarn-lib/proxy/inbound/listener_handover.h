#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/common/runtime/hold_table.h"

// Listening TCP sockets carried from one set of listeners to the next, so a
// port both sets serve never stops taking connections: a client connecting
// while the sets change waits in the socket's backlog until the new
// listener accepts it. Process-wide; every function may be called from any
// thread.
namespace skarn::proxy::inbound {

// A hold on some addresses for as long as it lives. Meanwhile an accept
// loop on a held address that ends (its listener stopped) leaves its socket
// listening, parked, and the next new_tcp_listener for that address takes
// it instead of binding; that call ends the hold on the address, whether
// it took a socket or bound a new one. Ending
// the hold closes every socket parked on it that nothing took. A later hold
// on the same address takes it over (with what is parked there). Port 0
// is never held. A Unix-domain listener is held the same way by the path
// of its socket file, which stays in place meanwhile.
class ListenerHold {
 public:
  ListenerHold() = default;
  explicit ListenerHold(const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                        const std::vector<std::string>& socket_paths = {});

  // Closes a parked listening socket nothing took.
  struct CloseSocket {
    void operator()(int fd) const;
  };
  // A TCP address, or the path of a Unix-domain socket.
  using Key = std::variant<boost::asio::ip::tcp::endpoint, std::string>;
  using Table = runtime::HoldTable<Key, int, CloseSocket>;

 private:
  Table::Hold hold_;
};

// Ends whatever hold is on `address` (closing a socket parked there): for a
// listener that will not take it (its inbound did not build, or binds no
// TCP socket).
void release_held_listener(const boost::asio::ip::tcp::endpoint& address);

// For a listener that moves to `address`: when it is held and nothing is
// parked there, binds a listening socket there now (address reuse,
// `backlog`) and parks it, so the new address takes connections before the
// old listener stops. Nothing when the address is taken (a listener still
// serves it, and will park its own socket) or cannot be bound.
void bind_ahead(const boost::asio::ip::tcp::endpoint& address, int backlog);

// For an accept loop that ends: when `address` is held and nothing is
// parked there yet, the listening socket moves out of `acceptor` onto the
// hold (true); otherwise `acceptor` is left as it is (false).
bool park_listener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& address);
bool park_listener(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path);

// For new_tcp_listener: ends the hold on `address` and gives the descriptor
// of the listening socket parked there, which the caller then owns; none
// when nothing is parked there.
std::optional<int> take_parked_listener(const boost::asio::ip::tcp::endpoint& address);
std::optional<int> take_parked_listener(const std::string& path);

}  // namespace skarn::proxy::inbound
