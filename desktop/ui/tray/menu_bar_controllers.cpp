/*
 * Backs the tray's icon choice and its traffic display with values kept in the defaults store.
 * Each controller reads its key once on construction; later changes go to memory, then to
 * observers, then to the store, whose write result is dropped. Rates live in memory alone, and the
 * formatter turns a rate into text without needing a controller.
 */
#include "desktop/ui/tray/menu_bar_controllers.h"

#include <QVariantMap>

#include <cstdio>

#include "desktop/ui/tray/status_item_renderer.h"

namespace app {

AppMenuBarIconController::AppMenuBarIconController(kit::Defaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults), currentIcon_(default_menu_bar_icon_option()) {
  // Three cases keep the default set in the initialiser: a failed read, no stored value and an
  // unknown raw value.
  auto stored = defaults_.text(kMenuBarIconKey);
  if (stored.ok() && *stored)
    if (auto option = menu_bar_icon_option(**stored)) currentIcon_ = *option;
}

void AppMenuBarIconController::setCurrentIcon(const MenuBarIconOption& option) {
  if (option == currentIcon_) return;
  currentIcon_ = option;
  // A slot run directly by this signal sees the new icon here but the old value in the store.
  emit currentIconChanged();
  (void)defaults_.set(kMenuBarIconKey, std::string(option.rawValue));
}

void AppMenuBarIconController::setCurrentIconRawValue(const QString& rawValue) {
  // An unknown raw value is dropped without a signal, leaving the current choice.
  if (auto option = menu_bar_icon_option(rawValue.toStdString())) setCurrentIcon(*option);
}

namespace {

// Where a view loads a symbol from; empty for one the application lacks.
QString symbol_source(std::string_view name) {
  // Rendering at a nominal 15 points is just a test that the symbol exists. The URL below must
  // name the same resource path that bundled_symbol() opens.
  if (!bundled_symbol(name, 15, 1)) return QString();
  return QStringLiteral("qrc:/corvane/symbols/") + QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())) +
         QStringLiteral(".svg");
}

}  // namespace

QVariantList AppMenuBarIconController::options() const {
  auto text = [](std::string_view v) { return QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size())); };
  QVariantList list;
  for (const auto& option : all_menu_bar_icon_options())
    list.push_back(QVariantMap{{QStringLiteral("rawValue"), text(option.rawValue)},
                               {QStringLiteral("title"), option.title()},
                               {QStringLiteral("symbolName"), text(option.symbolName)},
                               {QStringLiteral("connectedSymbolName"), text(option.connectedSymbolName)},
                               {QStringLiteral("symbolSource"), symbol_source(option.symbolName)},
                               {QStringLiteral("connectedSymbolSource"), symbol_source(option.connectedSymbolName)}});
  return list;
}

MenuBarTrafficController::MenuBarTrafficController(kit::Defaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  auto stored = defaults_.boolean(kTrafficEnabledKey);
  isEnabled_ = stored.ok() && stored->value_or(false);
}

void MenuBarTrafficController::setEnabled(bool enabled) {
  if (enabled == isEnabled_) return;
  isEnabled_ = enabled;
  emit enabledChanged();
  (void)defaults_.set(kTrafficEnabledKey, enabled);
  // Runs with the flag already off, so a slot calling update() during these signals cannot put
  // rates back.
  if (!enabled) resetRates();
}

void MenuBarTrafficController::update(std::uint64_t upload, std::uint64_t download) {
  if (!isEnabled_) return;
  // A change in one rate is enough to send both signals. At the first, upload is new while
  // download still has its old value.
  if (upload == upload_ && download == download_) return;
  upload_ = upload;
  emit ratesChanged();
  download_ = download;
  emit ratesChanged();
}

void MenuBarTrafficController::resetRates() {
  if (upload_ == 0 && download_ == 0) return;
  upload_ = 0;
  emit ratesChanged();
  download_ = 0;
  emit ratesChanged();
}

QString MenuBarTrafficFormatter::rateText(std::uint64_t v) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char text[64];
  // The C locale's "." whatever the user's locale: snprintf under the
  // application's locale could print ",".
  if (v < kKiB) return QString::number(v) + QStringLiteral(" B/s");
  // A limit belongs to the next unit: 1023 stays "1023 B/s", 1024 becomes "1.0 KB/s" and 1536 "1.5
  // KB/s".
  if (v < kMiB) {
    std::snprintf(text, sizeof text, "%.1f KB/s", static_cast<double>(v) / static_cast<double>(kKiB));
  } else if (v < kGiB) {
    std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(v) / static_cast<double>(kMiB));
  } else {
    std::snprintf(text, sizeof text, "%.2f GB/s", static_cast<double>(v) / static_cast<double>(kGiB));
  }
  return QString::fromLatin1(text).replace(QLatin1Char(','), QLatin1Char('.'));
}

}  // namespace app
