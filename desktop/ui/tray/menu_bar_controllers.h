#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>

#include "desktop/ui/tray/menu_bar_icon_option.h"
#include "kit/core/defaults.h"

namespace app {

// The chosen tray symbol, kept under "CorvaneMenuBarIcon" (a raw value; a
// text that names no choice reads as the default and is left as stored).
class AppMenuBarIconController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentIcon READ currentIconRawValue WRITE setCurrentIconRawValue NOTIFY currentIconChanged)

 public:
  static constexpr std::string_view kMenuBarIconKey = "CorvaneMenuBarIcon";
  explicit AppMenuBarIconController(kit::Defaults& defaults, QObject* parent = nullptr);

  const MenuBarIconOption& currentIcon() const { return currentIcon_; }
  // Same choice: nothing. Otherwise publishes, then stores.
  void setCurrentIcon(const MenuBarIconOption& option);
  QString currentIconRawValue() const { return QString::fromLatin1(currentIcon_.rawValue.data(), static_cast<qsizetype>(currentIcon_.rawValue.size())); }
  void setCurrentIconRawValue(const QString& rawValue);
  // Every choice for a picker: rawValue, title, symbolName,
  // connectedSymbolName, and symbolSource/connectedSymbolSource (a qrc URL,
  // empty for a symbol the application does not draw).
  Q_INVOKABLE QVariantList options() const;

 signals:
  void currentIconChanged();

 private:
  kit::Defaults& defaults_;
  MenuBarIconOption currentIcon_;
};

// The tray's optional live traffic: on/off under
// "CorvaneMenuBarTrafficEnabled" and the two latest rates, which publish
// only when they change and stay 0 while the display is off.
class MenuBarTrafficController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(quint64 uploadBytesPerSecond READ uploadBytesPerSecond NOTIFY ratesChanged)
  Q_PROPERTY(quint64 downloadBytesPerSecond READ downloadBytesPerSecond NOTIFY ratesChanged)

 public:
  static constexpr std::string_view kTrafficEnabledKey = "CorvaneMenuBarTrafficEnabled";
  explicit MenuBarTrafficController(kit::Defaults& defaults, QObject* parent = nullptr);

  bool isEnabled() const { return isEnabled_; }
  void setEnabled(bool enabled);
  std::uint64_t uploadBytesPerSecond() const { return upload_; }
  std::uint64_t downloadBytesPerSecond() const { return download_; }
  void update(std::uint64_t upload, std::uint64_t download);
  void resetRates();

 signals:
  void enabledChanged();
  // Once per published rate (upload first, then download).
  void ratesChanged();

 private:
  kit::Defaults& defaults_;
  bool isEnabled_ = false;
  std::uint64_t upload_ = 0;
  std::uint64_t download_ = 0;
};

// Rates as the tray shows them: units of 1024, "." as the decimal point.
struct MenuBarTrafficFormatter {
  static QString rateText(std::uint64_t bytesPerSecond);
  static QString uploadLine(std::uint64_t bytesPerSecond) { return QStringLiteral("↑ ") + rateText(bytesPerSecond); }
  static QString downloadLine(std::uint64_t bytesPerSecond) {
    return QStringLiteral("↓ ") + rateText(bytesPerSecond);
  }
};

}  // namespace app
