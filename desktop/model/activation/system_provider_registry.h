#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/activation/extension_registry.h"

class QProcess;

namespace app {

// The registry of this platform. An installed copy of a provider is a
// bundle "<installRoot>/<identifier>.provider" (info.json plus the program
// it names in "CFBundleExecutable"), owned by root; it is enabled when the
// program holds CAP_NET_ADMIN as a permitted and effective file
// capability. Activation runs the one privileged step, the install helper,
// which copies the application's own bundle into the install root and
// grants the capability: directly when the application runs as root,
// through pkexec otherwise ("awaiting approval" while pkexec waits for the
// administrator's password). Without pkexec the request fails with the
// command to run by hand.
//
// Answers are delivered from the Qt event loop of the thread that
// submitted the request (the main thread).
class SystemProviderRegistry final : public ExtensionRegistry {
 public:
  struct Options {
    std::filesystem::path bundlesRoot;    // the application's own copies
    std::filesystem::path installRoot;    // where installed copies live
    std::filesystem::path installHelper;  // corvane-install-provider
    std::optional<std::filesystem::path> pkexec;  // absent: no privilege prompt available
    bool runningAsRoot = false;
  };
  // The installed program's locations: bundles from
  // bundledProvidersRoot(), installs under $CORVANE_PROVIDER_INSTALL_ROOT
  // or "/usr/local/lib/corvane/providers", the helper from
  // $CORVANE_INSTALL_HELPER or "../libexec/corvane/corvane-install-provider"
  // beside the executable, pkexec from PATH.
  static Options defaultOptions();

  explicit SystemProviderRegistry(Options options);
  ~SystemProviderRegistry() override;

  void submit(std::shared_ptr<ExtensionRequest> request) override;

  // What is installed for `identifier` right now (zero or one copy).
  std::vector<ExtensionInstallation> installedCopies(const std::string& identifier) const;

  // The command an administrator runs when no prompt is available.
  std::string manualInstallCommand(const std::string& identifier) const;

 private:
  void answerProperties(const std::shared_ptr<ExtensionRequest>& request);
  void activate(const std::shared_ptr<ExtensionRequest>& request);
  void runInstallHelper(const std::shared_ptr<ExtensionRequest>& request, const std::string& executable);

  Options options_;
  std::map<std::string, QProcess*> installing_;  // identifier -> running install step
};

// The capabilities `program` holds as permitted and effective file
// capabilities (read from its "security.capability" attribute), one bit
// per CAP_* number below 32; 0 when it holds none or they are not effective.
std::uint32_t effectiveFileCapabilities(const std::filesystem::path& program);

// Whether `program` holds `CAP_NET_ADMIN` as a permitted and effective
// file capability.
bool hasNetworkAdminCapability(const std::filesystem::path& program);

// Identifiers and program names the install step accepts: letters, digits,
// '.', '_' and '-', not starting with '.' or '-'.
bool isSafeBundleName(const std::string& name);

}  // namespace app
