/*
 * Keeps the colour tokens in one fixed table and turns a token into a paintable colour for light
 * or dark. Callers list the table or look a name up, then pass the token to resolve(), which asks
 * base_colour() for the channels and scales the alpha.
 */
#include "desktop/ui/tokens/colour_tokens.h"

#include <array>

namespace app::ui {
namespace {

// These are copies of the header's constants; a constant not listed here can still be resolved
// directly but is absent from lookups and listings.
constexpr std::array kColourTokens = {
    colours::subtleFill,      colours::hoverFill,   colours::neutralFill,  colours::selectionFill,
    colours::tileFill,        colours::secondaryTint32, colours::blackTint12, colours::blackTint12Alt,
    colours::whiteTint82,     colours::accentTeal,  colours::accentIndigo, colours::accentOrange,
    colours::accentBlue,
};

}  // namespace

std::span<const ColourToken> all_colour_tokens() { return kColourTokens; }

const ColourToken* find_colour_token(std::string_view name) {
  for (const auto& token : kColourTokens)
    if (token.name == name) return &token;
  return nullptr;
}

QColor base_colour(ColourBase base, Appearance appearance) {
  const bool dark = appearance == Appearance::dark;
  switch (base) {
    case ColourBase::secondary:
      return dark ? QColor(235, 235, 245) : QColor(60, 60, 67);
    case ColourBase::accent:
    case ColourBase::blue:
      return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case ColourBase::black:
      return QColor(0, 0, 0);
    case ColourBase::white:
      return QColor(255, 255, 255);
    case ColourBase::quaternaryFill:
      return dark ? QColor(118, 118, 128, 46) : QColor(116, 116, 128, 20);
    case ColourBase::teal:
      return dark ? QColor(64, 200, 224) : QColor(48, 176, 199);
    case ColourBase::indigo:
      return dark ? QColor(94, 92, 230) : QColor(88, 86, 214);
    case ColourBase::orange:
      return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
  }
  return QColor();
}

QColor resolve(const ColourToken& token, Appearance appearance) {
  QColor colour = base_colour(token.base, appearance);
  // Multiplying keeps a base's own alpha: tileFill in light is 20/255 × 1.0, about 0.08, while
  // subtleFill is 1 × 0.06.
  colour.setAlphaF(static_cast<float>(colour.alphaF() * token.opacity));
  return colour;
}

}  // namespace app::ui
