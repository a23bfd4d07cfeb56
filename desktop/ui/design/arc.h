#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The first `span` (a fraction) of a circle's outline inscribed in the
// item, from three o'clock clockwise, with round caps; rotate the item to
// move its start.
class Arc : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskArc)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
  Q_PROPERTY(qreal lineWidth MEMBER line_width_ NOTIFY changed)
  Q_PROPERTY(qreal span MEMBER span_ NOTIFY changed)

 public:
  explicit Arc(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QColor color_ = Qt::black;
  qreal line_width_ = 1.5;
  qreal span_ = 0.3;
};

}  // namespace app::ui
