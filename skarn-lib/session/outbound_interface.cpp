/*
 * Renders a network interface record as one line of debug text, with optional fields shown as
 * Some(...) or None.
 */
#include "skarn-lib/session/outbound_interface.h"

#include <fmt/format.h>

namespace skarn::session {

namespace {

template <typename T>
std::string opt(const std::optional<T>& v) {
  return v ? "Some(" + v->to_string() + ")" : "None";
}

}  // namespace

std::string debug_string(const OutboundInterface& i) {
  // Doubled braces are fmt's escape for a literal brace, so only the single pairs take arguments.
  return fmt::format(
      "OutboundInterface {{ name: \"{}\", addr_v4: {}, netmask_v4: {}, broadcast_v4: {}, "
      "addr_v6: {}, netmask_v6: {}, broadcast_v6: {}, index: {}, mac_addr: {} }}",
      i.name, opt(i.addr_v4), opt(i.netmask_v4), opt(i.broadcast_v4), opt(i.addr_v6),
      opt(i.netmask_v6), opt(i.broadcast_v6), i.index,
      i.mac_addr ? "Some(\"" + *i.mac_addr + "\")" : std::string("None"));
}

}  // namespace skarn::session
