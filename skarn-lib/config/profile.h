#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

// The `profile` section: what the profile cache keeps across restarts.
struct Profile {
  bool store_selected = true;     // selector groups' chosen members
  bool store_fake_ip = false;     // fake-IP mappings
  bool store_smart_stats = true;  // smart groups' statistics

  bool operator==(const Profile&) const = default;
};

// A mapping ("struct Profile" in type errors); null gives the defaults.
Result<Profile> read_profile(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config
