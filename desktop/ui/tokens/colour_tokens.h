#pragma once

#include <QColor>

#include <span>
#include <string_view>

namespace app::ui {

enum class Appearance { light, dark };

// The colours a token starts from; each has a light and a dark value.
enum class ColourBase { secondary, accent, black, white, quaternaryFill, teal, indigo, orange, blue };

// A shared colour of the views: a base colour at an opacity.
struct ColourToken {
  std::string_view name;
  ColourBase base;
  double opacity;
};

// Every view refers to these by name; two pairs are equal in value but
// kept apart so either can change alone.
namespace colours {
inline constexpr ColourToken subtleFill{"subtleFill", ColourBase::secondary, 0.06};
inline constexpr ColourToken hoverFill{"hoverFill", ColourBase::secondary, 0.12};
inline constexpr ColourToken neutralFill{"neutralFill", ColourBase::secondary, 0.12};
inline constexpr ColourToken selectionFill{"selectionFill", ColourBase::accent, 0.16};
inline constexpr ColourToken tileFill{"tileFill", ColourBase::quaternaryFill, 1.0};
inline constexpr ColourToken secondaryTint32{"secondaryTint32", ColourBase::secondary, 0.32};
inline constexpr ColourToken blackTint12{"blackTint12", ColourBase::black, 0.12};
inline constexpr ColourToken blackTint12Alt{"blackTint12Alt", ColourBase::black, 0.12};
inline constexpr ColourToken whiteTint82{"whiteTint82", ColourBase::white, 0.82};
inline constexpr ColourToken accentTeal{"accentTeal", ColourBase::teal, 1.0};
inline constexpr ColourToken accentIndigo{"accentIndigo", ColourBase::indigo, 1.0};
inline constexpr ColourToken accentOrange{"accentOrange", ColourBase::orange, 1.0};
inline constexpr ColourToken accentBlue{"accentBlue", ColourBase::blue, 1.0};
}  // namespace colours

std::span<const ColourToken> all_colour_tokens();
const ColourToken* find_colour_token(std::string_view name);

// The base colour in an appearance, fully opaque (the quaternary fill
// carries its own alpha).
QColor base_colour(ColourBase base, Appearance appearance);
// The token's colour in an appearance: the base with the token's opacity
// multiplied into its alpha.
QColor resolve(const ColourToken& token, Appearance appearance);

}  // namespace app::ui
