/*
 * Gathers the changes that call for a new layout into one polish request, which Qt Quick answers
 * by calling updatePolish() before the frame is drawn, and that runs the subclass's layout().
 * While it runs, placing_ makes schedule() ignore the changes that the placing itself causes.
 */
#include "desktop/ui/design/child_layout.h"

namespace app::ui {

ChildLayout::ChildLayout(QQuickItem* parent) : QQuickItem(parent) {}

QList<QQuickItem*> ChildLayout::laidOutChildren() const {
  QList<QQuickItem*> children;
  for (QQuickItem* child : childItems()) {
    if (child->isVisible()) children.append(child);
  }
  return children;
}

void ChildLayout::watch(QQuickItem* child) {
  connect(child, &QQuickItem::implicitWidthChanged, this, &ChildLayout::schedule);
  connect(child, &QQuickItem::implicitHeightChanged, this, &ChildLayout::schedule);
  connect(child, &QQuickItem::visibleChanged, this, &ChildLayout::schedule);
}

void ChildLayout::schedule() {
  if (placing_) return;
  polish();
}

void ChildLayout::updatePolish() {
  placing_ = true;
  layout();
  placing_ = false;
}

void ChildLayout::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    watch(data.item);
    schedule();
  } else if (change == ItemChildRemovedChange) {
    // A removed child can live on under another parent, and its signals must then no longer reach
    // this layout.
    disconnect(data.item, nullptr, this, nullptr);
    schedule();
  }
  QQuickItem::itemChange(change, data);
}

void ChildLayout::geometryChange(const QRectF& next, const QRectF& previous) {
  QQuickItem::geometryChange(next, previous);
  if (next.width() != previous.width()) schedule();
}

void ChildLayout::componentComplete() {
  QQuickItem::componentComplete();
  // Lay out at once, so a view's first frame (and the implicit size its
  // parent reads) is already final.
  updatePolish();
}

}  // namespace app::ui
