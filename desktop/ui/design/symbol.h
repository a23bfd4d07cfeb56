#pragma once

#include <QByteArray>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The icon catalog: each symbol name the views use ("magnifyingglass",
// "exclamationmark.triangle.fill" ...) is one SVG of this module, drawn on
// a 24-unit grid with `currentColor` where the tint goes.
QStringList symbol_names();
// The SVG text of `name` with its tint filled in; empty for an unknown name.
QByteArray tinted_symbol(const QString& name, const QColor& color);

// A symbol of the catalog, drawn in one colour and centred in its square.
// An unknown name draws nothing and says so once in the log.
class Symbol : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskSymbol)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(bool known READ known NOTIFY nameChanged)

 public:
  explicit Symbol(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal size() const { return size_; }
  void setSize(qreal size);
  bool known() const;

  void paint(QPainter* painter) override;

 signals:
  void nameChanged();
  void colorChanged();
  void sizeChanged();

 private:
  QString name_;
  QColor color_ = Qt::black;
  qreal size_ = 16;
};

// The catalog for QML: VeskSymbols.names(), VeskSymbols.known(name).
class SymbolCatalog : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskSymbols)
  QML_SINGLETON

 public:
  Q_INVOKABLE QStringList names() const { return symbol_names(); }
  Q_INVOKABLE bool known(const QString& name) const { return !tinted_symbol(name, Qt::black).isEmpty(); }
};

}  // namespace app::ui
