#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <string>

namespace app::ui {

// The one way byte figures become text: powers of two, one decimal for KB
// and MB (a lone ".0" dropped), two for GB, a full stop whatever the
// locale. 1536 -> "1.5 KB", 2048 -> "2 KB/s", 2^30 -> "1.00 GB".
std::string format_byte_rate(std::uint64_t bytes_per_second);
std::string format_byte_count(std::uint64_t bytes);

// The same for QML: ByteFormat.rate(n), ByteFormat.count(n). Negative
// or non-finite figures count as 0.
class ByteFormat : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ByteFormat)
  QML_SINGLETON

 public:
  Q_INVOKABLE static QString rate(double bytesPerSecond);
  Q_INVOKABLE static QString count(double bytes);
};

}  // namespace app::ui
