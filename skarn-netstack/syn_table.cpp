/*
 * Looks up and ages out stored SYN times; get() ignores age, so an expired entry is still returned
 * until prune() erases it.
 */
#include "skarn-netstack/syn_table.h"

namespace skarn::netstack {

std::optional<tcp::Micros> SynTable::get(const Key& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SynTable::prune(tcp::Micros now) {
  for (auto it = map_.begin(); it != map_.end();) {
    if (now - it->second >= kLifetime) {
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace skarn::netstack
