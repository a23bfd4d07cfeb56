#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kit/values/date.h"

namespace kit {

// An automatic change of a group's member: back on the preferred node, or
// switched away from a failing one.
struct ProxySwitchEvent {
  enum class Kind : std::uint8_t { returnedToPreferred, switchedAway };
  Kind kind = Kind::switchedAway;
  std::string group;
  std::string from;
  std::string to;
  Date at{};

  bool operator==(const ProxySwitchEvent&) const = default;
};

// The newest switch events, at most kCapacity, oldest first.
class ProxySwitchLog {
 public:
  static constexpr std::size_t kCapacity = 100;
  // Records the event; a repeat of the newest event (same kind, group and
  // members) only moves its time.
  void record(ProxySwitchEvent event);
  std::vector<ProxySwitchEvent> events() const { return {events_.begin(), events_.end()}; }
  std::vector<ProxySwitchEvent> events(const std::string& group) const;

 private:
  std::deque<ProxySwitchEvent> events_;
};

}  // namespace kit
