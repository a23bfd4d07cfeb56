#pragma once

#include <filesystem>
#include <string>

#include "desktop/model/platform/platform_services.h"

namespace app {

// Launch at login through XDG autostart: a desktop entry for the
// application in $XDG_CONFIG_HOME/autostart (~/.config/autostart). The
// entry is ours when it carries our marker key; a "Hidden=true" entry (a
// desktop's way to switch an autostart off) counts as not registered.
class XdgAutostart final : public LoginItemService {
 public:
  static constexpr std::string_view kEntryName = "corvane.desktop";

  // `executable`: the program the entry starts (absolute path).
  XdgAutostart(std::filesystem::path autostartDirectory, std::filesystem::path executable);
  // The user's autostart folder and this process's executable.
  static XdgAutostart forCurrentUser();
  static std::filesystem::path standardDirectory();

  LoginItemStatus status() const override;
  kit::Result<void> registerItem() override;
  kit::Result<void> unregisterItem() override;

  std::filesystem::path entryPath() const { return directory_ / std::string(kEntryName); }
  // The entry's text: Exec quotes the path by the desktop-entry quoting
  // rules, so spaces and quotes in it stay one argument.
  std::string entryText() const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path executable_;
};

}  // namespace app
