#include "skarn-lib/proxy/tun/outbound_interface.h"

#include "skarn-lib/app/net/default_interface.h"
#include "skarn-lib/app/net/interfaces.h"

namespace skarn::proxy::tun {

std::optional<session::OutboundInterface> current_outbound_interface() {
  auto iface = app::net::stored_default_outbound_interface();
  if (!iface) {
    if (auto fresh = app::net::get_outbound_interface()) {
      app::net::store_default_outbound_interface(fresh);
      iface = app::net::stored_default_outbound_interface();
    }
  }
  return iface;
}

}  // namespace skarn::proxy::tun
