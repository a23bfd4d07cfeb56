/*
 * Follows two desktop preferences over D-Bus and caches them for the getters. The constructor
 * subscribes to the change signal before it asks for the current values, so a change made in
 * between is not lost. Replies and signals take the same way, through unwrapped() and then
 * apply(). changed() comes from a signal alone, so an owner reads the getters once after
 * construction for the starting values.
 */
#include "desktop/platform/desktop_settings.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusReply>

namespace app {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");

// The portal answers Read with a variant that holds the value's variant.
QVariant unwrapped(QVariant value) {
  // Peels nested variants until a plain value is left, so a doubly wrapped reply and a singly
  // wrapped signal give the same result.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  if (value.userType() == qMetaTypeId<QDBusArgument>()) {
    QDBusVariant inner;
    value.value<QDBusArgument>() >> inner;
    value = inner.variant();
  }
  return value;
}

}  // namespace

DesktopSettings::DesktopSettings(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  bus_.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QString, QString, QDBusVariant)));
  const std::pair<QString, QString> wanted[] = {{kAppearanceGroup, QStringLiteral("color-scheme")},
                                                {kInterfaceGroup, QStringLiteral("enable-animations")}};
  for (const auto& [group, key] : wanted) {
    auto call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    call << group << key;
    // Short: a missing portal must not hold the start-up.
    const auto reply = bus_.call(call, QDBus::Block, 1000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      apply(group, key, unwrapped(reply.arguments().front()));
  }
}

void DesktopSettings::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  // The fields are compared before and after, so a signal about another setting, or one that
  // repeats the known value, emits nothing.
  const auto before = std::make_pair(prefersDark_, reduceMotion_);
  apply(group, key, unwrapped(value.variant()));
  if (before != std::make_pair(prefersDark_, reduceMotion_)) emit changed();
}

void DesktopSettings::apply(const QString& group, const QString& key, const QVariant& value) {
  if (group == kAppearanceGroup && key == QLatin1String("color-scheme")) {
    // 0: no preference, 1: dark, 2: light.
    const uint scheme = value.toUInt();
    // For example 1 gives true and 2 gives false, while 0 clears an earlier answer back to
    // unknown.
    prefersDark_ = scheme == 0 ? std::nullopt : std::optional<bool>(scheme == 1);
  } else if (group == kInterfaceGroup && key == QLatin1String("enable-animations")) {
    reduceMotion_ = !value.toBool();
  }
}

}  // namespace app
