#pragma once

#include "desktop/model/profiles/profile_folder_sync.h"
#include "kit/core/app_group.h"

namespace app {

// The custom-rule and bypass-policy stores of the application group as
// the folder sync reads and replaces them. The rules are dated by the
// later of the two files' last changes (the epoch while neither exists);
// a replacement is checked and stored like any edit.
ProfileFolderSync::UserRuleStores user_rule_stores(kit::AppGroupRoot group);

}  // namespace app
