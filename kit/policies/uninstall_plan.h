#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kit {

// One step of removing the application, in the order they run.
struct UninstallStep {
  enum class Kind : std::uint8_t {
    disconnect,
    networkConfigurations,
    loginItem,
    deactivation,  // of one provider, by identifier
    userData,
    moveToTrash,
  };
  Kind kind = Kind::disconnect;
  std::string extensionIdentifier;  // for deactivation

  bool operator==(const UninstallStep&) const = default;
};

struct UninstallStepOutcome {
  enum class Kind : std::uint8_t { completed, needsRestart, failed };
  Kind kind = Kind::completed;
  std::string reason;  // for failed

  static UninstallStepOutcome completed() { return {Kind::completed, {}}; }
  static UninstallStepOutcome needsRestart() { return {Kind::needsRestart, {}}; }
  static UninstallStepOutcome failed(std::string why) { return {Kind::failed, std::move(why)}; }
  bool operator==(const UninstallStepOutcome&) const = default;
};

struct UninstallFailure {
  UninstallStep step;
  std::string reason;
  bool operator==(const UninstallFailure&) const = default;
};

struct UninstallReport {
  std::vector<UninstallFailure> failures;
  bool needsRestart = false;
  // A network configuration or a provider could not be removed.
  bool networkRemovalFailed = false;
  bool operator==(const UninstallReport&) const = default;
};

class UninstallStepPerforming {
 public:
  virtual ~UninstallStepPerforming() = default;
  virtual UninstallStepOutcome perform(const UninstallStep& step) = 0;
};

struct AppUninstaller {
  // Services of the keys the application stored for itself.
  static std::vector<std::string> localKeychainServices();

  // Disconnect, remove the network configurations and the login item,
  // deactivate each provider, optionally delete the user data, and move the
  // application away last.
  static std::vector<UninstallStep> plan(bool deletingUserData, const std::vector<std::string>& extensionIdentifiers);
  // Runs every step in turn, also after a failure, and reports.
  static UninstallReport run(const std::vector<UninstallStep>& steps, UninstallStepPerforming& performer);
};

}  // namespace kit
