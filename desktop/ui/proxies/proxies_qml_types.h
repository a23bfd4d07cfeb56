#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The orderings and texts of the Proxies page, for QML:
// ProxyPageTexts.sortedMembers(members, "latency", latencies) ...
class ProxyPageTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // `sort` is "default", "latency" or "name"; `latencies` maps a member to
  // its figure in ms, -1 for a timeout, -2 while testing, -3 for a refusal
  // (absent: untested). Stable: equal keys keep the list's order.
  Q_INVOKABLE QStringList sortedMembers(const QStringList& members, const QString& sort,
                                        const QVariantMap& latencies) const;
  // "120 ms", "Untested", "Testing", "Timed out", "Refused" for the same
  // encoding.
  Q_INVOKABLE QString latencyText(const QVariant& latency) const;
  Q_INVOKABLE QString sortTitle(const QString& sort) const;
  // A time of day in the user's locale: hours and minutes, or with seconds.
  Q_INVOKABLE QString timeText(double unixMs, bool withSeconds) const;
  // Replaces the clipboard's content with `text` as plain text.
  Q_INVOKABLE void copyText(const QString& text) const;
};

}  // namespace app::ui
