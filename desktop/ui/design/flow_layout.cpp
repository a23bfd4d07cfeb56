/*
 * Breaks sizes into rows and measures them in two plain functions, which both measure() and
 * layout() use, so the size answered for a width agrees with the placing at that width. Rows refer
 * to items by index, so the sizes and the children must come from the same visible list in the
 * same order.
 */
#include "desktop/ui/design/flow_layout.h"

#include <algorithm>
#include <limits>

namespace app::ui {

FlowRows flow_rows(const std::vector<QSizeF>& sizes, qreal spacing, qreal max_width) {
  FlowRows rows(1);
  qreal row_width = 0;
  for (int index = 0; index < static_cast<int>(sizes.size()); ++index) {
    const QSizeF size = sizes[index];
    const bool row_empty = rows.back().empty();
    // Spacing counts only between items. With spacing 8 and a limit of 100, widths 40 and 50 make
    // 98 and share a row; a further 30 would make 136 and starts the next one.
    const qreal candidate = row_empty ? size.width() : row_width + spacing + size.width();
    if (!row_empty && max_width < candidate) {
      rows.push_back({{index, size}});
      row_width = size.width();
    } else {
      rows.back().push_back({index, size});
      row_width = candidate;
    }
  }
  return rows;
}

QSizeF flow_size(const FlowRows& rows, qreal spacing) {
  qreal width = 0;
  qreal height = 0;
  for (const auto& row : rows) {
    qreal row_width = 0;
    qreal row_height = 0;
    for (const FlowItem& item : row) {
      row_width += item.size.width();
      row_height = std::max(row_height, item.size.height());
    }
    // An empty row has no gaps; without the check it would count as minus one.
    if (!row.empty()) row_width += spacing * (static_cast<qreal>(row.size()) - 1);
    width = std::max(width, row_width);
    height += row_height;
  }
  // Two rows 20 high with spacing 8 give 48. The single empty row that stands for no items adds no
  // spacing.
  height += spacing * (static_cast<qreal>(rows.size()) - 1);
  return {width, height};
}

FlowLayout::FlowLayout(QQuickItem* parent) : ChildLayout(parent) {}

void FlowLayout::setSpacing(qreal spacing) {
  if (spacing_ == spacing) return;
  spacing_ = spacing;
  emit spacingChanged();
  polish();
}

std::vector<QSizeF> FlowLayout::childSizes() const {
  std::vector<QSizeF> sizes;
  for (const QQuickItem* child : laidOutChildren()) sizes.push_back(idealSize(child));
  return sizes;
}

QSizeF FlowLayout::measure(qreal proposedWidth) const {
  const qreal max_width = proposedWidth < 1 ? std::numeric_limits<qreal>::infinity() : proposedWidth;
  return flow_size(flow_rows(childSizes(), spacing_, max_width), spacing_);
}

void FlowLayout::layout() {
  const QList<QQuickItem*> children = laidOutChildren();
  const std::vector<QSizeF> sizes = childSizes();
  const qreal one_row = flow_size(flow_rows(sizes, spacing_, std::numeric_limits<qreal>::infinity()), spacing_).width();
  // Taken from the unbounded row, never from the current width, so wrapping does not shrink the
  // ideal width.
  setImplicitWidth(one_row);
  const qreal bounds = hasProposedWidth() ? width() : one_row;
  const FlowRows rows = flow_rows(sizes, spacing_, bounds);
  qreal y = 0;
  for (const auto& row : rows) {
    qreal row_height = 0;
    for (const FlowItem& item : row) row_height = std::max(row_height, item.size.height());
    qreal x = 0;
    for (const FlowItem& item : row) {
      QQuickItem* child = children[item.index];
      child->setSize(item.size);
      // In a row 30 high, an item 20 high starts 5 below the row's top.
      child->setPosition({x, y + row_height / 2 - item.size.height() / 2});
      x += item.size.width() + spacing_;
    }
    y += row_height + spacing_;
  }
  // Measured from the rows just placed, so a narrower width that wraps more reports a greater
  // ideal height.
  setImplicitHeight(flow_size(rows, spacing_).height());
}

}  // namespace app::ui
