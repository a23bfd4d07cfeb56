#pragma once

#include <QtQml/qqmlregistration.h>

#include "desktop/ui/design/child_layout.h"

namespace app::ui {

// Whether a title of ideal width `title` and an accessory of ideal width
// `accessory` must stack in `width`: only when there is an accessory and
// the two with their 12-point gap do not fit (an exact fit stays side by
// side).
bool page_header_stacks(qreal title, qreal accessory, qreal width);

// The page header's two children, title first: side by side (title at the
// leading edge, accessory at the trailing edge, both at their ideal sizes,
// centred vertically) while they fit, else stacked with 8 points between
// them and the accessory given the full width so its items can wrap.
class PageHeaderLayout : public ChildLayout {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskPageHeaderLayout)
  Q_PROPERTY(bool stacked READ stacked NOTIFY laidOut)

 public:
  explicit PageHeaderLayout(QQuickItem* parent = nullptr);

  bool stacked() const { return stacked_; }
  // The answer for a proposed width (below 1: none): without one, width 0
  // and the taller ideal height.
  Q_INVOKABLE QSizeF measure(qreal proposedWidth);

 signals:
  void laidOut();

 protected:
  void layout() override;

 private:
  bool stacked_ = false;
};

}  // namespace app::ui
