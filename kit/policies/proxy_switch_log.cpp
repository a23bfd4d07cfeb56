/*
 * Merges repeats into the back of a queue and drops from the front once it is over capacity.
 */
#include "kit/policies/proxy_switch_log.h"

namespace kit {

void ProxySwitchLog::record(ProxySwitchEvent event) {
  if (!events_.empty()) {
    auto& last = events_.back();
    // Only the newest entry is compared, so A to B, B to A, A to B stays three entries.
    if (last.kind == event.kind && last.group == event.group && last.from == event.from && last.to == event.to) {
      last.at = event.at;
      return;
    }
  }
  events_.push_back(std::move(event));
  while (events_.size() > kCapacity) events_.pop_front();
}

std::vector<ProxySwitchEvent> ProxySwitchLog::events(const std::string& group) const {
  std::vector<ProxySwitchEvent> out;
  for (const auto& e : events_)
    if (e.group == group) out.push_back(e);
  return out;
}

}  // namespace kit
