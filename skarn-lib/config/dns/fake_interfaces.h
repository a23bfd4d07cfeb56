#pragma once

#include <optional>
#include <string_view>

#include "skarn-lib/config/dns/interface_lookup.h"

namespace skarn::config::testing {

// For tests: knows one interface, "en0" at index 4, and the outbound
// interface set in `outbound` (none by default).
class FakeInterfaces : public InterfaceLookup {
 public:
  std::optional<OutboundInterface> outbound;

  std::optional<OutboundInterface> find_interface(std::string_view name) const override {
    if (name != "en0") return std::nullopt;
    OutboundInterface iface;
    iface.name = "en0";
    iface.index = 4;
    return iface;
  }
  std::optional<OutboundInterface> outbound_interface() const override { return outbound; }
};

}  // namespace skarn::config::testing
