/*
 * Carries out uninstall steps on the file system and through injected callbacks, and turns each
 * result into an outcome. perform sends a step to a helper or a callback; the helpers for user
 * data and installed files collect the names that would not go, so one stubborn entry does not
 * keep the rest. sweepAfterExit later runs several of the same helpers again, which is why they
 * treat a path that is already gone as success. The data directory's marker ties the two passes
 * together: the first leaves it in place so that the second can still recognise the folder.
 */
#include "desktop/model/support/uninstall_performer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kit/core/app_group.h"
#include "kit/core/app_log.h"
#include "kit/core/profile_key_store.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const kit::Logger& uninstall_log() {
  static const kit::Logger logger(kit::LogCategory::appRuntime);
  return logger;
}

// Only an absolute value counts; an unset, empty or relative variable gives the fallback. With
// XDG_CACHE_HOME=cache and HOME=/home/u the result for ".cache" is /home/u/.cache. With HOME unset
// the path lies under /nonexistent, rather than relative to the working directory.
fs::path uninstall_base(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/nonexistent") / fallback;
}

std::string uninstall_join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Works line by line and keeps the order. Without corvane.desktop, "x=corvane.desktop;b.desktop;"
// becomes "x=b.desktop;", while "x=corvane.desktop" disappears.
std::string mime_apps_without_entry(const std::string& text, std::string_view entry) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    // Section headers, comments, blank lines and lines with no "=" hold no handler list and are
    // copied as they are.
    if (line.empty() || line.front() == '[' || line.front() == '#' || equals == std::string::npos) {
      out += line + "\n";
      continue;
    }
    // "type=a.desktop;b.desktop;": the list without the entry.
    std::string handlers;
    std::istringstream values(line.substr(equals + 1));
    for (std::string value; std::getline(values, value, ';');)
      if (!value.empty() && value != entry) handlers += value + ";";
    if (handlers.empty()) continue;
    // Each handler was added with a ";" after it, so the last one is taken off when the line did
    // not end in one: "x=a;b" stays "x=a;b".
    if (line.back() != ';') handlers.pop_back();
    out += line.substr(0, equals + 1) + handlers + "\n";
  }
  return out;
}

UninstallLocations UninstallLocations::forCurrentUser() {
  UninstallLocations out;
  // When no standard path is found, dataDirectory stays empty and the helpers that clear it do
  // nothing.
  if (auto data = kit::AppGroupRoot::standard_path(); data.ok()) out.dataDirectory = *data;
  out.providerConfigurations = uninstall_base("XDG_CONFIG_HOME", ".config") / "corvane" / "providers";
  out.residual.push_back(uninstall_base("XDG_CACHE_HOME", ".cache") / "corvane");
  out.residual.push_back(uninstall_base("XDG_CACHE_HOME", ".cache") / "Corvane");
  out.mimeApps = uninstall_base("XDG_CONFIG_HOME", ".config") / "mimeapps.list";
  const fs::path data = uninstall_base("XDG_DATA_HOME", ".local/share");
  const fs::path units = uninstall_base("XDG_CONFIG_HOME", ".config") / "systemd" / "user";
  out.installedFiles = {data / "applications" / "corvane.desktop", data / "mime" / "packages" / "corvane.xml",
                        units / "corvane-packet-tunnel.service", units / "corvane-transparent-proxy.service"};
  return out;
}

std::string AppUninstallPerformer::describe(const kit::UninstallStep& step) {
  using K = kit::UninstallStep::Kind;
  switch (step.kind) {
    case K::disconnect: return "disconnect";
    case K::networkConfigurations: return "removeNetworkConfigurations";
    case K::loginItem: return "unregisterLoginItem";
    case K::deactivation: return "deactivateSystemExtension(" + step.extensionIdentifier + ")";
    case K::userData: return "deleteUserData";
    case K::moveToTrash: return "moveAppToTrash";
  }
  return "unknown";
}

std::string AppUninstallPerformer::describe(const kit::UninstallStepOutcome& outcome) {
  using K = kit::UninstallStepOutcome::Kind;
  switch (outcome.kind) {
    case K::completed: return "completed";
    case K::needsRestart: return "requiresRestart";
    case K::failed: return "failed(reason: " + outcome.reason + ")";
  }
  return "unknown";
}

