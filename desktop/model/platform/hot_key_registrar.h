#pragma once

#include <functional>
#include <optional>

#include "kit/stores/preference_stores.h"

namespace app {

// Takes the desktop's key combinations for the four shortcut actions (X11
// grabs on the root window, or the desktop's shortcut portal).
class HotKeyRegistrar {
 public:
  using Fired = std::function<void(kit::GlobalShortcutAction)>;
  virtual ~HotKeyRegistrar() = default;
  // Registers every action's key in action order; at the first key the
  // desktop refuses (another program holds it) it removes what it had
  // registered and returns that key. `fired` runs on the main thread.
  virtual std::optional<kit::GlobalShortcutKey> registerAll(const kit::GlobalShortcutPreferences& preferences,
                                                            Fired fired) = 0;
  virtual void unregisterAll() = 0;
};

}  // namespace app
