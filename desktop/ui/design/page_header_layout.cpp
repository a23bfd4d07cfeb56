/*
 * Places a title and an accessory side by side, or one above the other when the width cannot hold
 * both. measure() answers for a proposed width and layout() arranges the items at the real one;
 * both take the decision from page_header_stacks(), so they agree for the same width and ideal
 * widths. layout() stores the decision for the `stacked` property before it emits laidOut().
 */
#include "desktop/ui/design/page_header_layout.h"

#include <algorithm>

namespace app::ui {
namespace {

constexpr qreal kHeaderGap = 12;
constexpr qreal kHeaderStackSpacing = 8;

}  // namespace

// An ideal title of 200 and an accessory of 88 need 200 + 12 + 88 = 300: a width of 300 keeps them
// in one row, 299 stacks them.
bool page_header_stacks(qreal title, qreal accessory, qreal width) {
  return accessory != 0 && title + kHeaderGap + accessory > width;
}

PageHeaderLayout::PageHeaderLayout(QQuickItem* parent) : ChildLayout(parent) {}

QSizeF PageHeaderLayout::measure(qreal proposedWidth) {
  const QList<QQuickItem*> children = laidOutChildren();
  if (children.size() < 2) return {0, 0};
  QQuickItem* title = children[0];
  QQuickItem* accessory = children[1];
  const qreal ideal_height = std::max(title->implicitHeight(), accessory->implicitHeight());
  if (proposedWidth < 1) return {0, ideal_height};
  if (!page_header_stacks(title->implicitWidth(), accessory->implicitWidth(), proposedWidth)) {
    return {proposedWidth, ideal_height};
  }
  // Stacked: the heights at the full width (a wrapping title or a flow of
  // controls grows taller when narrower than its ideal).
  title->setWidth(proposedWidth);
  // Both widths must be set before the implicit heights are read. They stay on the items after the
  // call, until layout() sizes them again.
  accessory->setWidth(proposedWidth);
  return {proposedWidth, title->implicitHeight() + kHeaderStackSpacing + accessory->implicitHeight()};
}

void PageHeaderLayout::layout() {
  const QList<QQuickItem*> children = laidOutChildren();
  if (children.size() < 2) return;
  QQuickItem* title = children[0];
  QQuickItem* accessory = children[1];
  const qreal width = this->width();
  stacked_ = page_header_stacks(title->implicitWidth(), accessory->implicitWidth(), width);
  if (stacked_) {
    title->setWidth(width);
    accessory->setWidth(width);
    title->setHeight(title->implicitHeight());
    accessory->setHeight(accessory->implicitHeight());
    title->setPosition({0, 0});
    accessory->setPosition({0, title->height() + kHeaderStackSpacing});
    setImplicitHeight(title->height() + kHeaderStackSpacing + accessory->height());
  } else {
    title->setSize(idealSize(title));
    accessory->setSize(idealSize(accessory));
    const qreal height = std::max(title->height(), accessory->height());
    setImplicitHeight(height);
    // Heights of 20 and 30 give a row of 30, with the title at y = 15 - 10 = 5 and the accessory
    // at 0.
    title->setPosition({0, height / 2 - title->height() / 2});
    accessory->setPosition({width - accessory->width(), height / 2 - accessory->height() / 2});
  }
  emit laidOut();
}

}  // namespace app::ui
