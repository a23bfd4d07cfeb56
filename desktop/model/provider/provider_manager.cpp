/*
 * Passes each settings operation on to the store with the manager itself as argument. Every
 * coroutine first copies the shared pointer into its own frame, which keeps the store alive while
 * the operation is suspended.
 */
#include "desktop/model/provider/provider_manager.h"

namespace app {

std::string_view manager_class_name(ProviderManagerClass managerClass) {
  return managerClass == ProviderManagerClass::tunnelProvider ? "tunnelProvider" : "transparentProxy";
}

Task<kit::Result<void>> ProviderManager::saveToPreferences() {
  auto preferences = preferences_;
  co_return co_await preferences->save(*this);
}

Task<kit::Result<void>> ProviderManager::loadFromPreferences() {
  auto preferences = preferences_;
  co_return co_await preferences->load(*this);
}

Task<kit::Result<void>> ProviderManager::removeFromPreferences() {
  auto preferences = preferences_;
  co_return co_await preferences->remove(*this);
}

}  // namespace app
