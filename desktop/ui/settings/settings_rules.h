#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>

#include "kit/core/error.h"

namespace app::ui {

// The settings window's and the About page's decisions that do not depend
// on how they are drawn. Texts come back as lookup keys (English) unless
// a function says otherwise.

// The tab a navigation request selects: "general", "network", "privacy",
// "about", or empty to ignore it. Only the exact texts "general",
// "automation", "network", "bypass", "privacy", "diagnostics", "about" and
// "licenses" select a tab; anything else (another text, a number, nothing)
// is ignored.
QString settings_tab_for_navigation(const QVariant& object);

// What a port field does with its text when confirmed: the trimmed text
// parsed as a whole number (optional sign, 64-bit), committed when it
// differs from the stored port; no range check here (the model decides).
struct PortCommit {
  bool commits = false;
  std::int64_t value = 0;
};
PortCommit settings_port_commit(const QString& text, std::int64_t storedPort);

// The loopback, LAN and copy rows of the local-proxy section.
struct LocalProxySectionRows {
  bool loopbackToggleEnabled = false;
  bool lanToggleEnabled = false;
  bool lanRowVisible = false;
  bool portRowsEnabled = false;
  bool shellButtonEnabled = false;
  QString footer;  // localised
};
LocalProxySectionRows settings_local_proxy_rows(bool tunEngine, bool loopback, bool lan, bool canChangeNetworkEngine);

// The automation section's two status lines: (text key, symbol).
struct StatusLine {
  QString text;
  QString symbol;
  QString colour;
};
// state: "disabled", "active" or "conflict" (with the refused key's title).
StatusLine settings_shortcut_status(const QString& state, const QString& conflictKeyTitle);
// permission: "notRequested", "authorized", "denied", "unavailable".
StatusLine settings_notification_permission(const QString& permission, bool notificationsEnabled);

// ----- About -----

// A value of the application's build data: a non-empty text as it is,
// anything else the fallback.
QString about_info_string(const QVariant& value, const QString& fallback);
// "stable" -> ("Stable", green), "beta" -> ("Beta", orange), anything else
// (letter case counts) -> ("Development", secondary).
StatusLine about_release_channel(const QString& channel);
// The release time as a long date with a short time in the machine's time
// zone and the in-app language; "Not released" (localised) when empty or
// not a full date-time to the second with "Z" or a numeric offset.
QString about_release_date_text(const QString& timestamp);

// ----- the open-source notice report -----

struct LicenseComponent {
  QString name;
  QString version;
  QString license;
  QString repository;

  // name|version|repository: the list's key (the licence is not in it).
  QString id() const { return name + QLatin1Char('|') + version + QLatin1Char('|') + repository; }
  // name@version: what notice blocks name their components by.
  QString noticeKey() const { return name + QLatin1Char('@') + version; }
  bool operator==(const LicenseComponent&) const = default;
};

struct LicenseBlock {
  QString id;
  QString name;
  QString text;
  QStringList components;
  bool operator==(const LicenseBlock&) const = default;
};

struct LicenseReport {
  std::int64_t schemaVersion = 0;
  QString surface;
  QList<LicenseComponent> components;
  QList<LicenseBlock> licenses;

  // The blocks that name the component's notice key exactly, in file order.
  QList<LicenseBlock> blocks_for(const LicenseComponent& component) const;
};

// Every listed key is required at every level with its JSON type; other
// keys are ignored; only schema version 1 is accepted.
kit::Result<LicenseReport> parse_license_report(const QByteArray& json);
// The report the application carries (a resource of the settings module).
kit::Result<LicenseReport> load_bundled_license_report();

}  // namespace app::ui
