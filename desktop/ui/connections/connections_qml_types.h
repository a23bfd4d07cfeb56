#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqml.h>

#include "desktop/model/statistics/connection_table_model.h"

namespace app::ui {

// The connections table model, made in QML as ConnectionTableModel.
struct ConnectionTableModelForeign {
  Q_GADGET
  QML_FOREIGN(app::ConnectionTableModel)
  QML_NAMED_ELEMENT(ConnectionTableModel)
};

// The texts and rule offers of the connections page, for QML:
// ConnectionTexts.rateText(connected, bytesPerSecond) ...
class ConnectionTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // "—" while not connected, else 1023 B/s, 1 KB/s, 1.5 KB/s, 1.00 GB/s.
  Q_INVOKABLE QString rateText(bool connected, double bytesPerSecond) const;
  Q_INVOKABLE QString byteCount(double bytes) const;
  // The session's length while connected and known (under 31 days), else
  // empty.
  Q_INVOKABLE QString sessionElapsed(bool connected, double connectedSinceMs, double nowMs) const;
  // [{ kind: "DOMAIN-SUFFIX", value: "example.com", noResolve: false }, ...]
  Q_INVOKABLE QVariantList ruleCandidates(const QString& destination) const;
  // Direct, the first 8 groups, reject: [{ target: the target's stored
  // text, title: "Always use Proxy" }, ...].
  Q_INVOKABLE QVariantList ruleTargets(const QVariantList& groupNames) const;
  // The folder holding an application's file, as the file manager opens
  // it (empty for a path that is not absolute).
  Q_INVOKABLE QUrl containingFolder(const QString& path) const;
  // Opens that folder in the desktop's file manager; false when there is
  // none or no handler took it.
  Q_INVOKABLE bool revealInFileManager(const QString& path) const;
  // The table's column widths for `width`, from one demand per column:
  // [{ minimum, need, maximum, rank }, ...] (see fit_columns).
  Q_INVOKABLE QVariantList fitColumns(double width, const QVariantList& demands) const;
};

}  // namespace app::ui
