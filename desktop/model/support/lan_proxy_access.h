#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace app {

// Who may use the LAN proxy and where it may connect. The server listens
// on every interface, so without these checks it would be an open relay
// that also reaches this machine's own listeners (the engine's loopback
// proxy and its controller among them).
struct LanProxyAccess {
  // The machine's own interface addresses (getifaddrs).
  static std::vector<std::string> ownAddresses();

  // Clients: private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
  // (169.254/16, fe80::/10), carrier-grade NAT (100.64/10) and this
  // machine itself (loopback). IPv4-mapped IPv6 counts as its IPv4 address.
  static bool isAllowedPeer(const sockaddr_storage& peer);

  // Destinations: never loopback, link-local, unspecified, one of
  // `own` or one of the tunnel's own addresses (198.18.0.1, 198.18.0.2); an
  // address the client gave literally must also lie outside the tunnel's
  // range (198.18.0.0/15), while a name this machine resolved into that
  // range is how the tunnel routes names and stays allowed.
  // `allowHost` lifts the loopback and own-address refusal (tests run
  // their origins on loopback).
  static bool isAllowedDestination(const sockaddr_storage& destination, bool literal, const std::vector<std::string>& own,
                                   bool allowHost);

  // The numeric text of an address ("10.0.0.2", "fe80::1").
  static std::string text(const sockaddr_storage& address);
};

}  // namespace app
