/*
 * Switches launch at login on and off by writing, reading and removing one desktop entry. The file
 * is the only state: status reads it anew on each call, so edits made by the desktop or the user
 * count at once. entryText writes the marker line that status later looks for, so the two must
 * agree.
 */
#include "desktop/platform/xdg_autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/platform/desktop_entry.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Compared with whole lines, so even a space around the equals sign makes the entry not ours.
constexpr std::string_view kAutostartMarker = "X-Corvane-Autostart=true";

}  // namespace

XdgAutostart::XdgAutostart(fs::path autostartDirectory, fs::path executable)
    : directory_(std::move(autostartDirectory)), executable_(std::move(executable)) {}

fs::path XdgAutostart::standardDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored; HOME=/home/a then gives
  // /home/a/.config/autostart.
  if (config && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config" / "autostart";
}

XdgAutostart XdgAutostart::forCurrentUser() {
  std::error_code ec;
  // If the link cannot be read, the bare program name is used, which leaves finding it to the
  // search path at login.
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return XdgAutostart(standardDirectory(), ec ? fs::path("corvane") : self);
}

std::string XdgAutostart::entryText() const {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Corvane\n"
       << "Exec=" << desktop_exec_argument(executable_.string()) << " --autostart\n"
       << "Icon=corvane\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n"
       << kAutostartMarker << "\n";
  return text.str();
}

LoginItemStatus XdgAutostart::status() const {
  std::ifstream in(entryPath());
  if (!in) return LoginItemStatus::notRegistered;
  std::string line;
  bool ours = false;
  bool hidden = false;
  while (std::getline(in, line)) {
    if (line == kAutostartMarker) ours = true;
    // Either line switches the entry off wherever it stands, before or after the marker.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
  }
  if (!ours || hidden) return LoginItemStatus::notRegistered;
  return LoginItemStatus::enabled;
}

kit::Result<void> XdgAutostart::registerItem() {
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) return kit::make_error("autostartUnavailable", "The autostart folder " + directory_.string() + " cannot be created.");
  // Written beside and renamed, so a half-written entry never starts anything.
  const auto temporary = directory_ / (std::string(kEntryName) + ".tmp" + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << entryText();
    // A failed open or write also shows here, since the stream stays failed; flushing brings out
    // errors such as a full disk before the rename.
    if (!out.flush()) {
      fs::remove(temporary, ec);
      return kit::make_error("autostartUnavailable", "The autostart entry cannot be written in " + directory_.string() + ".");
    }
  }
  fs::rename(temporary, entryPath(), ec);
  if (ec) {
    fs::remove(temporary, ec);
    return kit::make_error("autostartUnavailable", "The autostart entry cannot be written in " + directory_.string() + ".");
  }
  return kit::ok();
}

kit::Result<void> XdgAutostart::unregisterItem() {
  std::error_code ec;
  // Removing an entry that does not exist sets no error, so unregistering twice succeeds.
  fs::remove(entryPath(), ec);
  if (ec) return kit::make_error("autostartUnavailable", "The autostart entry " + entryPath().string() + " cannot be removed.");
  return kit::ok();
}

}  // namespace app
