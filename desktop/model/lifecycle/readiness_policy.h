#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/profiles/profile_configuration_summary.h"

namespace app {

// Which groups the check after a connect verifies, and what a group's
// selected member means for the route.
struct ProxyConnectionReadinessPolicy {
  // The address the engine's latency probes fetch.
  static constexpr std::string_view requiredExternalProbeURLString = "http://www.gstatic.com/generate_204";

  // The entry groups of the profile: those no other group names as a
  // member, in profile order (every group when each is named by another).
  static std::vector<kit::ProxyGroupConfigurationSummary> groupsToVerify(const kit::ProfileConfigurationSummary& summary);

  struct RouteIntent {
    enum class Behavior : std::uint8_t { automatic, manual };
    Behavior behavior = Behavior::manual;
    // The group whose members carry the route when the selected member is
    // a group that picks its own member.
    std::optional<kit::ProxyGroupConfigurationSummary> automaticChild;
  };
  static RouteIntent routeIntent(const std::string& selectedMember, const kit::ProfileConfigurationSummary& summary);
  // The group types that pick their own member.
  static bool isAutomaticGroupType(std::string_view type);
};

}  // namespace app
