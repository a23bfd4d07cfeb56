#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The window's copy commands: WindowClipboard.copyText(text) clears the
// clipboard and puts the text there as plain text; false without a
// clipboard or for an empty text (nothing changes then).
class WindowClipboard : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(WindowClipboard)
  QML_SINGLETON

 public:
  Q_INVOKABLE static bool copyText(const QString& text);
};

}  // namespace app::ui
