/*
 * Reads the stored default outbound interface, filling the store first on a miss.
 */
#include "skarn-lib/proxy/tun/outbound_interface.h"

#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/net/interfaces.h"

namespace skarn::proxy::tun {

std::optional<session::OutboundInterface> current_outbound_interface() {
  auto iface = net::stored_default_outbound_interface();
  if (!iface) {
    if (auto fresh = net::get_outbound_interface()) {
      net::store_default_outbound_interface(fresh);
      // Read back, so the caller gets what the store holds, not necessarily fresh.
      iface = net::stored_default_outbound_interface();
    }
  }
  return iface;
}

}  // namespace skarn::proxy::tun
