/*
 * Tests the shortcuts through a fake registrar that stands in for the desktop, so conflicts and
 * key presses can be staged at will. The first test drives the shortcuts object directly: saving
 * preferences leads to registration, and calling the stored callback plays the part of a pressed
 * key. The second goes through the automation controller on top of it and checks what the settings
 * page would show. Preferences live in memory, and the fake is owned by the shortcuts object while
 * the tests keep a reference to it.
 */
#include <gtest/gtest.h>

#include <set>

#include "desktop/model/support/automation_controller.h"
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
    // Keys are tried in the order of the action list, and the first taken one ends the attempt.
    // The keys gathered so far are dropped, so registration is all or nothing: with g taken, c and
    // r are added, then cleared, and g is returned.
    for (const auto action : kit::kAllGlobalShortcutActions) {
      const auto key = p.keys.at(action);
      if (taken.contains(key)) {
        registered.clear();
        return key;
      }
      registered.push_back(key);
    }
    // Stored only on success, so a refused attempt leaves no callback to fire.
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
  // The reference is taken before the pointer is moved. The move hands over ownership but leaves
  // the object where it is, so the reference holds as long as the shortcuts object lives.
  auto& registrar = *registrarOwned;
  // The actions capture these by reference, so the test can change the answers between key
  // presses.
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
  // g is the default key for global mode, so switching the shortcuts on with the defaults runs
  // into this conflict.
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
  // The order follows the actions: connection, rule, global and direct, with m in the place of g.
  EXPECT_EQ(registrar.registered, (std::vector<kit::GlobalShortcutKey>{kit::GlobalShortcutKey::c, kit::GlobalShortcutKey::r,
                                                                        kit::GlobalShortcutKey::m, kit::GlobalShortcutKey::d}));
  // Read through a new store over the same defaults, which proves that the choice was written and
  // not just kept in memory.
  EXPECT_EQ(kit::AppAutomationPreferenceStore(defaults).load().shortcuts, on);

  // A fired key runs its action; a busy connection says so.
  registrar.fired(kit::GlobalShortcutAction::toggleConnection);
  // The check returned false, so the toggle was not called and the press left a message instead.
  EXPECT_EQ(toggles, 0);
  EXPECT_EQ(shortcuts.message(), "The connection is busy or not ready.");
  canToggle = true;
  registrar.fired(kit::GlobalShortcutAction::toggleConnection);
  EXPECT_EQ(toggles, 1);
  EXPECT_FALSE(shortcuts.message());  // cleared by the next action
  registrar.fired(kit::GlobalShortcutAction::directMode);
  canMode = false;
  registrar.fired(kit::GlobalShortcutAction::ruleMode);
  // Direct mode was fired while changes were allowed, rule mode after they were turned off, so a
  // single entry is recorded.
  EXPECT_EQ(modes, std::vector<kit::RoutingMode>{kit::RoutingMode::direct});
  EXPECT_EQ(shortcuts.message(), "The routing mode is temporarily unavailable.");

  on.enabled = false;
  shortcuts.saveShortcutPreferences(on);
  EXPECT_EQ(shortcuts.state(), GlobalShortcuts::State::disabled);
  // Saving with the switch off releases the keys, since the old registration is dropped before the
  // enabled flag is looked at.
  EXPECT_TRUE(registrar.registered.empty());
}

// The settings' key chooser over the shortcuts: a key the desktop refuses
// shows as the conflict with its title; the chooser closes on a choice.
TEST(AutomationController, TheKeyChooserAssignsKeysAndReportsTheDesktopsConflict) {
  kit::InMemoryDefaults defaults;
  auto registrarOwned = std::make_unique<ShortcutFakeRegistrar>();
  auto& registrar = *registrarOwned;
  registrar.taken = {kit::GlobalShortcutKey::p};
  // The actions are left empty because this test fires no key.
  GlobalShortcuts shortcuts(defaults, std::move(registrarOwned), {});
  AutomationController automation(&shortcuts, nullptr);
  int changes = 0;
  QObject::connect(&automation, &AutomationController::changed, [&] { ++changes; });

  const QVariantList choices = automation.shortcutChoices();
  // The chooser offers 12 keys for four actions, from c to v, each with a key name and a display
  // title.
  ASSERT_EQ(choices.size(), 12);
  EXPECT_EQ(choices.front().toMap().value(QStringLiteral("key")).toString(), QStringLiteral("c"));
  EXPECT_EQ(choices.back().toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Ctrl+Alt+V"));
  EXPECT_EQ(automation.shortcutState(), QStringLiteral("disabled"));
  EXPECT_FALSE(automation.notificationsEnabled());  // no notifier

  // p is taken but belongs to no default, so switching on succeeds and the conflict can be
  // provoked later.
  automation.setShortcutsEnabled(true);
  EXPECT_EQ(automation.shortcutState(), QStringLiteral("active"));
  EXPECT_EQ(automation.shortcutKeys().value(QStringLiteral("toggleConnection")).toString(), QStringLiteral("Ctrl+Alt+C"));

  // A key another action holds swaps: no two actions share one.
  automation.assignShortcut(QStringLiteral("toggleConnection"), QStringLiteral("r"));
  // The connection held c and rule mode held r; after the assignment they have traded places, so
  // the registrar sees four different keys.
  EXPECT_EQ(automation.shortcutState(), QStringLiteral("active"));
  EXPECT_EQ(automation.shortcutKeys().value(QStringLiteral("toggleConnection")).toString(), QStringLiteral("Ctrl+Alt+R"));
  EXPECT_EQ(automation.shortcutKeys().value(QStringLiteral("ruleMode")).toString(), QStringLiteral("Ctrl+Alt+C"));
  EXPECT_GT(changes, 0);

  automation.chooseShortcut(QStringLiteral("toggleConnection"));
  EXPECT_EQ(automation.choosingAction(), QStringLiteral("toggleConnection"));
  automation.assignShortcut(QStringLiteral("toggleConnection"), QStringLiteral("p"));
  // The chooser closes as soon as a key is assigned, even though the desktop then refuses it; the
  // refusal shows in the state.
  EXPECT_EQ(automation.choosingAction(), QString());
  EXPECT_EQ(automation.shortcutState(), QStringLiteral("conflict"));
  EXPECT_EQ(automation.conflictKeyTitle(), QStringLiteral("Ctrl+Alt+P"));
  // One refused key takes down the other three as well, so no shortcut works until the conflict is
  // resolved.
  EXPECT_TRUE(registrar.registered.empty());

  // Unknown names change nothing.
  const auto before = shortcuts.preferences();
  // Covers an unknown action with a valid key, a known action with a key outside the choices, and
  // a chooser opened for an unknown action. Comparing the whole preferences also catches an
  // unwanted swap.
  automation.assignShortcut(QStringLiteral("reboot"), QStringLiteral("c"));
  automation.assignShortcut(QStringLiteral("ruleMode"), QStringLiteral("x"));
  automation.chooseShortcut(QStringLiteral("reboot"));
  EXPECT_EQ(shortcuts.preferences(), before);
  EXPECT_EQ(automation.choosingAction(), QString());
}

}  // namespace
}  // namespace app
