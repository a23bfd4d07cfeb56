#pragma once

#include <QList>
#include <QQuickItem>
#include <QSizeF>

namespace app::ui {

// The shared base of the module's custom layouts: it watches its visible
// children (added, removed, shown, hidden, their ideal sizes changing) and
// its own width, and lays them out once per frame in `layout()`. An item's
// ideal size is its implicit size. Changes the layout itself causes while
// placing (a wrapped text growing taller at its new width) do not schedule
// another pass on their own; `layout()` reads what it needs afterwards.
class ChildLayout : public QQuickItem {
  Q_OBJECT

 public:
  explicit ChildLayout(QQuickItem* parent = nullptr);

  // Lays the children out now rather than at the next frame.
  Q_INVOKABLE void layoutNow() { updatePolish(); }

 protected:
  virtual void layout() = 0;

  // The children that take part, in order: the visible ones.
  QList<QQuickItem*> laidOutChildren() const;
  static QSizeF idealSize(const QQuickItem* item) { return {item->implicitWidth(), item->implicitHeight()}; }
  // The item's width was given by its parent (not taken from its ideal).
  bool hasProposedWidth() const { return widthValid(); }

  void updatePolish() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& next, const QRectF& previous) override;
  void componentComplete() override;

 private:
  void watch(QQuickItem* child);
  void schedule();

  bool placing_ = false;
};

}  // namespace app::ui