kit::UninstallStepOutcome AppUninstallPerformer::perform(const kit::UninstallStep& step) {
  using K = kit::UninstallStep::Kind;
  uninstall_log().info("stage=uninstall step=" + describe(step) + " begin");
  // A step starts as completed, so one whose callback is not set, such as disconnect, counts as
  // done.
  kit::UninstallStepOutcome outcome = kit::UninstallStepOutcome::completed();
  switch (step.kind) {
    case K::disconnect:
      if (services_.disconnect) services_.disconnect();
      break;
    case K::networkConfigurations: outcome = removeNetworkConfigurations(); break;
    case K::loginItem:
      if (services_.unregisterLoginItem)
        if (auto r = services_.unregisterLoginItem(); !r.ok())
          outcome = kit::UninstallStepOutcome::failed(r.error().description);
      break;
    case K::deactivation:
      if (services_.deactivate) {
        outcome = services_.deactivate(step.extensionIdentifier);
      } else {
        uninstall_log().info("stage=uninstall deactivation leftToPackage identifier=" + step.extensionIdentifier);
      }
      break;
    case K::userData: outcome = deleteUserData(); break;
    case K::moveToTrash:
      // The package manager installed the program and removes it; what
      // the application wrote for this user goes here.
      outcome = removeInstalledFiles();
      uninstall_log().info("stage=uninstall moveToTrash leftToPackageManager");
      break;
  }
  uninstall_log().info("stage=uninstall step=" + describe(step) + " outcome=" + describe(outcome));
  return outcome;
}

// A missing folder means there is nothing to remove, which is a success. Unlike the user data
// helpers, this one stops at the first file that fails and reports the system's message instead of
// a name.
kit::UninstallStepOutcome AppUninstallPerformer::removeNetworkConfigurations() {
  if (!locations_.providerConfigurations) return kit::UninstallStepOutcome::completed();
  std::error_code ec;
  const fs::path& dir = *locations_.providerConfigurations;
  if (!fs::is_directory(dir, ec)) return kit::UninstallStepOutcome::completed();
  // The names are gathered before anything is deleted, since it is unspecified whether a directory
  // iterator notices entries removed while it runs.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && it->is_regular_file()) files.push_back(it->path());
  if (ec) return kit::UninstallStepOutcome::failed(ec.message());
  // fs::remove returns false without an error when the file is already gone, so only false
  // together with an error is a failure.
  for (const auto& file : files)
    if (!fs::remove(file, ec) && ec) return kit::UninstallStepOutcome::failed(ec.message());
  removeEmptyProviderFolder();
  return kit::UninstallStepOutcome::completed();
}

// Errors are ignored here, so a folder that stays does not fail the step. symlink_status does not
// follow links, so a link in the folder's place is left alone.
void AppUninstallPerformer::removeEmptyProviderFolder() {
  if (!locations_.providerConfigurations) return;
  std::error_code ec;
  const fs::path& dir = *locations_.providerConfigurations;
  // fs::remove takes a directory only when it is empty; its parent too
  // when that is the application's own folder and nothing else is in it.
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::remove(dir, ec) &&
      dir.parent_path().filename() == "corvane")
    fs::remove(dir.parent_path(), ec);
}

std::vector<std::string> AppUninstallPerformer::emptyDataDirectory() {
  std::vector<std::string> failures;
  std::error_code ec;
  const auto& dir = locations_.dataDirectory;
  // No directory or no marker gives an empty list, which callers read as success: nothing there is
  // known to belong to the application.
  if (!dir || !fs::is_directory(*dir, ec) || !fs::exists(*dir / kit::AppGroupRoot::kMarkerName, ec)) return failures;
  // Opening checks the marker's text and the directory's owner and mode.
  auto root = kit::AppGroupRoot::open(*dir);
  // The marker alone is not enough. A marked ".../corvane/group" that opens is emptied; a marked
  // ".../other/group" is left untouched and reported as "group".
  if (!root.ok() || dir->parent_path().filename() != "corvane") {
    uninstall_log().warning("stage=uninstall userData refused path=" + dir->string());
    failures.push_back(dir->filename().string());
    return failures;
  }
  // The marker is left out, because the sweep after the exit needs it to pass this same guard
  // again.
  std::vector<fs::path> children;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kit::AppGroupRoot::kMarkerName) children.push_back(it->path());
  for (const auto& child : children) {
    // A fresh error code for each child lets the loop go on after a failure. remove_all does not
    // follow symbolic links, so a link goes and its target stays.
    std::error_code removed;
    fs::remove_all(child, removed);
    if (removed) failures.push_back(child.filename().string());
  }
  return failures;
}

void AppUninstallPerformer::removeDataDirectory() {
  const auto& dir = locations_.dataDirectory;
  std::error_code ec;
  if (!dir || !fs::exists(*dir / kit::AppGroupRoot::kMarkerName, ec)) return;
  // Only a folder that passes the guard and holds nothing but its marker.
  if (!kit::AppGroupRoot::open(*dir).ok() || dir->parent_path().filename() != "corvane") return;
  // Any other entry ends the attempt with the marker still in place, so the folder remains
  // recognisable.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kit::AppGroupRoot::kMarkerName) return;
  // The marker goes before the folder, since fs::remove takes a directory only when it is empty. A
  // listing that broke off with an error also stops here, because the folder may hold more than
  // was seen.
  if (ec || !fs::remove(*dir / kit::AppGroupRoot::kMarkerName, ec)) return;
  // Each goes only when empty; the parent is the application's own folder.
  if (fs::remove(*dir, ec)) fs::remove(dir->parent_path(), ec);
  uninstall_log().info("stage=uninstall userData folderRemoved");
}

