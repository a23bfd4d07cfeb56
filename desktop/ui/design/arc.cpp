/*
 * Strokes part of a circle with QPainter; the one signal shared by colour, line width and span is
 * connected to a repaint.
 */
#include "desktop/ui/design/arc.h"

#include <QPainter>

namespace app::ui {

Arc::Arc(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &Arc::changed, this, [this] { update(); });
}

void Arc::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(color_, line_width_, Qt::SolidLine, Qt::RoundCap));
  // A pen is centred on its path, so a 4 wide line needs 2 of inset to stay inside the item.
  const qreal inset = line_width_ / 2;
  const QRectF circle = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
  // QPainter angles run counter-clockwise in sixteenths of a degree.
  painter->drawArc(circle, 0, -static_cast<int>(span_ * 360 * 16));
}

}  // namespace app::ui
