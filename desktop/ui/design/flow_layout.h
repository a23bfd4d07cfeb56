#pragma once

#include <vector>

#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include "desktop/ui/design/child_layout.h"

namespace app::ui {

struct FlowItem {
  int index = 0;
  QSizeF size;
};
using FlowRows = std::vector<std::vector<FlowItem>>;

// Lines items up in rows, like words in a paragraph: a row takes the next
// item while its width stays within `max_width` (a row exactly as wide
// stays whole); the first item of a row is always taken, so an item wider
// than `max_width` gets a row of its own. No items give one empty row.
FlowRows flow_rows(const std::vector<QSizeF>& sizes, qreal spacing, qreal max_width);
// The size of the rows: the widest row's width, the rows' heights and
// the spacing between them.
QSizeF flow_size(const FlowRows& rows, qreal spacing);

// Wraps its visible children into rows, each child at its ideal size,
// aligned to the leading edge and centred vertically in its row. Its ideal
// width is the one-row width; its ideal height follows the width it is
// given (one row while it has none).
class FlowLayout : public ChildLayout {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskFlowLayout)
  Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

 public:
  explicit FlowLayout(QQuickItem* parent = nullptr);

  qreal spacing() const { return spacing_; }
  void setSpacing(qreal spacing);

  // The size the layout answers for a proposed width (below 1 point, or
  // negative for none: unbounded, one row).
  Q_INVOKABLE QSizeF measure(qreal proposedWidth) const;

 signals:
  void spacingChanged();

 protected:
  void layout() override;

 private:
  std::vector<QSizeF> childSizes() const;

  qreal spacing_ = 8;
};

}  // namespace app::ui