// Recording stops first, so the log does not write into the directory while it is being emptied.
// File names and key service names share one list, and the step fails with all of them joined, as
// in "a, b".
kit::UninstallStepOutcome AppUninstallPerformer::deleteUserData() {
  if (services_.stopRecording) services_.stopRecording();
  std::vector<std::string> failures = emptyDataDirectory();
  cleanResidualFiles();
  // Each service is tried even when an earlier one failed.
  for (const auto& [name, deleteKeys] : services_.keyServices)
    if (!deleteKeys().ok()) failures.push_back(name);
  // Called after a partial failure too, so settings that were deleted are not written back.
  if (services_.forgetUserData) services_.forgetUserData();
  if (failures.empty()) return kit::UninstallStepOutcome::completed();
  return kit::UninstallStepOutcome::failed(uninstall_join(failures));
}

// To be called after the application's last write. Without deletedUserData the data directory and
// the residual folders stay as they are; the empty providers' folder and the installed files are
// swept in both cases.
void AppUninstallPerformer::sweepAfterExit(bool deletedUserData) {
  if (deletedUserData) {
    // The folder itself is removed only when this second pass leaves nothing behind; otherwise the
    // names that stayed are logged.
    const auto stayed = emptyDataDirectory();
    if (!stayed.empty()) uninstall_log().warning("stage=uninstall sweep stayed=" + uninstall_join(stayed));
    else removeDataDirectory();
    cleanResidualFiles();
  }
  removeEmptyProviderFolder();
  (void)removeInstalledFiles();
  uninstall_log().info("stage=uninstall sweptAfterExit");
}

// Deletes the listed files, then takes the desktop entry out of the default handler list. A
// failure in one does not hold back the others.
kit::UninstallStepOutcome AppUninstallPerformer::removeInstalledFiles() {
  std::vector<std::string> failures;
  for (const auto& path : locations_.installedFiles) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    if (!fs::remove(path, ec) && ec) failures.push_back(path.filename().string());
  }
  if (const auto& list = locations_.mimeApps; list && fs::is_regular_file(*list)) {
    std::string text;
    {
      std::ifstream in(*list);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string kept = mime_apps_without_entry(text, locations_.desktopEntryName);
    // A list that named only Corvane (it wrote the file itself) goes whole.
    bool onlyHeaders = true;
    // Only blank lines and section headers may remain for the file to go: "[A]" followed by
    // "x=corvane.desktop" leaves just "[A]", and the file is deleted. A remaining comment or
    // another key keeps it.
    std::istringstream lines(kept);
    for (std::string line; onlyHeaders && std::getline(lines, line);) onlyHeaders = line.empty() || line.front() == '[';
    std::error_code removed;
    if (kept != text && onlyHeaders) {
      fs::remove(*list, removed);
      if (removed) failures.push_back(list->filename().string());
    } else if (kept != text) {
      // The new text goes to a file beside the list and is then renamed over it, so a failed write
      // leaves the user's list as it was.
      const fs::path temporary = list->string() + ".corvane-uninstall";
      std::error_code ec;
      {
        std::ofstream out(temporary, std::ios::trunc);
        out << kept;
        // Flushing before the rename brings out write errors while the old list is still in place;
        // a file that could not be opened fails here as well.
        if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
      }
      if (!ec) fs::rename(temporary, *list, ec);
      if (ec) {
        fs::remove(temporary, ec);
        failures.push_back(list->filename().string());
      }
    }
  }
  if (failures.empty()) return kit::UninstallStepOutcome::completed();
  return kit::UninstallStepOutcome::failed(uninstall_join(failures));
}

std::vector<std::pair<std::string, std::function<kit::Result<void>()>>> AppUninstallPerformer::keyStoreServices(
    kit::AppGroupRoot root, SecretConnector connect) {
  std::vector<std::pair<std::string, std::function<kit::Result<void>()>>> out;
  for (const auto& service : kit::AppUninstaller::localKeychainServices()) {
    // The lambda holds its own copies of root, connect and service, so it can be called long after
    // this function has returned. The store is opened only when the lambda runs, and without a
    // connector it gets a null backend.
    out.emplace_back(service, [root, connect, service]() -> kit::Result<void> {
      auto store = kit::DataProtectionProfileKeyStore::open(root, connect ? connect(service) : nullptr, service);
      return store.delete_all_keys();
    });
  }
  return out;
}

// A leftover that cannot be removed is only logged and does not fail the user data step; the loop
// goes on with the next path.
void AppUninstallPerformer::cleanResidualFiles() {
  for (const auto& path : locations_.residual) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    fs::remove_all(path, ec);
    if (ec)
      uninstall_log().warning("stage=uninstall cleanResidual failed path=" + path.string() + " reason=" + ec.message());
  }
}

}  // namespace app
