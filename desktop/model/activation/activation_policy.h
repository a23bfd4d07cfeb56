#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/activation/extension_registry.h"

namespace app {

// Whether an installed copy can serve unchanged: one that is enabled, not
// waiting for approval or being removed, with the identifier and both
// versions of the application's own copy.
bool canReuseInstallation(const ExtensionVersion& expected, const std::vector<ExtensionInstallation>& copies);

// Classifies the installed copies of one provider against the own copy's
// build (absent: unknown).
NetworkExtensionProbe classifyInstallations(const std::vector<ExtensionInstallation>& copies,
                                            const std::optional<std::string>& expectedBuild);

// The application's own copy of a provider: "<root>/<identifier>.provider"
// holding "info.json" with "CFBundleIdentifier", "CFBundleVersion" and
// "CFBundleShortVersionString". The root is $CORVANE_PROVIDER_BUNDLES, else
// "../lib/corvane/providers" beside the executable.
std::filesystem::path bundledProvidersRoot();

// The own copy's version; absent when the bundle is missing, names another
// identifier, or lacks either version text (or one is empty).
std::optional<ExtensionVersion> bundledExtensionVersion(const std::filesystem::path& root,
                                                        const std::string& identifier);

// The own copy's build alone, without the identifier check; absent when
// the bundle or the value is missing or not text.
std::optional<std::string> bundledExtensionBuild(const std::filesystem::path& root, const std::string& identifier);

}  // namespace app
