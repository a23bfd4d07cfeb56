/*
 * Reads and writes the system clipboard for QML, checking for a null clipboard first, so that its
 * absence gives empty data or false. Image bytes are passed on as they were offered where
 * possible, and encoded here only when none of the listed formats is present.
 */
#include "desktop/ui/profiles/profile_clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace app::ui {

QString ProfileClipboard::text() const {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

QByteArray ProfileClipboard::imageData() const {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
  if (!data) return {};
  // The order is a preference: when both PNG and JPEG are offered, the PNG bytes are returned.
  for (const char* format : {"image/png", "image/jpeg", "image/bmp"}) {
    if (data->hasFormat(QLatin1String(format))) return data->data(QLatin1String(format));
  }
  if (!data->hasImage()) return {};
  const QImage image = qvariant_cast<QImage>(data->imageData());
  if (image.isNull()) return {};
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

bool ProfileClipboard::setText(const QString& text) const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->clear();
  clipboard->setText(text);
  return true;
}

}  // namespace app::ui
