#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace app::ui {

struct LicenseReport;

// The settings window's and the About page's rules for QML
// (SettingsLogic.tabForNavigation(...), ...).
class SettingsLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit SettingsLogic(QObject* parent = nullptr) : QObject(parent) {}

  // "general", "network", "privacy", "about", or "" (ignored).
  Q_INVOKABLE QString tabForNavigation(const QVariant& object) const;
  // { commits, value }.
  Q_INVOKABLE QVariantMap portCommit(const QString& text, double storedPort) const;
  // { loopbackToggleEnabled, lanToggleEnabled, lanRowVisible, portRowsEnabled, shellButtonEnabled, footer }.
  Q_INVOKABLE QVariantMap localProxyRows(const QString& engine, bool loopback, bool lan,
                                         bool canChangeNetworkEngine) const;
  // { text, symbol, colour }.
  Q_INVOKABLE QVariantMap shortcutStatus(const QString& state, const QString& conflictKeyTitle) const;
  Q_INVOKABLE QVariantMap notificationPermission(const QString& permission, bool notificationsEnabled) const;
  Q_INVOKABLE QString infoString(const QVariant& value, const QString& fallback) const;
  // { text, colour }.
  Q_INVOKABLE QVariantMap releaseChannel(const QString& channel) const;
  Q_INVOKABLE QString releaseDateText(const QString& timestamp) const;
  // The settings' shell command (or the error's text as { error }).
  Q_INVOKABLE QVariantMap shellEnvironmentCommand(const QVariantMap& settings) const;
};

// One reading of the notice report for the notices browser: "loading"
// until the background read ends, then "loaded" or "failed" (no retry;
// a new browser reads again).
class LicenseReportModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  // [{ id, noticeKey, name, version, license, repository }], in file order.
  Q_PROPERTY(QVariantList components READ components NOTIFY stateChanged)

 public:
  explicit LicenseReportModel(QObject* parent = nullptr);
  ~LicenseReportModel() override;

  QString state() const { return state_; }
  QVariantList components() const;
  // The components whose name, version or licence contains the query
  // (ignoring case, trimmed); all for an empty one.
  Q_INVOKABLE QVariantList filtered(const QString& query) const;
  // [{ name, text }] of the component with this id.
  Q_INVOKABLE QVariantList blocks(const QString& componentId) const;

 signals:
  void stateChanged();

 private:
  void finish(std::shared_ptr<const LicenseReport> report);

  QString state_ = QStringLiteral("loading");
  std::shared_ptr<const LicenseReport> report_;
};

}  // namespace app::ui
