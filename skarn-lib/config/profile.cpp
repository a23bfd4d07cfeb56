/*
 * Reads the `profile` section over a Profile that already holds its defaults, so a missing key
 * keeps the member's initial value and a null section reads like an empty mapping.
 */
#include "skarn-lib/config/profile.h"

#include "skarn-lib/config/yaml/record_reader.h"

namespace skarn::config {

Result<Profile> read_profile(const yaml::Node& node, const yaml::Path& path) {
  Profile profile;
  SKARN_TRY_VOID(yaml::RecordReader("struct Profile")
                     .with_default("store-selected", profile.store_selected)
                     .with_default("store-fake-ip", profile.store_fake_ip)
                     .with_default("store-smart-stats", profile.store_smart_stats)
                     .read(node, path, yaml::NullRecord::Empty));
  return profile;
}

}  // namespace skarn::config
