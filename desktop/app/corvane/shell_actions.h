#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace app {

class ApplicationDelegate;
class AppWindowManager;
class TunnelManager;

// What the window and the tray show of the model and the commands they
// run: texts come localized, actions start unawaited main-thread tasks.
class ShellActions : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
  Q_PROPERTY(QString primaryActionTitle READ primaryActionTitle NOTIFY changed)
  Q_PROPERTY(bool canToggleConnection READ canToggleConnection NOTIFY changed)
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY changed)

 public:
  ShellActions(TunnelManager& tunnel, ApplicationDelegate& delegate, AppWindowManager& windows,
               QObject* parent = nullptr);

  QString statusTitle() const;
  QString primaryActionTitle() const;
  bool canToggleConnection() const;
  bool isConnected() const;

  Q_INVOKABLE void toggleConnection();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void showMainWindow();
  // Re-reads everything (the language changed).
  void refresh() { emit changed(); }

 signals:
  void changed();

 private:
  TunnelManager& tunnel_;
  ApplicationDelegate& delegate_;
  AppWindowManager& windows_;
};

}  // namespace app
