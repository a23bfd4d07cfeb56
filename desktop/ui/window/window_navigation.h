#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace app::ui {

// The application's in-process notifications for moving around the
// main window: a request to show a section, to open a settings
// destination, and to toggle the command palette. Anything (a page row,
// the tray panel, a corvane:// link, a menu command) posts; the main
// window and the settings window receive. One instance per process,
// shared by every engine; posts arrive on the main thread.
class WindowNavigation : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(WindowNavigation)
  QML_SINGLETON

 public:
  static constexpr const char* kNavigateToSection = "com.corvane.desktop.navigate-to-section";
  static constexpr const char* kNavigateToSettings = "com.corvane.desktop.navigate-to-settings";
  static constexpr const char* kToggleCommandPalette = "com.corvane.desktop.toggle-command-palette";

  static WindowNavigation* instance();
  static WindowNavigation* create(QQmlEngine*, QJSEngine*);

  // Posts `name` with `object` (a section's raw value, a settings
  // destination, or nothing). Receivers decide what an object means.
  Q_INVOKABLE void post(const QString& name, const QVariant& object = {});
  Q_INVOKABLE void requestSection(const QString& section) { post(QLatin1String(kNavigateToSection), section); }
  Q_INVOKABLE void requestSettings(const QString& destination) {
    post(QLatin1String(kNavigateToSettings), destination);
  }
  Q_INVOKABLE void toggleCommandPalette() { post(QLatin1String(kToggleCommandPalette)); }

 signals:
  void posted(const QString& name, const QVariant& object);
  // The same posts, split by name for receivers of one kind.
  void sectionRequested(const QVariant& object);
  void settingsRequested(const QVariant& object);
  void commandPaletteToggled();

 private:
  WindowNavigation() = default;
};

}  // namespace app::ui
