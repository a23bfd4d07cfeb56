/*
 * Adapts the engine's interface functions to the lookup that the configuration expects, copying
 * each result into the configuration's own struct and passing on an empty one as nullopt.
 */
#include "skarn-lib/app/net/system_interface_lookup.h"

#include "skarn-lib/proxy/net/interfaces.h"

namespace skarn::net {

namespace {
// Filled by position, so the order must follow the fields of config::OutboundInterface; two
// swapped fields of the same type would still compile.
config::OutboundInterface to_config(const OutboundInterface& i) {
  return config::OutboundInterface{i.name,         i.addr_v4,      i.netmask_v4,
                                   i.broadcast_v4, i.addr_v6,      i.netmask_v6,
                                   i.broadcast_v6, i.index,        i.mac_addr};
}
}  // namespace

std::optional<config::OutboundInterface> SystemInterfaceLookup::find_interface(
    std::string_view name) const {
  // The net:: is needed: without it the name would find this member function itself.
  auto found = net::find_interface(name);
  if (!found) return std::nullopt;
  return to_config(*found);
}

std::optional<config::OutboundInterface> SystemInterfaceLookup::outbound_interface() const {
  auto chosen = get_outbound_interface();
  if (!chosen) return std::nullopt;
  return to_config(*chosen);
}

const config::InterfaceLookup& engine_interface_lookup() {
  static const SystemInterfaceLookup lookup;
  return lookup;
}

}  // namespace skarn::net
