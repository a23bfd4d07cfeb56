#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The system clipboard's plain text for the profile sheets' paste actions.
class ProfileClipboard : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // The clipboard's text, or an empty text when it holds none.
  Q_INVOKABLE QString text() const;
};

}  // namespace app::ui
