#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"

// The rules behind proxy selection that the model asks but does not own:
// whether a hot switch may stand, how candidates are ordered for a
// preferred member and which member the node cycle reaches. What readiness
// verifies and how automatic route selection judges its candidates is the
// framework's `kit::ProxyConnectionReadinessPolicy`. Pure functions of the
// profile summary and the engine's answers.
namespace app::selection_policy {

// Compares group types as the profile writes them, in any letter case.
bool is_group_type(const kit::ProxyGroupConfigurationSummary& group, std::string_view type);
// Whether the group picks its member itself (url-test, fallback,
// load-balance).
bool is_automatic_group(const kit::ProxyGroupConfigurationSummary& group);
// DIRECT, REJECT and REJECT-DROP in any letter case: members that are
// never measured and show no latency.
bool is_builtin_outlet(std::string_view member);
const kit::ProxyGroupConfigurationSummary* find_group(const kit::ProfileConfigurationSummary& summary,
                                                      std::string_view name);

// Whether a switch to `requested` may stand after the engine measured the
// group: the requested member must have answered. An answer that does not
// name the member (an engine that reports the group's route as a whole)
// stands when any member answered.
bool hot_switch_accepts(const std::string& requested, const kit::ProfileConfigurationSummary& summary,
                        const kit::ProxyLatencyState& latency);

// Moves the preferred member to the front when it is one of them.
std::vector<std::string> ordered_candidates(std::vector<std::string> candidates,
                                            const std::optional<std::string>& preferred);
// The member the previous/next node command switches to, wrapping round;
// with no member in use, the first (next) or the last (previous).
enum class CycleDirection : std::uint8_t { previous, next };
std::optional<std::string> adjacent_member(const std::vector<std::string>& members,
                                           const std::optional<std::string>& selectedMember,
                                           CycleDirection direction);

}  // namespace app::selection_policy
