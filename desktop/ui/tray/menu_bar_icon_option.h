#pragma once

#include <QString>

#include <optional>
#include <span>
#include <string_view>

namespace app {

// One choice of the tray symbol: a plain symbol while not connected and a
// connected one (usually filled), so the icon shows the state.
struct MenuBarIconOption {
  std::string_view rawValue;
  // The English title, a key of the language tables.
  std::string_view titleKey;
  std::string_view symbolName;
  std::string_view connectedSymbolName;

  QString title() const;  // looked up in the current language
  std::string_view symbolFor(bool connected) const { return connected ? connectedSymbolName : symbolName; }
  bool operator==(const MenuBarIconOption& other) const { return rawValue == other.rawValue; }
};

// The 41 choices in the picker's order; the first is the default.
std::span<const MenuBarIconOption> all_menu_bar_icon_options();
const MenuBarIconOption& default_menu_bar_icon_option();
std::optional<MenuBarIconOption> menu_bar_icon_option(std::string_view rawValue);

}  // namespace app
