/*
 * Turns the tunnel manager's state into localized texts and flags, and passes commands on to the
 * tunnel, the delegate and the window manager. Nothing is cached: each getter asks the tunnel
 * anew, so the single changed() signal is enough to refresh all four properties.
 */
#include "desktop/app/corvane/shell_actions.h"

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/shell/app_window_manager.h"
#include "desktop/ui/shell/application_delegate.h"

namespace app {

ShellActions::ShellActions(TunnelManager& tunnel, ApplicationDelegate& delegate, AppWindowManager& windows,
                           QObject* parent)
    : QObject(parent), tunnel_(tunnel), delegate_(delegate), windows_(windows) {
  for (auto signal : TunnelManager::connectionStateSignals()) connect(&tunnel_, signal, this, &ShellActions::changed);
}

QString ShellActions::statusTitle() const {
  return AppLanguageController::localized(QString::fromStdString(tunnel_.statusTitle()));
}

QString ShellActions::primaryActionTitle() const {
  return AppLanguageController::localized(QString::fromStdString(tunnel_.primaryActionTitle()));
}

bool ShellActions::canToggleConnection() const { return tunnel_.canToggleConnection(); }

bool ShellActions::isConnected() const { return tunnel_.state().is(TunnelState::Kind::connected); }

void ShellActions::toggleConnection() {
  using Kind = TunnelState::Kind;
  const auto& state = tunnel_.state();
  // An attempt under way counts as on, so toggling while connecting or recovering switches the
  // tunnel off instead of asking for it again; any other state, a failed or closing one included,
  // switches it on.
  const bool enable = !(state.is(Kind::connecting) || state.is(Kind::connected) || state.is(Kind::recovering));
  tunnel_.setEnabled(enable, false).detach();
}

void ShellActions::quit() { delegate_.terminate(); }

void ShellActions::showMainWindow() { windows_.showMainWindow(); }

}  // namespace app
