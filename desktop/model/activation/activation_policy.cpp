/*
 * Judges the installed copies of a provider and reads the application's own copy they are compared
 * with. The two classifiers work on plain lists and keep no state. The two bundle readers share
 * read_info and differ in strictness: one demands a complete, matching version, the other takes
 * the build text as it stands. Failures to find or read a bundle come back as absent values.
 */
#include "desktop/model/activation/activation_policy.h"

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace app {
namespace fs = std::filesystem;

bool canReuseInstallation(const ExtensionVersion& expected, const std::vector<ExtensionInstallation>& copies) {
  for (const auto& copy : copies) {
    // One single copy has to meet every condition; an enabled "41" beside a disabled "42" does not
    // add up to a match for "42".
    if (copy.enabled && !copy.awaitingUserApproval && !copy.uninstalling &&
        copy.bundleIdentifier == expected.bundleIdentifier && copy.bundleVersion == expected.bundleVersion &&
        copy.shortVersion == expected.shortVersion)
      return true;
  }
  return false;
}

NetworkExtensionProbe classifyInstallations(const std::vector<ExtensionInstallation>& copies,
                                            const std::optional<std::string>& expectedBuild) {
  bool any_active = false, any_waiting = false, any_ready = false, ready_own_build = false;
  for (const auto& copy : copies) {
    // A copy being removed sets no flag, not even its waiting one, but it still keeps `copies`
    // non-empty, which tells uninstalling from notInstalled below.
    if (copy.uninstalling) continue;
    any_active = true;
    if (copy.awaitingUserApproval) any_waiting = true;
    if (copy.enabled && !copy.awaitingUserApproval) {
      any_ready = true;
      if (expectedBuild && copy.bundleVersion == *expectedBuild) ready_own_build = true;
    }
  }
  // A ready copy outranks waiting ones. Without either, uninstalling needs every copy to be on its
  // way out; one disabled copy among them gives notInstalled.
  if (!any_ready) {
    if (any_waiting) return NetworkExtensionProbe::awaitingApproval;
    if (!copies.empty() && !any_active) return NetworkExtensionProbe::uninstalling;
    return NetworkExtensionProbe::notInstalled;
  }
  // With "42" expected, ready copies "41" and "42" give ready, and "41" alone gives
  // installedOtherBuild.
  return (!expectedBuild || ready_own_build) ? NetworkExtensionProbe::ready : NetworkExtensionProbe::installedOtherBuild;
}

fs::path bundledProvidersRoot() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("CORVANE_PROVIDER_BUNDLES"); env && *env) return env;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // read_info refuses an empty root, so each lookup then answers absent.
  if (ec) return {};
  // The first parent_path drops the executable's name, the second its directory: /opt/x/bin/app
  // leads to /opt/x/lib/corvane/providers.
  return exe.parent_path().parent_path() / "lib" / "corvane" / "providers";
}

namespace {

std::optional<nlohmann::json> read_info(const fs::path& root, const std::string& identifier) {
  // The identifier becomes part of a path, so one with a slash, such as "../a", is refused before
  // a file is opened.
  if (root.empty() || identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." ||
      identifier == "..")
    return std::nullopt;
  std::ifstream in(root / (identifier + ".provider") / "info.json");
  if (!in) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an absent one.
  auto info = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  return info;
}

std::optional<std::string> text_of(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<ExtensionVersion> bundledExtensionVersion(const fs::path& root, const std::string& identifier) {
  auto info = read_info(root, identifier);
  if (!info) return std::nullopt;
  // A missing identifier compares unequal too, so the bundle must name itself.
  if (text_of(*info, "CFBundleIdentifier") != identifier) return std::nullopt;
  auto build = text_of(*info, "CFBundleVersion");
  auto short_version = text_of(*info, "CFBundleShortVersionString");
  if (!build || !short_version || build->empty() || short_version->empty()) return std::nullopt;
  return ExtensionVersion{identifier, *build, *short_version};
}

std::optional<std::string> bundledExtensionBuild(const fs::path& root, const std::string& identifier) {
  auto info = read_info(root, identifier);
  if (!info) return std::nullopt;
  return text_of(*info, "CFBundleVersion");
}

}  // namespace app
