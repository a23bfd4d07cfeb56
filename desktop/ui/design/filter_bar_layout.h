#pragma once

#include <QtQml/qqmlregistration.h>

#include "desktop/ui/design/child_layout.h"

namespace app::ui {

struct FilterBarWidths {
  qreal leading = 0;
  qreal trailing = 0;
};

// Shares `width` between a filter control of ideal width `leading_ideal`
// and a field: the field gets what is left after 12 points of gap, kept
// between 140 and 220 points; the filter gets the rest, never below 0.
FilterBarWidths filter_bar_widths(qreal width, qreal leading_ideal);

// A filter control at the leading edge and a field at the trailing edge,
// on one line that never wraps. Its ideal height is the taller child's;
// it has no ideal width of its own (it takes the width it is given).
class FilterBarLayout : public ChildLayout {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskFilterBarLayout)
  Q_PROPERTY(qreal leadingWidth READ leadingWidth NOTIFY laidOut)
  Q_PROPERTY(qreal trailingWidth READ trailingWidth NOTIFY laidOut)

 public:
  explicit FilterBarLayout(QQuickItem* parent = nullptr);

  qreal leadingWidth() const { return widths_.leading; }
  qreal trailingWidth() const { return widths_.trailing; }
  Q_INVOKABLE QSizeF measure(qreal proposedWidth) const;

 signals:
  void laidOut();

 protected:
  void layout() override;

 private:
  FilterBarWidths widths_;
};

}  // namespace app::ui
