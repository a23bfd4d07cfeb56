/*
 * Picks one proxy group from the profile's summary and flattens it into a map for the palette. The
 * profile decides which group it is; that group's name is then the key to the live selection, the
 * mode and the running latency tests.
 */
#include "desktop/ui/window/command_palette_group.h"

#include <QStringList>

#include <algorithm>
#include <cctype>

namespace app {
namespace {

bool is_select_group(const kit::ProxyGroupConfigurationSummary& group) {
  // Lowercases a copy. The lambda takes unsigned char because tolower() is undefined for negative
  // char values.
  std::string type = group.type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "select";
}

const char* palette_mode_name(kit::ProxySelectionMode mode) {
  switch (mode) {
    case kit::ProxySelectionMode::manual: return "manual";
    case kit::ProxySelectionMode::fastest: return "fastest";
    case kit::ProxySelectionMode::failover: return "failover";
  }
  // Reached only by a value outside the enumerators.
  return "manual";
}

}  // namespace

QVariantMap command_palette_group(const std::optional<kit::ProfileConfigurationSummary>& summary,
                                  const std::map<std::string, kit::ProxySelectionState>& selections,
                                  const std::function<kit::ProxySelectionMode(const std::string&)>& modeOf,
                                  const std::set<std::string>& latencyRequests) {
  // Also guarantees that groups.front() below has an element.
  if (!summary || summary->proxyGroups.empty()) return {};
  const auto& groups = summary->proxyGroups;
  const auto chosen = std::find_if(groups.begin(), groups.end(), is_select_group);
  const auto& group = chosen != groups.end() ? *chosen : groups.front();

  const auto live = selections.find(group.name);
  const bool hasLive = live != selections.end();
  // Only the list falls back to the profile. With a live state of "b" and no members, "selected"
  // is still "b" while the names come from the profile.
  const auto& members = hasLive && !live->second.members.empty() ? live->second.members : group.members;
  QStringList names;
  for (const auto& member : members) names.append(QString::fromStdString(member));

  QVariantMap map;
  map.insert(QStringLiteral("name"), QString::fromStdString(group.name));
  map.insert(QStringLiteral("members"), names);
  map.insert(QStringLiteral("selected"),
             hasLive && live->second.selected ? QString::fromStdString(*live->second.selected) : QString());
  // An empty modeOf counts as manual.
  map.insert(QStringLiteral("mode"),
             QString::fromUtf8(palette_mode_name(modeOf ? modeOf(group.name) : kit::ProxySelectionMode::manual)));
  map.insert(QStringLiteral("isTestingLatency"), latencyRequests.count(group.name) > 0);
  return map;
}

}  // namespace app
