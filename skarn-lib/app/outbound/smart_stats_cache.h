#pragma once

#include <optional>

#include "skarn-lib/app/profile/cache_file.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/proxy/group/smart_state.h"

// Smart groups' learning in the profile cache: one entry per group under
// "smart_stats", holding "penalty" (member -> value, last_update_secs) and
// "site_stats" (member -> site -> delay_history, success_history,
// last_attempt_secs).
namespace skarn::app::outbound {

config::yaml::Node encode_smart_stats(const proxy::group::SmartStateData& data);
// None (with a warning) for a tree of another shape; both keys must be there.
std::optional<proxy::group::SmartStateData> decode_smart_stats(const config::yaml::Node& node);

class CacheSmartStats final : public proxy::group::SmartStatsStore {
 public:
  explicit CacheSmartStats(profile::CacheFilePtr cache) : cache_(std::move(cache)) {}
  std::optional<proxy::group::SmartStateData> load(const std::string& group) override;
  void save(const std::string& group, proxy::group::SmartStateData data) override;

 private:
  profile::CacheFilePtr cache_;
};

}  // namespace skarn::app::outbound
