#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace app::ui {

// The panel's rules for QML (PanelLogic.notice(...), ...): the views hand
// over what the model publishes, as plain maps and lists, and draw what
// comes back.
class PanelLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit PanelLogic(QObject* parent = nullptr) : QObject(parent) {}

  // { kind, symbol, colour, title, message, button, section, identifier },
  // texts localised; kind "none" when no notice applies.
  Q_INVOKABLE QVariantMap notice(int profileCount, bool failed, const QString& failureText,
                                 const QString& subscriptionAlert, const QString& subscriptionUsageText,
                                 const QString& engineSwitchFailureText = QString(),
                                 const QString& listenerFailureText = QString()) const;
  // settings: { allowLAN, mixedPort, socksPort, loopbackProxyEnabled }.
  Q_INVOKABLE QVariantMap localProxyRows(const QString& engine, const QVariantMap& settings,
                                         const QString& currentLANIP) const;
  Q_INVOKABLE QString terminalProxyCommand(const QVariantMap& settings) const;
  Q_INVOKABLE QString clearProxyCommand() const;
  Q_INVOKABLE QString lanGuide(const QVariantMap& settings, const QString& currentLANIP) const;

  // groups: [{ name, type }].
  Q_INVOKABLE int primaryGroupIndex(const QVariantList& groups) const;
  Q_INVOKABLE QStringList uniqueMembers(const QStringList& members) const;
  Q_INVOKABLE QStringList filterMembers(const QStringList& members, const QString& query) const;
  Q_INVOKABLE int nodeListHeight(int rows) const;
  Q_INVOKABLE bool nodeListHasSearch(int members) const;
  // reading: a number of milliseconds, "untested", "testing" or
  // "timeout"; { text, tone }.
  Q_INVOKABLE QVariantMap latency(const QVariant& reading) const;
  // { title, regionName, memberLine }.
  Q_INVOKABLE QVariantMap selectorTitle(const QString& member, const QString& leaf) const;

  Q_INVOKABLE QString rateText(double bytesPerSecond) const;
  // A count of open connections in the lookup language's digits and
  // group separators ("1,234"); a negative or non-finite count reads 0.
  Q_INVOKABLE QString countText(double count) const;
  // "Connected for %@" at the last whole minute since `sinceMs`.
  Q_INVOKABLE QString connectedDurationText(double sinceMs, double nowMs) const;
  // Replaces the clipboard's text.
  Q_INVOKABLE void copyText(const QString& text) const;
};

}  // namespace app::ui
