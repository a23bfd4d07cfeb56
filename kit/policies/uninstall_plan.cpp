/*
 * Builds the ordered list of removal steps and carries it out through a performer that does the
 * actual work. plan() removes nothing itself, so its list can be looked at before run() hands each
 * step to the performer and gathers the outcomes into one report.
 */
#include "kit/policies/uninstall_plan.h"

#include "kit/core/profile_key_store.h"

namespace kit {

std::vector<std::string> AppUninstaller::localKeychainServices() {
  return {std::string(DataProtectionProfileKeyStore::kDefaultService)};
}

std::vector<UninstallStep> AppUninstaller::plan(bool deletingUserData,
                                                const std::vector<std::string>& extensionIdentifiers) {
  using K = UninstallStep::Kind;
  // With user data and two providers the list has seven steps, the deactivations standing fourth
  // and fifth.
  std::vector<UninstallStep> steps = {{K::disconnect, {}}, {K::networkConfigurations, {}}, {K::loginItem, {}}};
  for (const auto& id : extensionIdentifiers) steps.push_back({K::deactivation, id});
  if (deletingUserData) steps.push_back({K::userData, {}});
  steps.push_back({K::moveToTrash, {}});
  return steps;
}

UninstallReport AppUninstaller::run(const std::vector<UninstallStep>& steps, UninstallStepPerforming& performer) {
  UninstallReport report;
  for (const auto& step : steps) {
    auto outcome = performer.perform(step);
    switch (outcome.kind) {
      case UninstallStepOutcome::Kind::completed: break;
      // A restart request counts as success: it sets the flag and adds no failure.
      case UninstallStepOutcome::Kind::needsRestart: report.needsRestart = true; break;
      case UninstallStepOutcome::Kind::failed:
        report.failures.push_back({step, outcome.reason});
        // A configuration or provider left in place keeps the program: it
        // is what removes them again.
        if (step.kind == UninstallStep::Kind::networkConfigurations || step.kind == UninstallStep::Kind::deactivation)
          report.networkRemovalFailed = true;
        break;
    }
  }
  return report;
}

}  // namespace kit
