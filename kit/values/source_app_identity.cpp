/*
 * Works out which application stands behind a reported signing identifier and executable path.
 * make tries the two system services first, then an enclosing app bundle, then an identifier
 * without a path, and last a bare executable; the first match sets the kind and the fallback name.
 * The grouping key is chosen after that, because the service branches may replace the identifier
 * it depends on.
 */
#include "kit/values/source_app_identity.h"

namespace kit {
namespace {

constexpr std::string_view kWebProcess = "com.apple.WebKit.Networking";
constexpr std::string_view kDownloadService = "com.apple.nsurlsessiond";

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The outermost ".app" folder on the path: a helper inside an app's bundle
// belongs to that app.
std::optional<std::string> bundle_of(std::string_view path) {
  for (std::size_t at = path.find(".app/"); at != std::string_view::npos; at = path.find(".app/", at + 1)) {
    // The four characters of ".app" are kept and the slash is dropped.
    const std::string_view bundle = path.substr(0, at + 4);
    // A folder named just ".app" is passed over: "/x/.app/Tool.app/run" gives "/x/.app/Tool.app".
    if (!last_component(bundle).empty() && last_component(bundle) != ".app") return std::string(bundle);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SourceAppIdentity> SourceAppIdentity::make(std::string_view signingIdentifier,
                                                         std::string_view executablePath) {
  if (signingIdentifier.empty() && executablePath.empty()) return std::nullopt;
  SourceAppIdentity out;
  if (!executablePath.empty()) out.executablePath = std::string(executablePath);
  if (!signingIdentifier.empty()) out.bundleIdentifier = std::string(signingIdentifier);
  const std::string_view executable = last_component(executablePath);
  if (signingIdentifier == kWebProcess || executable == kWebProcess) {
    out.kind = Kind::web;
    // Set even when only the path matched, so reports with and without an identifier share one
    // key.
    out.bundleIdentifier = std::string(kWebProcess);
    out.fallbackName = "Safari";
  } else if (signingIdentifier == kDownloadService || executable == "nsurlsessiond") {
    out.kind = Kind::systemDownloads;
    out.bundleIdentifier = std::string(kDownloadService);
    out.fallbackName = "nsurlsessiond";
  } else if (auto bundle = bundle_of(executablePath)) {
    out.kind = Kind::application;
    out.bundlePath = bundle;
    std::string_view name = last_component(*bundle);
    out.fallbackName = std::string(name.substr(0, name.size() - 4));
  } else if (executablePath.empty()) {
    // An identifier alone names an app whose bundle the system locates.
    out.kind = Kind::application;
    const auto dot = signingIdentifier.rfind('.');
    out.fallbackName = std::string(dot == std::string_view::npos ? signingIdentifier : signingIdentifier.substr(dot + 1));
  } else {
    out.kind = Kind::executable;
    // A path that ends in a slash has an empty last component, so the whole path serves as the
    // name.
    out.fallbackName = std::string(executable.empty() ? executablePath : executable);
  }
  // The last fallback is always set when reached: with no identifier, the check at the top has
  // ensured a path.
  out.groupingKey = out.bundleIdentifier ? *out.bundleIdentifier : out.bundlePath ? *out.bundlePath : *out.executablePath;
  return out;
}

std::string SourceAppIdentity::groupingKeyOf(std::string_view signingIdentifier, std::string_view executablePath) {
  auto identity = make(signingIdentifier, executablePath);
  return identity ? identity->groupingKey : "unknown";
}

}  // namespace kit
