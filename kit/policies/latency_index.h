#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/values/latency.h"

namespace kit {

// A member's figure in one group: a TCP connect time to its server
// (reachable), a time through the running engine (verified), or none:
// nothing answered in time (unreachable) or the server turned the
// connection down (refused).
struct ProxyLatencyMeasurement {
  enum class Kind : std::uint8_t { reachable, verified, unreachable, refused };
  Kind kind = Kind::unreachable;
  std::uint32_t milliseconds = 0;

  static ProxyLatencyMeasurement reachable(std::uint32_t ms) { return {Kind::reachable, ms}; }
  static ProxyLatencyMeasurement verified(std::uint32_t ms) { return {Kind::verified, ms}; }
  static ProxyLatencyMeasurement unreachable() { return {Kind::unreachable, 0}; }
  static ProxyLatencyMeasurement refused() { return {Kind::refused, 0}; }
  bool responded() const { return kind == Kind::reachable || kind == Kind::verified; }
  std::optional<std::uint32_t> delay() const {
    return responded() ? std::optional<std::uint32_t>(milliseconds) : std::nullopt;
  }
  bool operator==(const ProxyLatencyMeasurement&) const = default;
};

// What a view shows for one member.
struct ProxyLatencyReading {
  enum class Kind : std::uint8_t { responded, untested, testing, timedOut, refused };
  Kind kind = Kind::untested;
  std::uint32_t milliseconds = 0;  // for responded

  // A test in progress shows as testing; otherwise the member's entry in the
  // group's results decides: a delay is a response, a refused entry a
  // refusal, any other entry without a delay a time-out, no entry untested.
  static ProxyLatencyReading resolve(const std::string& member, const std::optional<ProxyLatencyState>& results,
                                     bool isTesting);
  bool operator==(const ProxyLatencyReading&) const = default;
};

// The latency figures of one run over the active profile's groups.
class ProxyLatencyIndex {
 public:
  using GroupList = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // Starts a run over these (group, members) lists. Figures already taken
  // stay: a run clears only what it measures again (`clear`), so a node
  // test or an engine answer for one node leaves every other row's figure.
  void beginRun(GroupList groups);
  // Members to measure directly: every member that is not itself a group,
  // once, in order of first appearance.
  std::vector<std::string> probeTargets() const;
  void clear(const std::string& group);
  void clear(const std::string& member, const std::string& group);
  std::vector<std::string> groups(const std::string& containing) const;
  // Stores the figure in every group holding the member; returns them.
  std::vector<std::string> merge(const std::string& member, ProxyLatencyMeasurement measurement);
  void recordDirect(const std::string& member, ProxyLatencyMeasurement measurement, const std::string& group);
  // Gives each group that is a member of another group the best figure of
  // its own members there (verified when that figure is); returns the
  // groups whose figures changed.
  std::vector<std::string> aggregateChildGroups();
  // The group's results in member order; members without a figure left out.
  ProxyLatencyState state(const std::string& group) const;
  std::optional<ProxyLatencyMeasurement> measurement(const std::string& member, const std::string& group) const;
  bool isVerified(const std::string& member, const std::string& group) const;

  bool operator==(const ProxyLatencyIndex&) const = default;

 private:
  const std::vector<std::string>* members_of(const std::string& group) const;

  GroupList groups_;
  std::map<std::string, std::map<std::string, ProxyLatencyMeasurement>> figures_;
};

}  // namespace kit
