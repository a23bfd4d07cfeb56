#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// Reads an SSH private key file for the node editor: at most
// kMaximumKeyFileBytes from the start of the file, accepted only as an
// OpenSSH or PEM private key. The key text goes into the node and is never
// shown; only whether one is loaded is.
class NodeKeyFile : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static constexpr qint64 kMaximumKeyFileBytes = 65537;

  using QObject::QObject;
  // { ok: true, key } or { ok: false, error }.
  Q_INVOKABLE QVariantMap read(const QUrl& file) const;
  // The key text of a file's bytes, or an empty text with `error` set.
  static QString decode(const QByteArray& bytes, QString* error);
};

}  // namespace app::ui
