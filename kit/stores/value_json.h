#pragma once

#include <nlohmann/json.hpp>

#include "kit/values/active_profile.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/cloud_sync_user_rules.h"
#include "kit/values/custom_rule.h"
#include "kit/values/routing_resource.h"

namespace kit {

// The stores' JSON forms of the shared values. The readers throw
// nlohmann::json exceptions on foreign shapes; stores wrap them in
// json_decode.
nlohmann::json to_json(const ActiveProfile& profile);
ActiveProfile active_profile_from_json(const nlohmann::json& json);
// The library as the store and the portable archive hold it: the profiles,
// the active id and the removal records (absent in older files).
nlohmann::json to_json(const ProfileCatalog& catalog);
ProfileCatalog profile_catalog_from_json(const nlohmann::json& json);
nlohmann::json to_json(const ProfileOverride& overrides);
ProfileOverride profile_override_from_json(const nlohmann::json& json);
nlohmann::json to_json(const BypassPolicy& policy);
BypassPolicy bypass_policy_from_json(const nlohmann::json& json);
nlohmann::json to_json(const CustomRule& rule);
CustomRule custom_rule_from_json(const nlohmann::json& json);
// Throws nlohmann's errors for a damaged record, including a rule or a
// bypass destination that does not parse.
nlohmann::json to_json(const CloudSyncUserRulesSnapshot& snapshot);
CloudSyncUserRulesSnapshot cloud_sync_user_rules_from_json(const nlohmann::json& json);
nlohmann::json to_json(const RoutingResourceRecord& record);
RoutingResourceRecord routing_resource_record_from_json(const nlohmann::json& json);

}  // namespace kit
