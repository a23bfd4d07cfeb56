/*
 * Shares one line between the first two visible children. The arithmetic sits in a function that
 * knows no items; layout() applies it, keeps the widths for the QML properties and then signals
 * them.
 */
#include "desktop/ui/design/filter_bar_layout.h"

#include <algorithm>
#include <cmath>

namespace app::ui {
namespace {

constexpr qreal kFilterBarGap = 12;
constexpr qreal kFieldMinWidth = 140;
constexpr qreal kFieldMaxWidth = 220;

}  // namespace

FilterBarWidths filter_bar_widths(qreal width, qreal leading_ideal) {
  FilterBarWidths widths;
  // With a filter of ideal width 300: at 500 the field gets the remaining 188; at 400 only 88
  // remain, so it is raised to 140 and the filter shrinks to 248.
  widths.trailing = std::min(std::max(width - leading_ideal - kFilterBarGap, kFieldMinWidth), kFieldMaxWidth);
  widths.leading = std::max(width - widths.trailing - kFilterBarGap, qreal(0));
  return widths;
}

FilterBarLayout::FilterBarLayout(QQuickItem* parent) : ChildLayout(parent) {}

QSizeF FilterBarLayout::measure(qreal proposedWidth) const {
  qreal height = 0;
  for (const QQuickItem* child : laidOutChildren()) height = std::max(height, child->implicitHeight());
  const bool proposed = proposedWidth >= 1 && std::isfinite(proposedWidth);
  return {proposed ? proposedWidth : 0, height};
}

void FilterBarLayout::layout() {
  const QList<QQuickItem*> children = laidOutChildren();
  // Done before the early return, so the ideal height is also right with fewer than two children.
  // The height does not depend on the proposed width, hence -1.
  setImplicitHeight(measure(-1).height());
  if (children.size() < 2) return;
  QQuickItem* filter = children[0];
  QQuickItem* field = children[1];
  widths_ = filter_bar_widths(width(), filter->implicitWidth());
  filter->setSize({widths_.leading, filter->implicitHeight()});
  filter->setPosition({0, height() / 2 - filter->height() / 2});
  field->setSize({widths_.trailing, field->implicitHeight()});
  field->setPosition({width() - widths_.trailing, height() / 2 - field->height() / 2});
  emit laidOut();
}

}  // namespace app::ui
