#include "desktop/ui/design/application_icon.h"

#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QQuickWindow>

namespace app::ui {
namespace {

QIcon icon_named(const QString& name) {
  if (name.isEmpty()) return {};
  // A file named by its path; else the theme's icon of that name.
  if (name.startsWith(QLatin1Char('/'))) return QFileInfo(name).isFile() ? QIcon(name) : QIcon();
  return QIcon::fromTheme(name);
}

}  // namespace

ApplicationIcon::ApplicationIcon(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ApplicationIcon::setIconName(const QString& name) {
  if (name == iconName_) return;
  iconName_ = name;
  const QIcon icon = icon_named(name);
  // The theme lookup answers a non-null icon without sizes when no theme
  // has it.
  found_ = !icon.isNull() && !icon.availableSizes().isEmpty();
  emit iconNameChanged();
  update();
}

void ApplicationIcon::paint(QPainter* painter) {
  if (!found_) return;
  const QIcon icon = icon_named(iconName_);
  const QSize size(qRound(width()), qRound(height()));
  const qreal scale = window() ? window()->devicePixelRatio() : 1.0;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawPixmap(QRectF(0, 0, width(), height()), icon.pixmap(size, scale), QRectF());
}

}  // namespace app::ui
