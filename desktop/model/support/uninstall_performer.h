#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/core/app_group.h"
#include "kit/core/error.h"
#include "kit/core/secret_backend.h"
#include "kit/policies/uninstall_plan.h"

namespace app {

// Where the application keeps what an uninstall removes.
struct UninstallLocations {
  // The application-group data directory: emptied only when it carries
  // the application's marker and sits in a directory named "corvane".
  std::optional<std::filesystem::path> dataDirectory;
  // The providers' configurations ("*.json" files directly inside).
  std::optional<std::filesystem::path> providerConfigurations;
  // Caches and other leftovers, removed whole when present.
  std::vector<std::filesystem::path> residual;
  // What the application installed for this user itself (its desktop
  // entry and type registration, user units of the providers): the last
  // step removes them; the package owns everything else.
  std::vector<std::filesystem::path> installedFiles;
  // The desktop's list of default handlers, where the application named
  // itself the handler of its links; its entries for `desktopEntryName`
  // go with the installed files.
  std::optional<std::filesystem::path> mimeApps;
  std::string desktopEntryName = "corvane.desktop";

  // $XDG_DATA_HOME/corvane/group, $XDG_CONFIG_HOME/corvane/providers,
  // $XDG_CACHE_HOME/corvane and $XDG_CACHE_HOME/Corvane (the toolkit's
  // cache, named after the application), the desktop entry and type under
  // $XDG_DATA_HOME, $XDG_CONFIG_HOME/mimeapps.list and the providers'
  // units under $XDG_CONFIG_HOME/systemd/user (with the usual fallbacks
  // under $HOME).
  static UninstallLocations forCurrentUser();
};

// `text` (a mimeapps.list) without `entry` as a handler: the entry leaves
// every list it is in, and a key left with no handler goes.
std::string mime_apps_without_entry(const std::string& text, std::string_view entry);

// Carries out one uninstall step at a time for AppUninstaller::run. The
// program's own installation is never touched: the package manager owns
// it, so the last step only says so. Every failure becomes the step's
// outcome; nothing throws.
class AppUninstallPerformer final : public kit::UninstallStepPerforming {
 public:
  struct Services {
    // Cancels a pending start-up restore and stops a tunnel that is up.
    std::function<void()> disconnect;
    // Removes the login item (an absent one is no failure).
    std::function<kit::Result<void>()> unregisterLoginItem;
    // Withdraws one provider's rights; none leaves them to the package.
    std::function<kit::UninstallStepOutcome(const std::string& identifier)> deactivate;
    // Stops the application's own diagnostic log before the data directory
    // it writes into is emptied.
    std::function<void()> stopRecording;
    // Named key services whose stored keys are deleted.
    std::vector<std::pair<std::string, std::function<kit::Result<void>()>>> keyServices;
    // Called once the user data is gone: the running application stops
    // writing its settings, so they do not come back before it quits.
    std::function<void()> forgetUserData;
  };

  AppUninstallPerformer(Services services, UninstallLocations locations)
      : services_(std::move(services)), locations_(std::move(locations)) {}

  // May run on any thread: the services that must run on the
  // application's main thread get there themselves.
  kit::UninstallStepOutcome perform(const kit::UninstallStep& step) override;

  // After the application's last write, as it exits from a finished
  // uninstall: removes again what the run removed and the ending
  // application may have written since (its caches, the providers'
  // folder, with `deletedUserData` the data directory's contents, then the
  // data directory itself with its marker, since nothing writes any more).
  void sweepAfterExit(bool deletedUserData);

  static std::string describe(const kit::UninstallStep& step);
  static std::string describe(const kit::UninstallStepOutcome& outcome);

  // The key services of the application's key stores for `keyServices`:
  // each deletes every key of its service in the session's Secret Service
  // (as `connect` reaches it) and in the key files under `root`.
  using SecretConnector = std::function<std::unique_ptr<kit::SecretBackend>(std::string service)>;
  static std::vector<std::pair<std::string, std::function<kit::Result<void>()>>> keyStoreServices(
      kit::AppGroupRoot root, SecretConnector connect);

 private:
  kit::UninstallStepOutcome removeNetworkConfigurations();
  kit::UninstallStepOutcome deleteUserData();
  void cleanResidualFiles();
  kit::UninstallStepOutcome removeInstalledFiles();
  // The data directory's children but its marker; the names that stayed.
  std::vector<std::string> emptyDataDirectory();
  // After the exit: the emptied data folder's marker, the folder and its
  // "corvane" parent when nothing else is left in them.
  void removeDataDirectory();
  // The providers' folder once it holds nothing more.
  void removeEmptyProviderFolder();

  Services services_;
  UninstallLocations locations_;
};

}  // namespace app
