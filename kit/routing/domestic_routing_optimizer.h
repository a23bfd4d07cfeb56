#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/core/defaults.h"
#include "kit/core/error.h"
#include "kit/values/custom_rule.h"

namespace kit {

// The profile text the engine runs: the user's enabled custom rules first,
// then the remote rule lines, then the profile's own rules; with domestic
// routing on, domestic destinations ("GEOSITE,cn" and "GEOIP,CN") go
// direct just before the profile's final MATCH rule, so every rule the
// profile names itself still wins. Lines the engine would not read are
// left out. Only the rule list changes; everything else of the text stays
// as written (comments, anchors, unknown keys).
struct DomesticRoutingOptimizer {
  static constexpr const char* kDomesticSiteRule = "GEOSITE,cn,DIRECT";
  static constexpr const char* kDomesticAddressRule = "GEOIP,CN,DIRECT";

  // The user's switch, kept in the defaults every process of the app reads:
  // off when never set or unreadable.
  static constexpr std::string_view kEnabledKey = "domesticRouting.isEnabled";
  static bool isEnabled(const Defaults& defaults);
  static Result<void> setEnabled(Defaults& defaults, bool enabled);

  // "invalidProfile" when the text is not a YAML mapping.
  static Result<std::string> optimizedProfile(std::string_view yaml, const std::vector<CustomRule>& customRules,
                                              const std::vector<std::string>& remoteRules, bool domesticRouting);
};

}  // namespace kit
