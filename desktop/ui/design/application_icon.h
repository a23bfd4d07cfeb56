#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// An application's icon as its desktop entry names it: a name of the icon
// theme, or a file. `found` tells whether there was one to draw, so the
// view can show its generic symbol instead.
class ApplicationIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString iconName READ iconName WRITE setIconName NOTIFY iconNameChanged)
  Q_PROPERTY(bool found READ found NOTIFY iconNameChanged)

 public:
  explicit ApplicationIcon(QQuickItem* parent = nullptr);
  QString iconName() const { return iconName_; }
  void setIconName(const QString& name);
  bool found() const { return found_; }
  void paint(QPainter* painter) override;

 signals:
  void iconNameChanged();

 private:
  QString iconName_;
  bool found_ = false;
};

}  // namespace app::ui
