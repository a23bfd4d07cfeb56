#pragma once

#include "skarn-lib/config/dns/interface_lookup.h"

namespace skarn::net {

// The configuration's interface seam over the engine's own interface list
// and outbound choice.
class SystemInterfaceLookup final : public config::InterfaceLookup {
 public:
  std::optional<config::OutboundInterface> find_interface(std::string_view name) const override;
  std::optional<config::OutboundInterface> outbound_interface() const override;
};

const config::InterfaceLookup& engine_interface_lookup();

}  // namespace skarn::net
