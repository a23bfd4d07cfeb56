/*
 * Switches the main window between an ordinary window and a Qt::Tool one as the activation policy
 * changes. The policy is stored before it is applied, so one set while there is no main window
 * still counts once applyTo gets one.
 */
#include "desktop/ui/shell/window_presence.h"

#include "desktop/ui/shell/app_window_manager.h"

namespace app {

bool WindowPresence::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  applyTo(windows_.mainWindow());
  return true;
}

void WindowPresence::applyTo(QWindow* window) const {
  if (!window) return;
  const bool accessory = policy_ == ActivationPolicy::accessory;
  const auto flags = window->flags();
  const bool isTool = (flags & Qt::WindowType_Mask) == Qt::Tool;
  if (accessory == isTool) return;
  const bool visible = window->isVisible();
  // Only the type bits are swapped; other hints in the flags carry over.
  window->setFlags(accessory ? (flags & ~Qt::WindowType_Mask) | Qt::Tool : (flags & ~Qt::WindowType_Mask) | Qt::Window);
  // A flag change unmaps the window on X11; show it again where it was.
  if (visible) window->show();
}

void WindowPresence::activate() {
  if (auto* window = windows_.mainWindow(); window && window->isVisible()) {
    window->raise();
    window->requestActivate();
  }
}

}  // namespace app
