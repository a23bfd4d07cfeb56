/*
 * Exposes the settings rules to QML as plain maps and strings, and loads the licence report. The
 * SettingsLogic methods keep no state: they pass their arguments to shared code and unpack the
 * result. LicenseReportModel does keep state: its constructor starts the load on a pool, and
 * finish later stores the outcome on the application's thread and emits stateChanged. Until then
 * its lists are empty, and they stay empty after a failed load, so the state text is what tells
 * the cases apart.
 */
#include "desktop/ui/settings/settings_logic.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "desktop/model/runtime/run_detached.h"
#include "desktop/ui/settings/settings_rules.h"
#include "kit/values/local_proxy_settings.h"

namespace app::ui {
namespace {

QVariantMap status_line_map(const StatusLine& line) {
  return {{QStringLiteral("text"), line.text},
          {QStringLiteral("symbol"), line.symbol},
          {QStringLiteral("colour"), line.colour}};
}

QVariantMap component_map(const LicenseComponent& component) {
  // This id is what blocks compares against, so a listed component can be used to ask for its
  // notice texts.
  return {{QStringLiteral("id"), component.id()},
          {QStringLiteral("noticeKey"), component.noticeKey()},
          {QStringLiteral("name"), component.name},
          {QStringLiteral("version"), component.version},
          {QStringLiteral("license"), component.license},
          {QStringLiteral("repository"), component.repository}};
}

}  // namespace

QString SettingsLogic::tabForNavigation(const QVariant& object) const { return settings_tab_for_navigation(object); }

QVariantMap SettingsLogic::portCommit(const QString& text, double storedPort) const {
  // QML numbers are doubles, so the port crosses the border as one in both directions; whole
  // numbers of this size convert exactly.
  const PortCommit commit = settings_port_commit(text, static_cast<std::int64_t>(storedPort));
  return {{QStringLiteral("commits"), commit.commits}, {QStringLiteral("value"), static_cast<double>(commit.value)}};
}

QVariantMap SettingsLogic::localProxyRows(const QString& engine, bool loopback, bool lan,
                                          bool canChangeNetworkEngine) const {
  const LocalProxySectionRows rows =
      settings_local_proxy_rows(engine == QLatin1String("tun"), loopback, lan, canChangeNetworkEngine);
  return {{QStringLiteral("loopbackToggleEnabled"), rows.loopbackToggleEnabled},
          {QStringLiteral("lanToggleEnabled"), rows.lanToggleEnabled},
          {QStringLiteral("lanRowVisible"), rows.lanRowVisible},
          {QStringLiteral("portRowsEnabled"), rows.portRowsEnabled},
          {QStringLiteral("shellButtonEnabled"), rows.shellButtonEnabled},
          {QStringLiteral("footer"), rows.footer}};
}

QVariantMap SettingsLogic::shortcutStatus(const QString& state, const QString& conflictKeyTitle) const {
  return status_line_map(settings_shortcut_status(state, conflictKeyTitle));
}

QVariantMap SettingsLogic::notificationPermission(const QString& permission, bool notificationsEnabled) const {
  return status_line_map(settings_notification_permission(permission, notificationsEnabled));
}

QString SettingsLogic::infoString(const QVariant& value, const QString& fallback) const {
  return about_info_string(value, fallback);
}

QVariantMap SettingsLogic::releaseChannel(const QString& channel) const {
  return status_line_map(about_release_channel(channel));
}

QString SettingsLogic::releaseDateText(const QString& timestamp) const { return about_release_date_text(timestamp); }

QVariantMap SettingsLogic::shellEnvironmentCommand(const QVariantMap& map) const {
  kit::LocalProxySettings settings;
  settings.allowLAN = map.value(QStringLiteral("allowLAN")).toBool();
  settings.loopbackProxyEnabled = map.value(QStringLiteral("loopbackProxyEnabled")).toBool();
  // A port missing from the map keeps the default that a fresh LocalProxySettings starts with.
  const int mixed = map.value(QStringLiteral("mixedPort"), settings.mixedPort).toInt();
  const int socks = map.value(QStringLiteral("socksPort"), settings.socksPort).toInt();
  // The clamp has to come before the narrowing cast, which would wrap instead: 70000 becomes 65535
  // here rather than 4464, and -1 becomes 0.
  settings.mixedPort = static_cast<std::uint16_t>(std::clamp(mixed, 0, 65535));
  settings.socksPort = static_cast<std::uint16_t>(std::clamp(socks, 0, 65535));
  auto command = settings.shellEnvironmentCommand();
  // The answer holds either error or command, not both, so the key that is present tells the
  // caller how it went.
  if (!command.ok()) return {{QStringLiteral("error"), QString::fromStdString(command.error().description)}};
  return {{QStringLiteral("command"), QString::fromStdString(*command)}};
}

LicenseReportModel::LicenseReportModel(QObject* parent) : QObject(parent) {
  // Read and decoded off the interface thread; only the outcome comes back.
  QPointer<LicenseReportModel> self(this);
  // The model may be destroyed while the load is running. The QPointer then turns null and the
  // result is dropped.
  app::start_on_pool([self] {
    auto loaded = load_bundled_license_report();
    std::shared_ptr<const LicenseReport> report;
    // A null report stands for a failed load. Sharing it as const means the queued call copies a
    // pointer, not the whole report.
    if (loaded.ok()) report = std::make_shared<const LicenseReport>(std::move(*loaded));
    // Posted to the application object because the model may be gone by now. The pointer is tested
    // and used only inside the queued call, so a model living on the application's thread cannot
    // be destroyed between the two.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, report] {
          if (self) self->finish(report);
        },
        Qt::QueuedConnection);
  });
}

LicenseReportModel::~LicenseReportModel() = default;

void LicenseReportModel::finish(std::shared_ptr<const LicenseReport> report) {
  // Report and state are both set before the signal, so a slot that reads the lists sees the
  // finished load.
  report_ = std::move(report);
  state_ = report_ ? QStringLiteral("loaded") : QStringLiteral("failed");
  emit stateChanged();
}

QVariantList LicenseReportModel::components() const { return filtered(QString()); }

QVariantList LicenseReportModel::filtered(const QString& query) const {
  QVariantList list;
  if (!report_) return list;
  const QString needle = query.trimmed();
  for (const LicenseComponent& component : report_->components) {
    // A component is left out only when name, version and license all lack the needle; "mit"
    // therefore finds an "MIT" license as well as a matching name. A blank query keeps them all.
    if (!needle.isEmpty() && !component.name.contains(needle, Qt::CaseInsensitive) &&
        !component.version.contains(needle, Qt::CaseInsensitive) &&
        !component.license.contains(needle, Qt::CaseInsensitive)) {
      continue;
    }
    list.append(component_map(component));
  }
  return list;
}

QVariantList LicenseReportModel::blocks(const QString& componentId) const {
  QVariantList list;
  if (!report_) return list;
  for (const LicenseComponent& component : report_->components) {
    // The search ends at the first component with this id. An unknown id gives an empty list, just
    // as an absent report does.
    if (component.id() != componentId) continue;
    for (const LicenseBlock& block : report_->blocks_for(component)) {
      list.append(QVariantMap{{QStringLiteral("name"), block.name}, {QStringLiteral("text"), block.text}});
    }
    break;
  }
  return list;
}

}  // namespace app::ui
