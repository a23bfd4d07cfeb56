/*
 * Keeps system-wide shortcuts registered in step with the stored preferences and turns a fired key
 * into a call to one of the supplied actions. Saving writes the store first and then registers
 * again; each outcome updates the state or the message and emits changed(), from which the
 * properties refresh.
 */
#include "desktop/model/support/global_shortcuts.h"

#include "desktop/model/language/app_language_controller.h"

namespace app {

GlobalShortcuts::GlobalShortcuts(kit::Defaults& defaults, std::unique_ptr<HotKeyRegistrar> registrar, Actions actions,
                                 QObject* parent)
    : QObject(parent), defaults_(defaults), registrar_(std::move(registrar)), actions_(std::move(actions)) {
  preferences_ = kit::AppAutomationPreferenceStore(defaults_).load().shortcuts;
  applyGlobalShortcuts();
}

// The flag falls before the keys are released, so a callback that still arrives finds it false and
// does not touch the dying object.
GlobalShortcuts::~GlobalShortcuts() {
  *alive_ = false;
  if (registrar_) registrar_->unregisterAll();
}

void GlobalShortcuts::applyGlobalShortcuts() {
  // Released first, or this object's own earlier keys could count as taken when registering again.
  if (registrar_) registrar_->unregisterAll();
  conflict_.clear();
  if (!preferences_.enabled || !registrar_) {
    state_ = State::disabled;
    emit changed();
    return;
  }
  // The registrar keeps the callback, so it holds a weak pointer to the flag and checks it before
  // using `this`.
  std::weak_ptr<bool> alive = alive_;
  auto fired = [this, alive](kit::GlobalShortcutAction action) {
    if (auto a = alive.lock(); a && *a) perform(action);
  };
  // A returned key is the one that was refused; an empty result means that all were registered.
  if (const auto refused = registrar_->registerAll(preferences_, fired)) {
    state_ = State::conflict;
    conflict_ = kit::display_title(*refused);
  } else {
    state_ = State::active;
  }
  emit changed();
}

void GlobalShortcuts::saveShortcutPreferences(const kit::GlobalShortcutPreferences& preferences) {
  // The store holds more than shortcuts, so the whole record is loaded and one part replaced; the
  // other settings survive the save.
  kit::AppAutomationPreferenceStore store(defaults_);
  auto all = store.load();
  all.shortcuts = preferences;
  // On failure the old preferences and registrations stay in force, and only the message changes.
  if (!store.save(all).ok()) {
    message_ = AppLanguageController::localized(std::string_view("The shortcut settings could not be saved."));
    emit changed();
    return;
  }
  preferences_ = preferences;
  message_.reset();
  applyGlobalShortcuts();
}

void GlobalShortcuts::perform(kit::GlobalShortcutAction action) {
  message_.reset();
  using A = kit::GlobalShortcutAction;
  if (action == A::toggleConnection) {
    // An unset check counts as "not ready", so empty actions lead to a message and not to a call
    // of an empty function.
    if (!actions_.canToggleConnection || !actions_.canToggleConnection()) {
      message_ = AppLanguageController::localized(std::string_view("The connection is busy or not ready."));
    } else if (actions_.toggleConnection) {
      actions_.toggleConnection();
    }
  } else {
    const auto mode = action == A::ruleMode     ? kit::RoutingMode::rule
                      : action == A::globalMode ? kit::RoutingMode::global
                                                : kit::RoutingMode::direct;
    if (!actions_.canChangeRoutingMode || !actions_.canChangeRoutingMode()) {
      message_ = AppLanguageController::localized(std::string_view("The routing mode is temporarily unavailable."));
    } else if (actions_.setRoutingMode) {
      actions_.setRoutingMode(mode);
    }
  }
  emit changed();
}

QString GlobalShortcuts::stateText() const {
  switch (state_) {
    case State::disabled: return QStringLiteral("disabled");
    case State::active: return QStringLiteral("active");
    case State::conflict: return QString::fromStdString("conflict: " + conflict_);
  }
  return {};
}

}  // namespace app
