#pragma once

#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/proxy_selection.h"

namespace app {

// The one proxy group whose nodes the command palette offers: the first
// group of the profile whose type is "select" (any case), else the first
// group; none without a profile or without groups (an empty map).
//
// The map holds `name`, `members` (the live selection's members when the
// engine reported any, else the profile's), `selected` (the live selected
// member, "" when none is known), `mode` ("manual", "fastest",
// "failover") and `isTestingLatency`.
QVariantMap command_palette_group(const std::optional<kit::ProfileConfigurationSummary>& summary,
                                  const std::map<std::string, kit::ProxySelectionState>& selections,
                                  const std::function<kit::ProxySelectionMode(const std::string&)>& modeOf,
                                  const std::set<std::string>& latencyRequests);

}  // namespace app
