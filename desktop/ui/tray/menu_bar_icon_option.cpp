/*
 * Holds the fixed list of tray symbols and finds one by its raw value. Table order is picker
 * order, the first row is the default, and a row pairs the symbol for the unconnected state with
 * the one for the connected state. The text views point at string literals, so a copied option
 * stays valid for the program's life.
 */
#include "desktop/ui/tray/menu_bar_icon_option.h"

#include <array>

#include "desktop/model/language/app_language_controller.h"

namespace app {
namespace {

// The raw value is what gets stored and compared, so renaming one makes saved choices fall back to
// the default; it may differ from the symbol, as "sun" does from "sun.max". A row naming one
// symbol twice, such as "sparkles", looks alike in both states. The size is explicit: a row too
// many fails to compile, while a missing one leaves an empty entry at the end.
constexpr std::array<MenuBarIconOption, 41> kMenuBarIconOptions = {{
    {"paperplane", "Paperplane (Default)", "paperplane", "paperplane.fill"},
    {"bolt", "Lightning", "bolt", "bolt.fill"},
    {"star", "Star", "star", "star.fill"},
    {"heart", "Heart", "heart", "heart.fill"},
    {"flame", "Flame", "flame", "flame.fill"},
    {"sparkles", "Sparkles", "sparkles", "sparkles"},
    {"leaf", "Leaf", "leaf", "leaf.fill"},
    {"drop", "Drop", "drop", "drop.fill"},
    {"snowflake", "Snowflake", "snowflake", "snowflake"},
    {"sun", "Sun", "sun.max", "sun.max.fill"},
    {"moon", "Moon", "moon", "moon.fill"},
    {"cloud", "Cloud", "cloud", "cloud.fill"},
    {"mountain", "Mountain", "mountain.2", "mountain.2.fill"},
    {"circle", "Circle", "circle", "circle.fill"},
    {"square", "Square", "square", "square.fill"},
    {"triangle", "Triangle", "triangle", "triangle.fill"},
    {"diamond", "Diamond", "diamond", "diamond.fill"},
    {"hexagon", "Hexagon", "hexagon", "hexagon.fill"},
    {"seal", "Seal", "seal", "seal.fill"},
    {"halfMoon", "Half Moon", "circle.lefthalf.filled", "circle.lefthalf.filled"},
    {"honeycomb", "Honeycomb", "circle.hexagongrid", "circle.hexagongrid.fill"},
    {"infinity", "Infinity", "infinity", "infinity"},
    {"command", "Command", "command", "command"},
    {"cpu", "CPU", "cpu", "cpu.fill"},
    {"memorychip", "Memory", "memorychip", "memorychip.fill"},
    {"gauge", "Gauge", "gauge.with.needle", "gauge.with.needle.fill"},
    {"fanblades", "Fan", "fanblades", "fanblades.fill"},
    {"gearshape", "Gear", "gearshape", "gearshape.fill"},
    {"terminal", "Terminal", "terminal", "terminal.fill"},
    {"waveform", "Waveform", "waveform", "waveform"},
    {"magicWand", "Magic Wand", "wand.and.stars", "wand.and.stars.inverse"},
    {"key", "Key", "key", "key.fill"},
    {"crown", "Crown", "crown", "crown.fill"},
    {"gamecontroller", "Gamepad", "gamecontroller", "gamecontroller.fill"},
    {"headphones", "Headphones", "headphones", "headphones"},
    {"musicNote", "Music", "music.note", "music.note"},
    {"pawprint", "Paw", "pawprint", "pawprint.fill"},
    {"cat", "Cat", "cat", "cat.fill"},
    {"hare", "Rabbit", "hare", "hare.fill"},
    {"tortoise", "Turtle", "tortoise", "tortoise.fill"},
    {"ellipsis", "Ellipsis", "ellipsis.circle", "ellipsis.circle.fill"},
}};

}  // namespace

QString MenuBarIconOption::title() const {
  // No title is kept here, so reading it again after a language change looks it up anew.
  return AppLanguageController::localized(QString::fromUtf8(titleKey.data(), static_cast<qsizetype>(titleKey.size())));
}

std::span<const MenuBarIconOption> all_menu_bar_icon_options() { return kMenuBarIconOptions; }

const MenuBarIconOption& default_menu_bar_icon_option() { return kMenuBarIconOptions.front(); }

std::optional<MenuBarIconOption> menu_bar_icon_option(std::string_view rawValue) {
  // The match is exact and case-sensitive: "moon" is found, "Moon" and an empty text are not.
  for (const auto& option : kMenuBarIconOptions)
    if (option.rawValue == rawValue) return option;
  return std::nullopt;
}

}  // namespace app
