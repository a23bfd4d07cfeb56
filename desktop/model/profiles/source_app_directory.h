#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/values/source_app_identity.h"

namespace app {

// An installed application as its desktop entry describes it: the name the
// desktop shows, its icon (a theme name or a file), and the program its
// Exec line starts, resolved to the file it runs (links followed).
struct DesktopApplication {
  std::string name;
  std::string icon;
  std::filesystem::path program;
  bool operator==(const DesktopApplication&) const = default;
};

// The source applications of connections, named as the desktop names them:
// a process's executable is looked up among the desktop entries (their
// Exec program, symbolic links followed, so /usr/bin/firefox finds the
// program it points to) for the entry's Name and Icon; without an entry
// the file name stands. Presentations are kept (at most 1024; a miss when
// full starts the cache over), so the connections list asks as often as it
// draws.
class SourceAppDirectory {
 public:
  static constexpr std::size_t kLimit = 1024;

  // How one source application of a connection is shown, and the key its
  // application rule is stored under.
  struct Presentation {
    std::optional<kit::SourceAppIdentity> identity;
    std::string displayName;
    std::string detail;
    // The icon of the app's desktop entry; empty when it has none.
    std::string icon;

    bool isUnknown() const { return !identity; }
    // The icon cache's key: the identity's grouping key, "unknown" without.
    std::string iconKey() const { return identity ? identity->groupingKey : "unknown"; }
    struct RuleKey {
      std::optional<std::string> bundleIdentifier;
      std::optional<std::string> bundlePath;
      bool operator==(const RuleKey&) const = default;
    };
    std::optional<RuleKey> ruleKey() const;
    bool operator==(const Presentation&) const = default;
  };

  // The folders whose "applications" subfolders hold desktop entries, the
  // first the most important ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
  explicit SourceAppDirectory(std::vector<std::filesystem::path> dataDirs);
  static std::vector<std::filesystem::path> userDataDirs();
  // The app's one directory over userDataDirs(), made on first use; the
  // rules page and the connections page ask it (GUI thread only).
  static SourceAppDirectory& shared();

  const Presentation& presentation(const std::string& signingIdentifier, const std::string& executablePath);
  Presentation makePresentation(const std::string& signingIdentifier, const std::string& executablePath);
  std::size_t cachedCount() const { return presentations_.size(); }

  // The applications a user can pick: shown entries that start a program
  // found on this computer, by name.
  std::vector<DesktopApplication> installedApplications();
  // The entry whose program is this file; none when no entry starts it.
  std::optional<DesktopApplication> applicationFor(const std::filesystem::path& executable);
  // Read the entries again (the next lookup reads them).
  void reload();

 private:
  void load();

  std::vector<std::filesystem::path> dataDirs_;
  bool loaded_ = false;
  std::vector<DesktopApplication> applications_;
  std::map<std::string, std::size_t> byProgram_;  // canonical program path -> application
  std::map<std::pair<std::string, std::string>, Presentation> presentations_;
};

// A desktop entry's [Desktop Entry] group: Name, Icon, Exec, TryExec and
// whether it is hidden (NoDisplay, Hidden, a type other than Application);
// none when the text is no entry.
struct DesktopEntryFields {
  std::string name;
  std::string icon;
  std::string exec;
  std::string tryExec;
  bool hidden = false;
};
std::optional<DesktopEntryFields> parse_desktop_entry(const std::string& text);

}  // namespace app
