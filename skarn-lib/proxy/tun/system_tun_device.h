#pragma once

#include "skarn-lib/proxy/tun/tun_device.h"

namespace skarn::proxy::tun {

// A TUN interface of this system (/dev/net/tun, IFF_TUN | IFF_NO_PI) named
// by the device id ("name" or "scheme://name"), with the section's gateway
// addresses and MTU (1500 when unset). Its routes (every configured one, or
// both default routes with route-all) go into the section's route table;
// two policy rules per family send everything but the main table's more
// specific routes there. The engine's own sockets stay outside: they are
// bound to the default outbound interface, which the tun's routes never
// match. Closing removes the rules and routes, then the interface.
Result<std::unique_ptr<TunDevice>> open_system_tun_device(const config::TunOptions& options,
                                                          asio::any_io_executor executor);

// The interface name a device id names.
std::string tun_interface_name(const std::string& device_id);

// Priorities of the two policy rules (main without default routes, then the
// tun's table).
inline constexpr std::uint32_t kRulePriority = 9000;

}  // namespace skarn::proxy::tun
