#include <gtest/gtest.h>

#include <set>

#include "desktop/model/support/global_shortcuts.h"
#include "kit/core/defaults.h"

namespace app {
namespace {

// Refuses the keys in `taken`, like a desktop where another program holds
// them, and records what is registered.
struct ShortcutFakeRegistrar final : HotKeyRegistrar {
  std::set<kit::GlobalShortcutKey> taken;
  std::vector<kit::GlobalShortcutKey> registered;
  Fired fired;
  int unregisters = 0;
  std::optional<kit::GlobalShortcutKey> registerAll(const kit::GlobalShortcutPreferences& p, Fired f) override {
    registered.clear();
    for (const auto action : kit::kAllGlobalShortcutActions) {
      const auto key = p.keys.at(action);
      if (taken.contains(key)) {
        registered.clear();
        return key;
      }
      registered.push_back(key);
    }
    fired = std::move(f);
    return std::nullopt;
  }
  void unregisterAll() override {
    ++unregisters;
    registered.clear();
    fired = nullptr;
  }
};

TEST(GlobalShortcuts, RegistersReportsConflictsAndRunsActions) {
  kit::InMemoryDefaults defaults;
  auto registrarOwned = std::make_unique<ShortcutFakeRegistrar>();
  auto& registrar = *registrarOwned;
  bool canToggle = false, canMode = true;
  int toggles = 0;
  std::vector<kit::RoutingMode> modes;
  GlobalShortcuts shortcuts(defaults, std::move(registrarOwned),
                            {[&] { return canToggle; }, [&] { ++toggles; }, [&] { return canMode; },
                             [&](kit::RoutingMode m) { modes.push_back(m); }});
  // Off by default: nothing registered.
  EXPECT_EQ(shortcuts.state(), GlobalShortcuts::State::disabled);
  EXPECT_TRUE(registrar.registered.empty());

  auto on = shortcuts.preferences();
  on.enabled = true;
  registrar.taken = {kit::GlobalShortcutKey::g};
  shortcuts.saveShortcutPreferences(on);
  EXPECT_EQ(shortcuts.state(), GlobalShortcuts::State::conflict);
  EXPECT_EQ(shortcuts.conflictTitle(), "Ctrl+Alt+G");
  EXPECT_EQ(shortcuts.stateText(), "conflict: Ctrl+Alt+G");
  EXPECT_TRUE(registrar.registered.empty());

  // Another key for global mode: all four registered; the choice is stored.
  on.assign(kit::GlobalShortcutKey::m, kit::GlobalShortcutAction::globalMode);
  shortcuts.saveShortcutPreferences(on);
  EXPECT_EQ(shortcuts.state(), GlobalShortcuts::State::active);
  EXPECT_EQ(registrar.registered, (std::vector<kit::GlobalShortcutKey>{kit::GlobalShortcutKey::c, kit::GlobalShortcutKey::r,
                                                                        kit::GlobalShortcutKey::m, kit::GlobalShortcutKey::d}));
  EXPECT_EQ(kit::AppAutomationPreferenceStore(defaults).load().shortcuts, on);

  // A fired key runs its action; a busy connection says so.
  registrar.fired(kit::GlobalShortcutAction::toggleConnection);
  EXPECT_EQ(toggles, 0);
  EXPECT_EQ(shortcuts.message(), "The connection is busy or not ready.");
  canToggle = true;
  registrar.fired(kit::GlobalShortcutAction::toggleConnection);
  EXPECT_EQ(toggles, 1);
  EXPECT_FALSE(shortcuts.message());  // cleared by the next action
  registrar.fired(kit::GlobalShortcutAction::directMode);
  canMode = false;
  registrar.fired(kit::GlobalShortcutAction::ruleMode);
  EXPECT_EQ(modes, std::vector<kit::RoutingMode>{kit::RoutingMode::direct});
  EXPECT_EQ(shortcuts.message(), "The routing mode is temporarily unavailable.");

  on.enabled = false;
  shortcuts.saveShortcutPreferences(on);
  EXPECT_EQ(shortcuts.state(), GlobalShortcuts::State::disabled);
  EXPECT_TRUE(registrar.registered.empty());
}

}  // namespace
}  // namespace app
