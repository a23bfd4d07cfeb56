/*
 * Holds one theme choice and pushes each change to a signal, the defaults store and the applier
 * callback. Construction loads the stored text and applies it; later changes, including index
 * writes from the property, go through setPreference(). The switch is the single table of texts,
 * and reading searches it in reverse.
 */
#include "desktop/ui/shell/appearance_controller.h"

namespace app {

std::string_view appearance_raw_value(AppAppearancePreference preference) {
  switch (preference) {
    case AppAppearancePreference::light:
      return "light";
    case AppAppearancePreference::dark:
      return "dark";
    case AppAppearancePreference::system:
      break;
  }
  return "system";
}

std::optional<AppAppearancePreference> appearance_from_raw_value(std::string_view text) {
  for (auto p : {AppAppearancePreference::system, AppAppearancePreference::light, AppAppearancePreference::dark})
    if (appearance_raw_value(p) == text) return p;
  return std::nullopt;
}

AppAppearanceController::AppAppearanceController(kit::Defaults& defaults, Applier applier, QObject* parent)
    : QObject(parent), defaults_(defaults), applier_(std::move(applier)) {
  auto stored = defaults_.text(kAppearanceKey);
  // A failed read or an absent value keeps the member's initial system.
  if (stored.ok() && *stored) preference_ = appearance_from_raw_value(**stored).value_or(AppAppearancePreference::system);
  apply();
}

void AppAppearanceController::setPreference(AppAppearancePreference preference) {
  if (preference == preference_) return;
  // Assigned before the signal, so a slot that reads preference() sees the new value.
  preference_ = preference;
  emit preferenceChanged();
  (void)defaults_.set(kAppearanceKey, std::string(appearance_raw_value(preference)));
  apply();
}

void AppAppearanceController::setPreferenceIndex(int index) {
  // These bounds match the enum's 0 to 2, so the cast cannot yield a value that apply() has no
  // case for.
  if (index < 0 || index > 2) return;
  setPreference(static_cast<AppAppearancePreference>(index));
}

void AppAppearanceController::apply() {
  if (!applier_) return;
  switch (preference_) {
    case AppAppearancePreference::system:
      applier_(std::nullopt);
      break;
    case AppAppearancePreference::light:
      applier_(ui::Appearance::light);
      break;
    case AppAppearancePreference::dark:
      applier_(ui::Appearance::dark);
      break;
  }
}

}  // namespace app
