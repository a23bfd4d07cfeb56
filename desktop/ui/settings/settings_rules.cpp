/*
 * Turns raw values such as navigation requests, port text, permission states and build data into
 * the small structs and texts the settings window and About page show, and reads the open-source
 * notice report. The display rules keep no state between calls: wording is looked up during the
 * call, and an unrecognised input falls through to a default, not an error. The report goes from
 * the bundled resource through one strict parser, which hands back either a complete report or the
 * first error it meets. A parsed report then finds a component's notices by name and version.
 */
#include "desktop/ui/settings/settings_rules.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/panel/panel_rules.h"

namespace app::ui {
namespace {

// The key is read as Latin-1, so a key with characters outside that set would be garbled before
// the lookup.
QString settings_text(const char* key) { return AppLanguageController::localized(QLatin1String(key)); }

// Each parse failure carries the same error code; only the description tells one from another.
kit::Error report_error(const std::string& why) { return kit::make_error("fileReadCorruptFile", why); }

// A required key of the given JSON type, or an error naming it.
kit::Result<QJsonValue> report_field(const QJsonObject& object, const char* key, QJsonValue::Type type) {
  // Looking the key up first keeps "missing" apart from "wrong type". A JSON null counts as
  // present, so it fails the type test below.
  const auto found = object.find(QLatin1String(key));
  if (found == object.end()) return report_error(std::string("the key ") + key + " is missing");
  if (found->type() != type) return report_error(std::string("the key ") + key + " has the wrong type");
  return *found;
}

// An empty text passes, since only presence and type are required. KIT_TRY hands a field error
// straight back to the caller.
kit::Result<QString> report_text(const QJsonObject& object, const char* key) {
  KIT_TRY(auto value, report_field(object, key, QJsonValue::String));
  return value.toString();
}

}  // namespace

QString settings_tab_for_navigation(const QVariant& object) {
  // The type is tested before converting because toString() also converts other types: a byte
  // array holding "general" would otherwise select a tab.
  if (object.typeId() != QMetaType::QString) return {};
  const QString text = object.toString();
  if (text == QLatin1String("general") || text == QLatin1String("automation")) return QStringLiteral("general");
  if (text == QLatin1String("network") || text == QLatin1String("bypass")) return QStringLiteral("network");
  if (text == QLatin1String("privacy") || text == QLatin1String("diagnostics")) return QStringLiteral("privacy");
  if (text == QLatin1String("about") || text == QLatin1String("licenses")) return QStringLiteral("about");
  return {};
}

PortCommit settings_port_commit(const QString& text, std::int64_t storedPort) {
  // Only spaces and tabs are stripped, so " 7893\t" becomes "7893" while a leading newline stays
  // and is refused by the pattern below.
  const QString trimmed = trimmed_spaces_and_tabs(text);
  static const QRegularExpression kWholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
  // QString's own conversion skips surrounding whitespace, so without this test "\n7891" would be
  // committed.
  if (!kWholeNumber.match(trimmed).hasMatch()) return {};
  bool ok = false;
  const qlonglong value = trimmed.toLongLong(&ok);
  // Overflow clears ok: twenty nines match the pattern but do not fit 64 bits. The comparison is
  // by number, so "+7890" or "07890" commits nothing when 7890 is stored.
  if (!ok || value == storedPort) return {};
  return {true, value};
}

// With TUN, loopback and LAN all on but the engine locked, both toggles and the port rows are
// disabled while the shell button stays enabled.
LocalProxySectionRows settings_local_proxy_rows(bool tunEngine, bool loopback, bool lan, bool canChangeNetworkEngine) {
  LocalProxySectionRows rows;
  rows.loopbackToggleEnabled = tunEngine && canChangeNetworkEngine;
  rows.lanToggleEnabled = canChangeNetworkEngine;
  rows.lanRowVisible = lan;
  rows.portRowsEnabled = (loopback || lan) && canChangeNetworkEngine;
  // The lock is left out here on purpose of the rule itself: the button depends only on a proxy
  // being in use, and loopback counts only under TUN, whereas LAN counts under either engine.
  rows.shellButtonEnabled = (tunEngine && loopback) || lan;
  // The two TUN sentences are looked up under separate keys and joined with a space, so changing
  // either English text changes its key.
  rows.footer = tunEngine ? settings_text("Corvane binds only 127.0.0.1 and never changes the macOS system proxy. "
                                          "Shell commands affect only the terminal where you paste them.") +
                                QLatin1Char(' ') +
                                settings_text("TUN already routes Terminal traffic, so this is usually unnecessary. "
                                              "Use it when domain lookups misbehave, while troubleshooting, or for a "
                                              "tool that bypasses TUN.")
                          : settings_text("Switch to TUN to use the local proxy.");
  return rows;
}

// The key title is used only for "conflict". A state that is neither "active" nor "conflict" reads
// as off.
StatusLine settings_shortcut_status(const QString& state, const QString& conflictKeyTitle) {
  if (state == QLatin1String("active"))
    return {settings_text("Global shortcuts are active"), QStringLiteral("checkmark.circle.fill"), QStringLiteral("green")};
  if (state == QLatin1String("conflict"))
    return {AppLanguageController::localizedFormat(QStringLiteral("%@ is already used by another app"), conflictKeyTitle),
            QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("orange")};
  return {settings_text("Global shortcuts are off"), QStringLiteral("keyboard"), QStringLiteral("secondary")};
}

// The enabled flag matters only once permission is "authorized". The colour stays empty in each
// result, so a caller must cope with that.
StatusLine settings_notification_permission(const QString& permission, bool notificationsEnabled) {
  if (permission == QLatin1String("authorized")) {
    return notificationsEnabled
               ? StatusLine{settings_text("Failure and unexpected disconnect alerts are on"),
                            QStringLiteral("bell.badge.fill"), {}}
               : StatusLine{settings_text("Notification permission is available"), QStringLiteral("bell"), {}};
  }
  if (permission == QLatin1String("denied"))
    return {settings_text("Notifications are disabled in System Settings"), QStringLiteral("bell.slash.fill"), {}};
  if (permission == QLatin1String("unavailable"))
    return {settings_text("Notification status is unavailable"), QStringLiteral("bell.slash.fill"), {}};
  // Reached for "notRequested" and also for a permission text not tested above.
  return {settings_text("macOS will ask only when you turn notifications on"), QStringLiteral("bell"), {}};
}

QString about_info_string(const QVariant& value, const QString& fallback) {
  // A number is not converted to text: QVariant(3) gives the fallback, not "3".
  if (value.typeId() != QMetaType::QString) return fallback;
  const QString text = value.toString();
  return text.isEmpty() ? fallback : text;
}

StatusLine about_release_channel(const QString& channel) {
  if (channel == QLatin1String("stable")) return {settings_text("Stable"), {}, QStringLiteral("green")};
  if (channel == QLatin1String("beta")) return {settings_text("Beta"), {}, QStringLiteral("orange")};
  return {settings_text("Development"), {}, QStringLiteral("secondary")};
}

// The pattern comes first because Qt's ISO parser is more lenient and would take a bare date or a
// time without seconds.
QString about_release_date_text(const QString& timestamp) {
  static const QRegularExpression kInternetDateTime(
      QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$"));
  if (!kInternetDateTime.match(timestamp).hasMatch()) return settings_text("Not released");
  const QDateTime instant = QDateTime::fromString(timestamp, Qt::ISODate);
  // The pattern checks digits, not the calendar: "2026-02-30T10:00:00Z" matches it and is refused
  // here.
  if (!instant.isValid()) return settings_text("Not released");
  return AppLanguageController::formattedDate(instant.toLocalTime(), DateTextStyle::longStyle,
                                              DateTextStyle::shortStyle);
}

QList<LicenseBlock> LicenseReport::blocks_for(const LicenseComponent& component) const {
  const QString key = component.noticeKey();
  QList<LicenseBlock> blocks;
  for (const LicenseBlock& block : licenses) {
    for (const QString& name : block.components) {
      // Normalising both sides makes a composed and a decomposed accent compare equal; letter case
      // still counts.
      if (name.normalized(QString::NormalizationForm_C) == key.normalized(QString::NormalizationForm_C)) {
        blocks.append(block);
        // Stops at the first match so that a block listing the component twice is returned once.
        break;
      }
    }
  }
  return blocks;
}

// Fields are checked in the order written here, and the first failure ends the parse, so no partly
// filled report gets out.
kit::Result<LicenseReport> parse_license_report(const QByteArray& json) {
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &parse);
  if (parse.error != QJsonParseError::NoError) return report_error("the report is not JSON: " + parse.errorString().toStdString());
  if (!document.isObject()) return report_error("the report is not one JSON object");
  const QJsonObject root = document.object();
  LicenseReport report;
  // QJsonValue reports JSON numbers as Double, whole ones included, hence the separate
  // whole-number test.
  KIT_TRY(auto version, report_field(root, "schemaVersion", QJsonValue::Double));
  const double number = version.toDouble();
  // A fraction is lost in the round trip: 1.5 becomes 1 and no longer equals the original.
  if (number != static_cast<double>(static_cast<std::int64_t>(number))) return report_error("schemaVersion is not a whole number");
  report.schemaVersion = static_cast<std::int64_t>(number);
  KIT_TRY(report.surface, report_text(root, "surface"));
  // Both artifact texts must be present, yet their values are not kept in the report.
  KIT_TRY(auto artifacts, report_field(root, "coreArtifacts", QJsonValue::Object));
  KIT_TRY(auto transparent, report_text(artifacts.toObject(), "transparentProxy"));
  KIT_TRY(auto tunnel, report_text(artifacts.toObject(), "packetTunnel"));
  (void)transparent;
  (void)tunnel;
  KIT_TRY(auto components, report_field(root, "components", QJsonValue::Array));
  // An empty array is accepted, and duplicate components are kept as separate entries.
  for (const QJsonValue& entry : components.toArray()) {
    if (!entry.isObject()) return report_error("a component is not an object");
    const QJsonObject object = entry.toObject();
    LicenseComponent component;
    KIT_TRY(component.name, report_text(object, "name"));
    KIT_TRY(component.version, report_text(object, "version"));
    KIT_TRY(component.license, report_text(object, "license"));
    KIT_TRY(component.repository, report_text(object, "repository"));
    report.components.append(component);
  }
  KIT_TRY(auto licenses, report_field(root, "licenses", QJsonValue::Array));
  for (const QJsonValue& entry : licenses.toArray()) {
    if (!entry.isObject()) return report_error("a licence block is not an object");
    const QJsonObject object = entry.toObject();
    LicenseBlock block;
    KIT_TRY(block.id, report_text(object, "id"));
    KIT_TRY(block.name, report_text(object, "name"));
    KIT_TRY(block.text, report_text(object, "text"));
    KIT_TRY(auto names, report_field(object, "components", QJsonValue::Array));
    for (const QJsonValue& name : names.toArray()) {
      // Checked by hand because toString() on a number would give an empty name instead of an
      // error.
      if (!name.isString()) return report_error("a licence block names a component by something other than text");
      block.components.append(name.toString());
    }
    report.licenses.append(block);
  }
  // The version is compared last, so a version 2 report that also lacks a key is refused for the
  // missing key.
  if (report.schemaVersion != 1) return report_error("the report's schema version is not 1");
  return report;
}

kit::Result<LicenseReport> load_bundled_license_report() {
  QFile file(QStringLiteral(":/qt/qml/Corvane/Settings/ThirdPartyLicenses.json"));
  // A resource that cannot be opened gets its own error code, distinct from the one for unreadable
  // content.
  if (!file.open(QIODevice::ReadOnly)) return kit::make_error("fileNoSuchFile", "the notice report is not bundled");
  return parse_license_report(file.readAll());
}

}  // namespace app::ui
