#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "desktop/model/activation/activation_error.h"
#include "desktop/model/activation/extension_registry.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/tunnel/system_extension_activating.h"

namespace app {

// Makes one provider ready at a time. It first asks the registry what is
// installed and finishes without installing when a copy matching the
// application's own one can serve; otherwise (or when that question fails
// or stays unanswered for `propertiesTimeout`) it submits the install
// request and waits for its answer, passing an approval prompt on to the
// caller. Identifiers it has made ready are answered at once afterwards.
// Main thread only; answers of any request but the one submitted last are
// ignored.
class SystemExtensionActivationCoordinator final : public SystemExtensionActivating,
                                                   private ExtensionRequestDelegate {
 public:
  using SubmitRequest = std::function<void(std::shared_ptr<ExtensionRequest>)>;
  using BundledVersion = std::function<std::optional<ExtensionVersion>(const std::string&)>;

  SystemExtensionActivationCoordinator(Scheduler& scheduler, SubmitRequest submitRequest, BundledVersion bundledVersion,
                                       Duration propertiesTimeout = std::chrono::seconds(2));
  ~SystemExtensionActivationCoordinator() override;
  SystemExtensionActivationCoordinator(const SystemExtensionActivationCoordinator&) = delete;
  SystemExtensionActivationCoordinator& operator=(const SystemExtensionActivationCoordinator&) = delete;

  // Answers no error once the provider is ready.
  Task<std::optional<SystemExtensionActivationError>> activateReportingError(std::string identifier,
                                                                             std::function<void()> onApprovalRequired);
  // The model's form: the error's case name as code, its sentence as text.
  Task<kit::Result<void>> activate(std::string identifier, std::function<void()> onApprovalRequired) override;

  bool hasActivated(const std::string& identifier) const { return activatedIdentifiers_.contains(identifier); }
  bool isPending() const { return pending_.has_value(); }

 private:
  struct PendingActivation {
    std::string identifier;
    OneShot<std::optional<SystemExtensionActivationError>> continuation;
    std::function<void()> onApprovalRequired;
    std::optional<ExtensionVersion> expectedVersion;
  };

  void submit(std::shared_ptr<ExtensionRequest> request);
  void submitActivationRequest();
  void startPropertiesCheck();
  void cancelPropertiesTimeout();
  void finish(std::optional<SystemExtensionActivationError> outcome);
  // Runs `fn` on a later main-thread turn while this coordinator exists
  // and `request` is still the one it submitted last.
  void onMain(const ExtensionRequest& request, std::function<void()> fn);

  void foundProperties(const ExtensionRequest& request, std::vector<ExtensionInstallation> copies) override;
  ReplacementAction replacementAction(const ExtensionRequest& request, const ExtensionVersion& existing,
                                      const ExtensionVersion& replacement) override;
  void needsUserApproval(const ExtensionRequest& request) override;
  void finished(const ExtensionRequest& request, int result) override;
  void failed(const ExtensionRequest& request, RegistryError error) override;

  Scheduler& scheduler_;
  std::optional<PendingActivation> pending_;
  std::shared_ptr<ExtensionRequest> submittedRequest_;
  bool isCheckingProperties_ = false;
  std::optional<Scheduler::TimerId> propertiesTimeout_;
  std::set<std::string> activatedIdentifiers_;
  SubmitRequest submitRequest_;
  BundledVersion bundledVersion_;
  Duration propertiesTimeoutDuration_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
