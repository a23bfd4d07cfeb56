#pragma once

#include <string_view>

#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/proxy_selection.h"

namespace kit {

// The group selections a connection or a profile reload starts with, made
// from the selections stored for the profile. A stored selection stays when
// its group is still in the profile and its member is still one the group
// can take: a configured member, or, for a group that also takes the nodes
// of proxy providers, any member (those lists are the engine's; it refuses
// a member it no longer has and keeps its own choice).
struct InitialProxySelectionPolicy {
  static ProxySelections selections(const ProxySelections& persisted, const ProfileConfigurationSummary& summary);
  // Whether a group's member is a route of its own, whose connections can
  // be closed apart from the rest when the group leaves it: a node or group
  // of the profile. The engine's built-in policies ("DIRECT", "REJECT", ...)
  // carry everyone's connections, and no name is no route.
  static bool isRouteCandidate(std::string_view member);
};

}  // namespace kit
