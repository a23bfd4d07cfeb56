#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// One IPv4 address of a local interface.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted IPv4
  bool isUp = true;
  bool isLoopback = false;
  bool operator==(const InterfaceAddress&) const = default;
};

// Finds the address other devices of the local network reach this machine
// at: the private IPv4 address of the interface that carries the default
// route, else the first private IPv4 address of an interface that is up.
class LANAddressResolver {
 public:
  using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;
  using DefaultRouteSource = std::function<std::optional<std::string>()>;

  // The machine's own interfaces (getifaddrs) and default route
  // (/proc/net/route).
  LANAddressResolver();
  LANAddressResolver(InterfaceSource interfaces, DefaultRouteSource default_route)
      : interfaces_(std::move(interfaces)), default_route_(std::move(default_route)) {}

  std::optional<std::string> primaryIPv4Address() const;

  // RFC 1918 and link-local (169.254/16) addresses.
  static bool isLocalNetworkAddress(const std::string& dotted);
  // The interface of the first default route in /proc/net/route text.
  static std::optional<std::string> defaultRouteInterface(const std::string& route_table);
  // The interfaces of every default route there, in table order.
  static std::vector<std::string> defaultRouteInterfaces(const std::string& route_table);

 private:
  InterfaceSource interfaces_;
  DefaultRouteSource default_route_;
};

}  // namespace kit
