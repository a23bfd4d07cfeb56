/*
 * Blends colours in OKLab and looks up named palette colours for QML. A mix decodes both sRGB
 * colours to linear light, converts them to OKLab, interpolates the three coordinates and runs the
 * steps backwards to sRGB. readable_tint() is that mix at a fixed weight, while the name lookups
 * bypass it and resolve a colour for the light or dark appearance.
 */
#include "desktop/ui/design/readable_tint.h"

#include <algorithm>
#include <cmath>

#include "desktop/ui/tokens/colour_tokens.h"

namespace app::ui {
namespace {

struct Oklab {
  double l, a, b;
};

double srgb_to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double c) {
  // A channel computed from OKLab can fall a little below 0 or above 1; the clamp brings it back
  // into the range an sRGB colour can hold.
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

Oklab to_oklab(const QColor& color) {
  const QColor rgb = color.toRgb();
  const double r = srgb_to_linear(rgb.redF());
  const double g = srgb_to_linear(rgb.greenF());
  const double b = srgb_to_linear(rgb.blueF());
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Undoes to_oklab(): the inverse matrix, cubes to reverse the cube roots, then the matrix back to
// linear RGB.
QColor from_oklab(const Oklab& lab, double alpha) {
  const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
  const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
  const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
  const double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  const double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return QColor::fromRgbF(linear_to_srgb(r), linear_to_srgb(g), linear_to_srgb(b), alpha);
}

}  // namespace

QColor mix_perceptual(const QColor& color, const QColor& toward, double weight) {
  // A weight beyond the range gives one of the two end colours instead of extrapolating past it.
  weight = std::clamp(weight, 0.0, 1.0);
  const Oklab from = to_oklab(color);
  const Oklab to = to_oklab(toward);
  const Oklab mixed{from.l + (to.l - from.l) * weight, from.a + (to.a - from.a) * weight,
                    from.b + (to.b - from.b) * weight};
  // The alpha of `toward` plays no part in the result.
  return from_oklab(mixed, color.toRgb().alphaF());
}

QColor readable_tint(const QColor& color, bool dark) {
  // Black on a dark appearance reaches lightness 0.6, which cubes to 0.216 in linear light and
  // encodes to about 0.50 per sRGB channel, a middle grey.
  return dark ? mix_perceptual(color, Qt::white, 0.6) : mix_perceptual(color, Qt::black, 0.55);
}

QColor ColorMath::token(const QString& name, bool dark) const {
  // Named so that the bytes outlive the string_view passed to the lookup.
  const QByteArray utf8 = name.toUtf8();
  const ColourToken* found = find_colour_token(std::string_view(utf8.constData(), utf8.size()));
  return found ? resolve(*found, dark ? Appearance::dark : Appearance::light) : QColor();
}

QColor ColorMath::base(const QString& name, bool dark) const {
  static const std::pair<const char*, ColourBase> kColourBases[] = {
      {"secondary", ColourBase::secondary}, {"accent", ColourBase::accent}, {"blue", ColourBase::blue},
      {"teal", ColourBase::teal},           {"indigo", ColourBase::indigo}, {"orange", ColourBase::orange},
      {"quaternaryFill", ColourBase::quaternaryFill}, {"black", ColourBase::black}, {"white", ColourBase::white},
  };
  for (const auto& [base_name, base] : kColourBases) {
    if (name == QLatin1String(base_name)) return base_colour(base, dark ? Appearance::dark : Appearance::light);
  }
  // The names match exactly, case included; an unknown one gives an invalid colour.
  return QColor();
}

}  // namespace app::ui
