/*
 * Gives C++ callers and every QML engine the same process-wide notifier, and fans each post out to
 * a general signal plus, for three known names, a dedicated one.
 */
#include "desktop/ui/window/window_navigation.h"

#include <QJSEngine>

namespace app::ui {

WindowNavigation* WindowNavigation::instance() {
  static WindowNavigation* navigation = new WindowNavigation;
  return navigation;
}

WindowNavigation* WindowNavigation::create(QQmlEngine*, QJSEngine*) {
  WindowNavigation* navigation = instance();
  // Shared by every engine of the process: no engine may delete it.
  QJSEngine::setObjectOwnership(navigation, QJSEngine::CppOwnership);
  return navigation;
}

void WindowNavigation::post(const QString& name, const QVariant& object) {
  // Emitted for unknown names too, and before the split signal; a receiver connected to both hears
  // one request twice.
  emit posted(name, object);
  if (name == QLatin1String(kNavigateToSection)) {
    emit sectionRequested(object);
  } else if (name == QLatin1String(kNavigateToSettings)) {
    emit settingsRequested(object);
  } else if (name == QLatin1String(kToggleCommandPalette)) {
    emit commandPaletteToggled();
  }
}

}  // namespace app::ui
