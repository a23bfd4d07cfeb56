#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The application's byte texts for QML: ByteFormat.rate(n) and
// ByteFormat.count(n), from the one formatter of the traffic figures
// (format_byte_rate, format_byte_count). Negative or non-finite figures
// count as 0.
class ByteFormat : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ByteFormat)
  QML_SINGLETON

 public:
  Q_INVOKABLE static QString rate(double bytesPerSecond);
  Q_INVOKABLE static QString count(double bytes);
};

}  // namespace app::ui
