/*
 * Draws the tray image: a symbol, optionally an update dot, and optionally two lines of traffic.
 * statusImage() covers all of these and hands over to renderImage() when no traffic is shown; both
 * get the symbol from a caller-supplied function and place it with draw_symbol(). Without a badge
 * a drawn symbol makes a black template that tinted() can recolour later, while a badge fixes the
 * colours at drawing time. Layout is in points, and the scale decides the pixels.
 */
#include "desktop/ui/tray/status_item_renderer.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

#include "desktop/ui/tray/menu_bar_controllers.h"

// Outside any namespace, as the resource initialiser's name requires.
static void register_tray_symbols() { Q_INIT_RESOURCE(tray_symbols); }

namespace app {
namespace {

constexpr double kStatusHeight = 18;

// Rounds halves away from zero.
double round_half_away(double v) { return std::round(v); }

QImage blank_canvas(QSizeF points, double scale) {
  // Rounding up keeps a fractional edge inside the image: 18 points at scale 1.25 need 22.5 pixels
  // and get 23.
  QImage image(QSize(static_cast<int>(std::ceil(points.width() * scale)), static_cast<int>(std::ceil(points.height() * scale))),
               QImage::Format_ARGB32_Premultiplied);
  // The ratio lets painters work in points; the fill is needed because a new QImage's pixels are
  // uninitialised.
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  return image;
}

// Draws the symbol centred in its column and, with the badge, recolours
// it to the label colour and punches the accent dot with a clear ring
// into its top right corner. Coordinates are the top-left origin's.
void draw_symbol(QPainter& painter, const Symbol& symbol, double maxWidth, double maxHeight, double columnWidth,
                 bool badge, const StatusImageColours& colours) {
  // Shrinks to fit, never enlarges. A 20 by 15 symbol in a 17 by 15 box gets s = 0.85, so 17 by 13
  // after rounding, and sits at x = 1, y = 3 in an 18-point column.
  const double s = std::min({maxWidth / symbol.size.width(), maxHeight / symbol.size.height(), 1.0});
  const double w = round_half_away(symbol.size.width() * s);
  const double h = round_half_away(symbol.size.height() * s);
  const double x = round_half_away((columnWidth - w) / 2);
  const double y = round_half_away((kStatusHeight - h) / 2);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(x, y, w, h), symbol.image);
  if (!badge) return;
  // Source-atop paints where the symbol already has coverage, so the rectangle takes the symbol's
  // shape.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(QRectF(x, y, w, h), colours.label);
  const double bx = columnWidth - 5.5;
  // The dot's top sits 1 point below the canvas's top.
  const double top = kStatusHeight - (kStatusHeight - 6) - 5;
  painter.setRenderHint(QPainter::Antialiasing);
  // Clearing after the recolouring cuts a gap into the symbol, and the dot then goes into it.
  // Clear ignores the brush colour; a 7-point hole around a 5-point dot leaves a 1-point ring.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawEllipse(QRectF(bx - 1, top - 1, 7, 7));
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setBrush(colours.accent);
  painter.drawEllipse(QRectF(bx, top, 5, 5));
}

}  // namespace

std::optional<Symbol> bundled_symbol(std::string_view name, double pointSize, double scale) {
  // Registers the resources once, before the first file is opened from them.
  static const bool registered = [] {
    register_tray_symbols();
    return true;
  }();
  (void)registered;
  QFile file(QStringLiteral(":/corvane/symbols/%1.svg").arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The design system's symbols mark their tint with currentColor; a
  // status image is a template, drawn in black.
  QSvgRenderer svg(file.readAll().replace("currentColor", "#000000"));
  if (!svg.isValid()) return std::nullopt;
  // A symbol's height follows its point size, its width the drawing's
  // aspect.
  const QSizeF box = svg.viewBoxF().size();
  const QSizeF size(pointSize * box.width() / box.height(), pointSize);
  // No device pixel ratio is set, so the drawing fills the raw pixels and the size in points
  // travels beside the image.
  QImage image(QSize(static_cast<int>(std::ceil(size.width() * scale)), static_cast<int>(std::ceil(size.height() * scale))),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter);
  painter.end();
  return Symbol{image, size};
}

StatusImage MenuBarStatusRenderer::renderImage(const SymbolSource& symbols, std::string_view symbolName,
                                               bool showsUpdateBadge, const StatusImageColours& colours, double scale) {
  const QSizeF canvas(showsUpdateBadge ? 22 : 18, kStatusHeight);
  auto symbol = symbols ? symbols(symbolName, 15, scale) : std::nullopt;
  // A missing symbol, or no source at all, gives a blank image of the usual size that is not
  // marked as a template.
  if (!symbol) return StatusImage{blank_canvas(canvas, scale), canvas, false};
  StatusImage out{blank_canvas(canvas, scale), canvas, !showsUpdateBadge};
  QPainter painter(&out.image);
  draw_symbol(painter, *symbol, showsUpdateBadge ? 16 : 17, 15, showsUpdateBadge ? 17 : 18, showsUpdateBadge, colours);
  return out;
}

StatusImage MenuBarStatusRenderer::statusImage(const SymbolSource& symbols, std::string_view symbolName,
                                               bool connected, bool showsUpdateBadge, bool showsTraffic,
                                               std::uint64_t upload, std::uint64_t download,
                                               const StatusImageColours& colours, double scale) {
  if (!showsTraffic) return renderImage(symbols, symbolName, showsUpdateBadge, colours, scale);
  const double totalWidth = showsUpdateBadge ? 78 : 74;
  const double column = showsUpdateBadge ? 21 : 18;
  const QSizeF canvas(totalWidth, kStatusHeight);
  StatusImage out{blank_canvas(canvas, scale), canvas, !showsUpdateBadge};
  QPainter painter(&out.image);
  // Without a symbol the rates are still drawn in the same place.
  if (auto symbol = symbols ? symbols(symbolName, 14, scale) : std::nullopt)
    draw_symbol(painter, *symbol, showsUpdateBadge ? 15 : 16, 14, column, showsUpdateBadge, colours);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // While disconnected, the passed rates are ignored and zeros shown.
  const QString upper = connected ? MenuBarTrafficFormatter::uploadLine(upload) : QStringLiteral("↑ 0 B/s");
  const QString lower = connected ? MenuBarTrafficFormatter::downloadLine(download) : QStringLiteral("↓ 0 B/s");
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(8);
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  // Also restores a pen, which drawing the badge took away. Black suits a template; with the badge
  // the final label colour is needed.
  painter.setPen(showsUpdateBadge ? colours.label : QColor(Qt::black));
  const double x = column + 3;
  const double width = totalWidth - (column + 3) - 1;
  // The upload line is the upper one.
  painter.drawText(QRectF(x, kStatusHeight - 9 - 8.5, width, 8.5), Qt::AlignLeft | Qt::AlignVCenter, upper);
  // The two boxes meet at 9 points: the upper spans 0.5 to 9, this one 9 to 17.5.
  painter.drawText(QRectF(x, kStatusHeight - 0.5 - 8.5, width, 8.5), Qt::AlignLeft | Qt::AlignVCenter, lower);
  return out;
}

QImage MenuBarStatusRenderer::tinted(const StatusImage& image, const QColor& tint) {
  if (!image.isTemplate) return image.image;
  QImage out = image.image;
  QPainter painter(&out);
  // Source-in replaces the colour and keeps the alpha, so soft edges stay soft. Painting detaches
  // the copy, leaving the caller's image untouched.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(out.rect(), tint);
  return out;
}

}  // namespace app
