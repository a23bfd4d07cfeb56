#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <optional>

namespace app {

// The desktop's own preferences the views follow, read from the XDG
// desktop portal's settings (org.freedesktop.portal.Settings): whether it
// prefers a dark appearance ("org.freedesktop.appearance" color-scheme 1)
// and whether animations are off ("org.gnome.desktop.interface"
// enable-animations false, the reduce-motion setting). Changes arrive as
// the portal's SettingChanged signal. Without a portal both stay unknown.
class DesktopSettings : public QObject {
  Q_OBJECT

 public:
  explicit DesktopSettings(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  std::optional<bool> prefersDark() const { return prefersDark_; }
  bool reduceMotion() const { return reduceMotion_; }

 signals:
  void changed();

 private slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void apply(const QString& group, const QString& key, const QVariant& value);

  QDBusConnection bus_;
  std::optional<bool> prefersDark_;
  bool reduceMotion_ = false;
};

}  // namespace app
