/*
 * Keeps latency figures per group and member and derives the figures of nested groups from them. A
 * run sets the group lists with beginRun, takes probeTargets, stores results with merge or
 * recordDirect, and then calls aggregateChildGroups, which reads those stored figures. groups_
 * says who belongs where now, while figures_ outlives a change of lists; state joins the two, so
 * leftovers of former members do not show.
 */
#include "kit/policies/latency_index.h"

#include <algorithm>
#include <set>

namespace kit {

ProxyLatencyReading ProxyLatencyReading::resolve(const std::string& member,
                                                 const std::optional<ProxyLatencyState>& results, bool isTesting) {
  // Comes first so that a running test hides an older figure.
  if (isTesting) return {Kind::testing, 0};
  if (results) {
    for (const auto& r : results->results) {
      if (r.member != member) continue;
      if (r.delayMilliseconds) return {Kind::responded, *r.delayMilliseconds};
      return {r.refused ? Kind::refused : Kind::timedOut, 0};
    }
  }
  return {Kind::untested, 0};
}

// Null means the name is not a group, which is how callers tell nodes from groups. The pointer
// leads into groups_ and is valid only until the next beginRun.
const std::vector<std::string>* ProxyLatencyIndex::members_of(const std::string& group) const {
  for (const auto& [name, members] : groups_)
    if (name == group) return &members;
  return nullptr;
}

void ProxyLatencyIndex::beginRun(GroupList groups) { groups_ = std::move(groups); }

std::vector<std::string> ProxyLatencyIndex::probeTargets() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [group, members] : groups_) {
    for (const auto& m : members) {
      // Groups are skipped because their figures come from aggregateChildGroups. insert reports
      // false for a name already seen, so a node in several groups is probed once.
      if (members_of(m) || !seen.insert(m).second) continue;
      out.push_back(m);
    }
  }
  return out;
}

void ProxyLatencyIndex::clear(const std::string& group) { figures_.erase(group); }

void ProxyLatencyIndex::clear(const std::string& member, const std::string& group) {
  // Looked up with find, so clearing in an unknown group does not create an entry for it.
  if (auto it = figures_.find(group); it != figures_.end()) it->second.erase(member);
}

std::vector<std::string> ProxyLatencyIndex::groups(const std::string& containing) const {
  std::vector<std::string> out;
  for (const auto& [group, members] : groups_)
    if (std::find(members.begin(), members.end(), containing) != members.end()) out.push_back(group);
  return out;
}

// A member that no group holds stores nothing and returns an empty list.
std::vector<std::string> ProxyLatencyIndex::merge(const std::string& member, ProxyLatencyMeasurement measurement) {
  auto holders = groups(member);
  for (const auto& g : holders) figures_[g][member] = measurement;
  return holders;
}

// Membership is not checked here; state shows the figure only while the group lists the member.
void ProxyLatencyIndex::recordDirect(const std::string& member, ProxyLatencyMeasurement measurement,
                                     const std::string& group) {
  figures_[group][member] = measurement;
}

std::vector<std::string> ProxyLatencyIndex::aggregateChildGroups() {
  std::vector<std::string> changed;
  // Nested groups settle after at most as many passes as there are groups;
  // the bound also ends cycles between groups.
  for (std::size_t pass = 0; pass <= groups_.size(); ++pass) {
    bool any = false;
    for (const auto& [parent, members] : groups_) {
      for (const auto& child : members) {
        const auto* child_members = members_of(child);
        // A group that lists itself is skipped, since its figure would feed on itself.
        if (!child_members || child == parent) continue;
        std::optional<ProxyLatencyMeasurement> best;
        bool any_figure = false;
        for (const auto& m : *child_members) {
          // Reads the figure the member has within the child group, not in the parent.
          auto f = measurement(m, child);
          if (!f) continue;
          any_figure = true;
          if (!f->delay()) continue;
          // The lowest time wins; at equal times a verified figure replaces a reachable one.
          // Reachable 80 against verified 40 gives verified 40.
          if (!best || f->milliseconds < best->milliseconds ||
              (f->milliseconds == best->milliseconds && f->kind == ProxyLatencyMeasurement::Kind::verified))
            best = f;
        }
        // A child without any figures is untested, so what the parent holds for it is left alone.
        if (!any_figure) continue;
        // If figures exist but none has a delay, the child counts as unreachable, even when all
        // were refusals.
        auto value = best.value_or(ProxyLatencyMeasurement::unreachable());
        auto current = measurement(child, parent);
        // Unchanged values are not reported, so a repeated call returns an empty list once things
        // have settled.
        if (current == value) continue;
        figures_[parent][child] = value;
        any = true;
        if (std::find(changed.begin(), changed.end(), parent) == changed.end()) changed.push_back(parent);
      }
    }
    if (!any) break;
  }
  return changed;
}

// Walks the current member list rather than the map, which gives the order and hides former
// members. An unknown group gives an empty state.
ProxyLatencyState ProxyLatencyIndex::state(const std::string& group) const {
  ProxyLatencyState out;
  const auto* members = members_of(group);
  auto it = figures_.find(group);
  if (!members || it == figures_.end()) return out;
  for (const auto& m : *members) {
    if (auto f = it->second.find(m); f != it->second.end()) {
      out.results.push_back({m, f->second.delay(), f->second.kind == ProxyLatencyMeasurement::Kind::refused});
    }
  }
  return out;
}

// Uses find because operator[] would insert empty entries, and empty means untested here.
std::optional<ProxyLatencyMeasurement> ProxyLatencyIndex::measurement(const std::string& member,
                                                                     const std::string& group) const {
  auto it = figures_.find(group);
  if (it == figures_.end()) return std::nullopt;
  auto f = it->second.find(member);
  if (f == it->second.end()) return std::nullopt;
  return f->second;
}

bool ProxyLatencyIndex::isVerified(const std::string& member, const std::string& group) const {
  auto f = measurement(member, group);
  return f && f->kind == ProxyLatencyMeasurement::Kind::verified;
}

}  // namespace kit
