#pragma once

#include <memory>

#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/profiles/profile_cloud_sync.h"
#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_library_model.h"
#include "desktop/model/profiles/routing_resources.h"
#include "kit/core/profile_key_store.h"

namespace app {

// The profile library of the application with its custom rules, routing
// resources and folder sync over the stores of the application group, and
// the object the profiles and rules pages read. Files are chosen in
// non-modal dialogs.
struct ProfileServices {
  // The id under which the sync key rests in the secret store.
  static constexpr std::string_view kSyncKeyID = "cloud-sync";

  // `tooling` is the profile tooling the tunnel manager runs too, so a
  // reload compiles the profile as a connect does.
  ProfileServices(TunnelManager& tunnel, const kit::AppGroupRoot& group, std::shared_ptr<ProfileTextCompiler> tooling,
                  AppLinkActions links);

  // Loads the stored library, rules and resource statuses and starts the
  // subscription and resource schedules.
  void start(bool loadLibrary);

  std::shared_ptr<kit::DataProtectionProfileKeyStore> keys;
  std::unique_ptr<ProfileLibrary> library;
  std::unique_ptr<CustomRules> customRules;
  std::unique_ptr<RoutingResources> routingResources;
  std::unique_ptr<ProfileCloudSync> cloudSync;
  std::unique_ptr<ProfileLibraryModel> pages;
};

}  // namespace app
