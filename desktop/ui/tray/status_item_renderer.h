#pragma once

#include <QColor>
#include <QImage>
#include <QSizeF>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace app {

// A symbol drawn at a point size: its image (at the given pixel scale)
// and its size in points; none for a name the library lacks.
struct Symbol {
  QImage image;
  QSizeF size;
};
using SymbolSource = std::function<std::optional<Symbol>(std::string_view name, double pointSize, double scale)>;
// The application's own symbols (SVGs compiled in).
std::optional<Symbol> bundled_symbol(std::string_view name, double pointSize, double scale);

// The tray's status image. A template image is drawn in black and tinted
// by whoever shows it (only its opacity counts); an image with the update
// badge keeps its own colours.
struct StatusImage {
  QImage image;        // at `scale` pixels per point
  QSizeF size;         // in points
  bool isTemplate = false;
};

struct StatusImageColours {
  QColor label = QColor(28, 28, 30);
  QColor accent = QColor(0, 122, 255);
};

struct MenuBarStatusRenderer {
  // The symbol alone: 18 x 18 points, 22 x 18 with the badge; an empty
  // image of that size for an unknown symbol.
  static StatusImage renderImage(const SymbolSource& symbols, std::string_view symbolName, bool showsUpdateBadge,
                                 const StatusImageColours& colours = {}, double scale = 2);
  // With the traffic display the symbol's column is followed by two rate
  // lines (74 x 18, 78 x 18 with the badge); without it, renderImage().
  static StatusImage statusImage(const SymbolSource& symbols, std::string_view symbolName, bool connected,
                                 bool showsUpdateBadge, bool showsTraffic, std::uint64_t upload,
                                 std::uint64_t download, const StatusImageColours& colours = {}, double scale = 2);
  // A template image in `tint`, anything else unchanged.
  static QImage tinted(const StatusImage& image, const QColor& tint);
};

}  // namespace app
