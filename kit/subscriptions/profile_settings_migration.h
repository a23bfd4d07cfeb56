#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/error.h"
#include "kit/stores/runtime_policy_stores.h"
#include "kit/values/active_profile.h"

namespace kit {

// The key a profile's stored settings go under: its text's digest, so a
// changed text (a subscription update) starts a new entry.
std::string profile_settings_key(std::string_view yaml);

struct ProfileSettingsMigrationReport {
  std::int64_t carried = 0;  // selections kept for the new text
  std::int64_t dropped = 0;  // their group or member is gone
  bool operator==(const ProfileSettingsMigrationReport&) const = default;
};

// Carries the group selections saved for a profile's old text over to its
// new text (both kinds): a selection stays when the new profile, with its
// overrides laid over, still has the group and the member in it (a group
// that also takes members from providers keeps any member, since they are
// only known at run time). The old entry is removed.
struct ProfileSettingsMigration {
  static Result<ProfileSettingsMigrationReport> migrate(ProxySelectionStore& store, std::string_view fromYAML,
                                                        std::string_view toYAML,
                                                        const std::optional<ProfileOverride>& overrides);
};

}  // namespace kit
