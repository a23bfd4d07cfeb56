#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/latency.h"

namespace kit {

// What the check after a connect (and after a reload or a switch) verifies:
// which groups carry the routes, what a group's selected member means for
// them, and how automatic route selection orders and judges its candidates.
// Pure functions of the profile summary and the engine's answers.
struct ProxyConnectionReadinessPolicy {
  // The address the engine's active latency tests fetch; it answers 204.
  static constexpr std::string_view requiredExternalProbeURLString = "http://www.gstatic.com/generate_204";
  // The engine's own group that the global routing mode follows; it names
  // every group, so it never counts as naming one.
  static constexpr std::string_view globalGroupName = "GLOBAL";
  // The latency a candidate gets when the test gave it no figure.
  static constexpr std::uint32_t noLatency = 4294967295u;

  // The entry groups, in profile order: those no other group names as a
  // member (the groups the rules send traffic to). When every group is
  // named by another, which only a cycle does, every group. "GLOBAL" is
  // never one of them.
  static std::vector<ProxyGroupConfigurationSummary> groupsToVerify(const ProfileConfigurationSummary& summary);

  // The group types that pick their own member (url-test, fallback,
  // load-balance), in any letter case.
  static bool isAutomaticGroupType(std::string_view type);

  // What a group's selected member means for readiness: a member that is a
  // group picking its own member makes the route automatic with that child;
  // anything else (a node, or a "select" group, whose own selection is its
  // own request) is manual.
  struct RouteIntent {
    enum class Behavior : std::uint8_t { manual, automatic };
    Behavior behavior = Behavior::manual;
    std::optional<ProxyGroupConfigurationSummary> automaticChild;
  };
  static RouteIntent routeIntent(const std::string& selectedMember, const ProfileConfigurationSummary& summary);

  // One tried candidate of automatic route selection.
  struct ProbeMeasurement {
    std::string member;
    std::uint32_t latencyMilliseconds = noLatency;
    std::optional<int> statusCode;  // none: the candidate failed
    bool operator==(const ProbeMeasurement&) const = default;
  };
  // The members worth trying, fastest first; the member in use wins a tie.
  // Members come from the engine's list (else the configured one), each once.
  static std::vector<std::string> orderedRouteCandidates(const std::optional<std::string>& selectedMember,
                                                         const std::vector<std::string>& summaryMembers,
                                                         const std::vector<std::string>& snapshotMembers,
                                                         const ProxyLatencyState& latency);
  // The fastest measurement whose check answered 204; the earliest tried
  // wins a tie. None when no candidate passed.
  static std::optional<ProbeMeasurement> fastestSuccessfulProbe(const std::vector<ProbeMeasurement>& measurements);
};

}  // namespace kit
