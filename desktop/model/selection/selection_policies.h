#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"

// The rules behind proxy selection that the model asks but does not own:
// which groups carry the route a connection must verify, what a selected
// member means for that verification, whether a hot switch may stand, and
// how automatic route selection orders and judges its candidates. Pure
// functions of the profile summary and the engine's answers.
namespace app::selection_policy {

// The connectivity check the engine measures active latency against.
inline constexpr std::string_view kProbeURL = "http://www.gstatic.com/generate_204";
// The engine's own group that the global routing mode follows.
inline constexpr std::string_view kGlobalGroup = "GLOBAL";
// The latency a candidate gets when the test gave it no figure.
inline constexpr std::uint32_t kNoLatency = 4294967295u;

// Compares group types as the profile writes them, in any letter case.
bool is_group_type(const kit::ProxyGroupConfigurationSummary& group, std::string_view type);
// Whether the group picks its member itself (url-test, fallback,
// load-balance).
bool is_automatic_group(const kit::ProxyGroupConfigurationSummary& group);
const kit::ProxyGroupConfigurationSummary* find_group(const kit::ProfileConfigurationSummary& summary,
                                                      std::string_view name);

// The groups whose route readiness verifies, in summary order: the groups
// no other group names (the entry points of the rules), "GLOBAL" left out.
std::vector<kit::ProxyGroupConfigurationSummary> groups_to_verify(const kit::ProfileConfigurationSummary& summary);

// What a group's selected member means for readiness: a member that is an
// automatic group makes the route automatic with that child; anything else
// (a node, or a "select" group, whose own selection is its own request) is
// manual.
struct RouteIntent {
  enum class Behaviour : std::uint8_t { manual, automatic };
  Behaviour behaviour = Behaviour::manual;
  std::optional<kit::ProxyGroupConfigurationSummary> automaticChild;
};
RouteIntent route_intent(const std::string& selectedMember, const kit::ProfileConfigurationSummary& summary);

// Whether a switch to `requested` may stand after the engine measured the
// group: the requested member must have answered. An answer that does not
// name the member (an engine that reports the group's route as a whole)
// stands when any member answered.
bool hot_switch_accepts(const std::string& requested, const kit::ProfileConfigurationSummary& summary,
                        const kit::ProxyLatencyState& latency);

// One tried candidate of automatic route selection.
struct ProbeMeasurement {
  std::string member;
  std::uint32_t latencyMilliseconds = kNoLatency;
  std::optional<int> statusCode;  // none: the candidate failed
  bool operator==(const ProbeMeasurement&) const = default;
};

// The members worth trying, fastest first; the member in use wins a tie.
// Members come from the engine's list (else the configured one).
std::vector<std::string> ordered_route_candidates(const std::optional<std::string>& selectedMember,
                                                  const std::vector<std::string>& summaryMembers,
                                                  const std::vector<std::string>& snapshotMembers,
                                                  const kit::ProxyLatencyState& latency);
// Moves the preferred member to the front when it is one of them.
std::vector<std::string> ordered_candidates(std::vector<std::string> candidates,
                                            const std::optional<std::string>& preferred);
// The fastest measurement whose check answered 204; the earliest tried
// wins a tie. None when no candidate passed.
std::optional<ProbeMeasurement> fastest_successful_probe(const std::vector<ProbeMeasurement>& measurements);

// The member the previous/next node command switches to, wrapping round;
// with no member in use, the first (next) or the last (previous).
enum class CycleDirection : std::uint8_t { previous, next };
std::optional<std::string> adjacent_member(const std::vector<std::string>& members,
                                           const std::optional<std::string>& selectedMember,
                                           CycleDirection direction);

}  // namespace app::selection_policy
