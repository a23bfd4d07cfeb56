#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kit/core/error.h"

namespace app {

// The application's desktop entry: how the desktop starts it, and the
// registration of its "corvane" link scheme and its profile archives
// (".corvanearchive"). Written for the user under $XDG_DATA_HOME
// (applications/corvane.desktop, mime/packages/corvane.xml), with the
// scheme's default handler set in $XDG_CONFIG_HOME/mimeapps.list; other
// entries of that list are kept as they are. An installed application has
// its entry and types in a system data folder ($XDG_DATA_DIRS): when one
// of those entries starts this executable, no user copy is written (it
// would outlive the package's removal), and a copy an earlier run wrote
// goes.
class DesktopEntry {
 public:
  static constexpr std::string_view kEntryName = "corvane.desktop";
  static constexpr std::string_view kSchemeType = "x-scheme-handler/corvane";
  static constexpr std::string_view kArchiveType = "application/x-corvane-archive";

  DesktopEntry(std::filesystem::path dataHome, std::filesystem::path configHome, std::filesystem::path executable,
               std::vector<std::filesystem::path> systemDataDirs = {});
  // The user's folders, $XDG_DATA_DIRS and this process's executable.
  static DesktopEntry forCurrentUser();

  // Whether an entry of the system data folders starts this executable.
  bool installedSystemWide() const;

  std::string entryText() const;
  std::filesystem::path entryPath() const { return dataHome_ / "applications" / std::string(kEntryName); }
  std::filesystem::path mimeAppsPath() const { return configHome_ / "mimeapps.list"; }
  std::filesystem::path mimePackagePath() const { return dataHome_ / "mime" / "packages" / "corvane.xml"; }

  // Writes what differs from what is there; answers whether anything was
  // written.
  kit::Result<bool> install() const;

 private:
  std::filesystem::path dataHome_;
  std::filesystem::path configHome_;
  std::filesystem::path executable_;
  std::vector<std::filesystem::path> systemDataDirs_;
};

// One argument of a desktop entry's Exec line: double-quoted, with the
// characters special inside quotes escaped and "%" doubled, so spaces and
// quotes in a path stay one argument.
std::string desktop_exec_argument(const std::string& text);

// The program an Exec value starts: its first argument, unquoted (empty
// when the value is malformed).
std::string desktop_exec_program(std::string_view exec);

// The list's text with `type`'s default handler set to `entry` in the
// "[Default Applications]" group (added when missing).
std::string mime_apps_with_default(const std::string& text, std::string_view type, std::string_view entry);

}  // namespace app
