#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "desktop/ui/tray/status_item_renderer.h"

class QMenu;
class QSystemTrayIcon;
class QAction;

namespace app {

class AppMenuBarIconController;
class MenuBarTrafficController;

// The application's place in the system tray: the chosen symbol (its
// connected form while connected, with the update dot when an update
// waits), a tooltip with the status and, when the traffic display is on,
// the two rates (a tray takes square icons only, so the rates go there),
// and a menu. A click opens the panel.
class TrayStatusItem : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool isConnected = false;
    bool hasUpdate = false;
    QString statusTitle;
    QString primaryActionTitle;
    bool canToggleConnection = false;
  };

  TrayStatusItem(AppMenuBarIconController& icons, MenuBarTrafficController& traffic, std::function<State()> state,
                 QObject* parent = nullptr);
  ~TrayStatusItem() override;

  // Shows the icon; false when no tray host is running.
  bool show();
  bool isVisible() const;
  // Re-reads the state and redraws what changed.
  void refresh();
  // Where the icon sits on screen (empty when unknown).
  QRect geometry() const;

  QString toolTip() const;
  const StatusImage& image() const { return image_; }
  // The tooltip's first line: name · status [· "Update available"].
  static QString accessibilityLabel(const State& state);

 signals:
  void panelRequested();
  void openMainWindowRequested();
  void settingsRequested();
  void toggleConnectionRequested();
  void quitRequested();

 private:
  void rebuildMenu();

  AppMenuBarIconController& icons_;
  MenuBarTrafficController& traffic_;
  std::function<State()> state_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  QAction* toggle_ = nullptr;
  QAction* open_ = nullptr;
  QAction* settings_ = nullptr;
  QAction* quit_ = nullptr;
  StatusImage image_;
};

}  // namespace app
