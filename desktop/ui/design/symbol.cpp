/*
 * Draws named SVG icons from the application's resources in a chosen colour. symbol_source() loads
 * and caches the raw text, tinted_symbol() fills the colour into a copy, and Symbol::paint()
 * renders that copy. A missing icon is represented by empty text throughout, which is what known()
 * tests and what makes paint() return early.
 */
#include "desktop/ui/design/symbol.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

namespace app::ui {
namespace {

Q_LOGGING_CATEGORY(symbolLog, "corvane.design.symbol")

const QString kSymbolDirectory = QStringLiteral(":/qt/qml/Corvane/DesignCore/icons/");

QByteArray symbol_source(const QString& name) {
  static QHash<QString, QByteArray> sources;
  auto found = sources.constFind(name);
  if (found != sources.constEnd()) return *found;
  QFile file(kSymbolDirectory + name + QStringLiteral(".svg"));
  QByteArray text;
  if (!name.isEmpty() && file.open(QIODevice::ReadOnly)) text = file.readAll();
  // Failures are stored as well, as empty text, so an unknown name tries the resource once and is
  // answered from the cache afterwards.
  sources.insert(name, text);
  return text;
}

}  // namespace

QStringList symbol_names() {
  QStringList names;
  const QStringList files = QDir(kSymbolDirectory).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
  for (const QString& file : files) names.append(file.chopped(4));
  return names;
}

QByteArray tinted_symbol(const QString& name, const QColor& color) {
  QByteArray text = symbol_source(name);
  if (text.isEmpty()) return text;
  // HexRgb leaves the alpha out; paint() applies it as opacity instead. The replacement changes
  // this copy and leaves the cached source with its placeholder.
  return text.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
}

Symbol::Symbol(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(size_, size_);
  setAntialiasing(true);
}

void Symbol::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  // known() reads `name_`, so the new name must be stored before this check.
  if (!known() && !name.isEmpty()) {
    // Shared by all Symbol items, so many icons with the same wrong name log one warning between
    // them.
    static QSet<QString> reported;
    if (!reported.contains(name)) {
      reported.insert(name);
      qCWarning(symbolLog) << "no symbol named" << name;
    }
  }
  emit nameChanged();
  update();
}

void Symbol::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  emit colorChanged();
  update();
}

void Symbol::setSize(qreal size) {
  if (qFuzzyCompare(size_, size)) return;
  size_ = size;
  setImplicitSize(size, size);
  emit sizeChanged();
  update();
}

bool Symbol::known() const { return !symbol_source(name_).isEmpty(); }

void Symbol::paint(QPainter* painter) {
  const QByteArray text = tinted_symbol(name_, color_);
  if (text.isEmpty()) return;
  QSvgRenderer renderer(text);
  // An item of 30 by 20 gets a square of side 20 at x = 5, y = 0.
  const qreal side = std::min(width(), height());
  const QRectF square((width() - side) / 2, (height() - side) / 2, side, side);
  painter->setOpacity(color_.alphaF());
  painter->setRenderHint(QPainter::Antialiasing);
  renderer.render(painter, square);
}

}  // namespace app::ui
