#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/model/platform/hot_key_registrar.h"
#include "kit/stores/preference_stores.h"
#include "kit/values/routing_mode.h"

namespace app {

// The four system-wide shortcuts: connect or disconnect, and the rule,
// global and direct routing modes. The preferences live in the automation
// store; every change registers all four again from scratch.
class GlobalShortcuts final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
  Q_PROPERTY(QString message READ messageText NOTIFY changed)

 public:
  enum class State { disabled, active, conflict };

  struct Actions {
    std::function<bool()> canToggleConnection;
    std::function<void()> toggleConnection;  // disconnects when up, connects otherwise
    std::function<bool()> canChangeRoutingMode;
    std::function<void(kit::RoutingMode)> setRoutingMode;
  };

  GlobalShortcuts(kit::Defaults& defaults, std::unique_ptr<HotKeyRegistrar> registrar, Actions actions,
                  QObject* parent = nullptr);
  ~GlobalShortcuts() override;

  void saveShortcutPreferences(const kit::GlobalShortcutPreferences& preferences);
  void applyGlobalShortcuts();
  void perform(kit::GlobalShortcutAction action);

  const kit::GlobalShortcutPreferences& preferences() const { return preferences_; }
  State state() const { return state_; }
  // The refused key's title while in conflict ("Ctrl+Alt+C").
  const std::string& conflictTitle() const { return conflict_; }
  const std::optional<std::string>& message() const { return message_; }
  QString stateText() const;
  QString messageText() const { return QString::fromStdString(message_.value_or("")); }

 signals:
  void changed();

 private:
  kit::Defaults& defaults_;
  std::unique_ptr<HotKeyRegistrar> registrar_;
  Actions actions_;
  kit::GlobalShortcutPreferences preferences_;
  State state_ = State::disabled;
  std::string conflict_;
  std::optional<std::string> message_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
