#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The override sheets' way to the shared override compiler: the keyword
// lists, the node names and suggested regions of a profile text, and the
// members a record gives a custom group, so the sheets preview exactly
// what the engine will be given.
class OverridePreview : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QStringList keywords(const QString& text) const;
  Q_INVOKABLE QStringList nodeNames(const QString& yaml) const;
  // [{ code, flag, name, nodeCount }], most nodes first.
  Q_INVOKABLE QVariantList regions(const QString& yaml, int minimumNodes) const;
  // The override record as the model publishes it (JSON text: formatVersion,
  // customGroups, hiddenKeywords) validated and laid over `yaml`:
  // { ok, error, members (of `group`), nameConflict, hiddenNodes }.
  Q_INVOKABLE QVariantMap preview(const QString& recordJson, const QString& yaml, const QString& group) const;
};

}  // namespace app::ui
