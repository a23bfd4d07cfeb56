#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include "desktop/ui/tokens/colour_tokens.h"
#include "kit/core/defaults.h"

namespace app {

enum class AppAppearancePreference { system = 0, light = 1, dark = 2 };
// "system", "light", "dark"; exactly those texts read back (case-sensitive).
std::string_view appearance_raw_value(AppAppearancePreference preference);
std::optional<AppAppearancePreference> appearance_from_raw_value(std::string_view text);

// The application's theme: follow the desktop, light or dark, stored under
// "CorvaneAppearance" and forced onto every window at once.
class AppAppearanceController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int preference READ preferenceIndex WRITE setPreferenceIndex NOTIFY preferenceChanged)

 public:
  static constexpr std::string_view kAppearanceKey = "CorvaneAppearance";
  // Sets the application's appearance: none follows the desktop.
  using Applier = std::function<void(std::optional<ui::Appearance>)>;

  // Reads the stored theme (anything but "light" or "dark" is system),
  // writes nothing back, and applies it.
  AppAppearanceController(kit::Defaults& defaults, Applier applier, QObject* parent = nullptr);

  AppAppearancePreference preference() const { return preference_; }
  // Same value: nothing. Otherwise publishes, stores, applies.
  void setPreference(AppAppearancePreference preference);
  int preferenceIndex() const { return static_cast<int>(preference_); }
  void setPreferenceIndex(int index);
  void apply();

 signals:
  void preferenceChanged();

 private:
  kit::Defaults& defaults_;
  Applier applier_;
  AppAppearancePreference preference_ = AppAppearancePreference::system;
};

}  // namespace app
