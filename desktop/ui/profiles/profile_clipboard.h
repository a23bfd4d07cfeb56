#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The system clipboard's plain text for the profile sheets' paste and
// copy actions.
class ProfileClipboard : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // The clipboard's text, or an empty text when it holds none.
  Q_INVOKABLE QString text() const;
  // The clipboard's image as encoded bytes: PNG, JPEG or BMP data as it
  // was put there, else the image the clipboard can build, as PNG. Empty
  // when it holds no image.
  Q_INVOKABLE QByteArray imageData() const;
  // Replaces the clipboard's contents with the text; false without a
  // clipboard.
  Q_INVOKABLE bool setText(const QString& text) const;
};

}  // namespace app::ui
