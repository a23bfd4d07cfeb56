/*
 * Activates a system extension by identifier, one at a time, looking first for a reusable
 * installed copy when a bundled version is known. The caller waits on a one-shot while requests
 * report back through onMain(), which posts each callback to the scheduler and drops it if its
 * request is no longer the submitted one. The properties check ends in reuse or in an activation
 * request; its failure or timeout also leads to activation. Every submitted activation that gets
 * an outcome ends in finish(), which clears the shared state and resumes the caller.
 */
#include "desktop/model/activation/activation_coordinator.h"

#include "desktop/model/activation/activation_policy.h"
#include "kit/core/app_log.h"

namespace app {
namespace {

const kit::Logger& log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appActivation);
  return logger;
}

}  // namespace

SystemExtensionActivationCoordinator::SystemExtensionActivationCoordinator(Scheduler& scheduler,
                                                                           SubmitRequest submitRequest,
                                                                           BundledVersion bundledVersion,
                                                                           Duration propertiesTimeout)
    : scheduler_(scheduler),
      submitRequest_(std::move(submitRequest)),
      bundledVersion_(std::move(bundledVersion)),
      propertiesTimeoutDuration_(propertiesTimeout) {}

// Posted callbacks and the timer test alive_ before touching this object, so clearing it disarms
// those still queued. The delegate is cut because others may hold the request longer.
SystemExtensionActivationCoordinator::~SystemExtensionActivationCoordinator() {
  *alive_ = false;
  cancelPropertiesTimeout();
  if (submittedRequest_) submittedRequest_->delegate = nullptr;
}

Task<std::optional<SystemExtensionActivationError>> SystemExtensionActivationCoordinator::activateReportingError(
    std::string identifier, std::function<void()> onApprovalRequired) {
  // Checked before pending_, so an identifier that already succeeded returns at once even while
  // another activation is running.
  if (activatedIdentifiers_.contains(identifier)) {
    log().info("stage=activation cached identifier=" + identifier);
    co_return std::nullopt;
  }
  if (pending_) co_return SystemExtensionActivationError::of(SystemExtensionActivationError::Case::requestAlreadyInProgress);

  OneShot<std::optional<SystemExtensionActivationError>> continuation;
  auto expected = bundledVersion_ ? bundledVersion_(identifier) : std::nullopt;
  const bool check_first = expected.has_value();
  // Filled before submitting, because both paths below read the identifier from pending_.
  pending_ = PendingActivation{identifier, continuation, std::move(onApprovalRequired), std::move(expected)};
  if (check_first) {
    startPropertiesCheck();
  } else {
    submitActivationRequest();
  }
  auto wait = continuation.wait();
  co_return co_await wait;
}

Task<kit::Result<void>> SystemExtensionActivationCoordinator::activate(std::string identifier,
                                                                       std::function<void()> onApprovalRequired) {
  auto outcome = co_await activateReportingError(std::move(identifier), std::move(onApprovalRequired));
  if (outcome) co_return outcome->toError();
  co_return kit::ok();
}

void SystemExtensionActivationCoordinator::submit(std::shared_ptr<ExtensionRequest> request) {
  // When activation follows a properties check, the old request loses its delegate here. The new
  // one is stored before it is handed out, so onMain() can match its callbacks.
  if (submittedRequest_) submittedRequest_->delegate = nullptr;
  submittedRequest_ = request;
  request->delegate = this;
  if (submitRequest_) submitRequest_(std::move(request));
}

void SystemExtensionActivationCoordinator::startPropertiesCheck() {
  auto request = ExtensionRequest::make(ExtensionRequest::Kind::properties, pending_->identifier);
  isCheckingProperties_ = true;
  std::weak_ptr<bool> weak = alive_;
  std::weak_ptr<ExtensionRequest> weak_request = request;
  propertiesTimeout_ = scheduler_.schedule(propertiesTimeoutDuration_, [this, weak, weak_request] {
    if (auto alive = weak.lock(); !alive || !*alive) return;
    // This timer has fired, so its handle is dropped before submitActivationRequest() would try to
    // cancel it.
    propertiesTimeout_.reset();
    auto request = weak_request.lock();
    // A timeout that runs after the check was settled finds another request, or none, and must not
    // submit a second activation.
    if (!request || request != submittedRequest_ || !isCheckingProperties_) return;
    log().info("stage=properties timeout; falling back to activation");
    submitActivationRequest();
  });
  submit(std::move(request));
}

void SystemExtensionActivationCoordinator::cancelPropertiesTimeout() {
  if (propertiesTimeout_) scheduler_.cancel(*propertiesTimeout_);
  propertiesTimeout_.reset();
}

// Leaves the checking phase before submitting: with isCheckingProperties_ still true, finished()
// would take the activation's result for a properties answer and submit again.
void SystemExtensionActivationCoordinator::submitActivationRequest() {
  if (!pending_) return;
  cancelPropertiesTimeout();
  isCheckingProperties_ = false;
  auto request = ExtensionRequest::make(ExtensionRequest::Kind::activation, pending_->identifier);
  log().info("stage=activation submit identifier=" + pending_->identifier);
  submit(std::move(request));
}

// The request is held weakly, so a queued callback does not prolong its life. For example, a
// properties answer that arrives after the timeout is dropped, because submittedRequest_ then
// holds the activation request.
void SystemExtensionActivationCoordinator::onMain(const ExtensionRequest& request, std::function<void()> fn) {
  std::weak_ptr<bool> weak = alive_;
  std::weak_ptr<const ExtensionRequest> weak_request = request.weak_from_this();
  scheduler_.post([this, weak, weak_request, fn = std::move(fn)] {
    if (auto alive = weak.lock(); !alive || !*alive) return;
    auto calling = weak_request.lock();
    if (!calling || calling != submittedRequest_) return;
    fn();
  });
}

void SystemExtensionActivationCoordinator::foundProperties(const ExtensionRequest& request,
                                                           std::vector<ExtensionInstallation> copies) {
  onMain(request, [this, copies = std::move(copies)] {
    if (!isCheckingProperties_ || !pending_ || !pending_->expectedVersion) return;
    const auto& expected = *pending_->expectedVersion;
    if (canReuseInstallation(expected, copies)) {
      // Logged before finish(), which resets pending_ and leaves the expected reference dangling.
      log().info("stage=activation reuse identifier=" + expected.bundleIdentifier + " build=" + expected.bundleVersion);
      finish(std::nullopt);
    } else {
      submitActivationRequest();
    }
  });
}

// Replaces whatever the two versions are. The answer is a return value, so it cannot go through
// onMain() as the other callbacks do.
ReplacementAction SystemExtensionActivationCoordinator::replacementAction(const ExtensionRequest&,
                                                                          const ExtensionVersion&,
                                                                          const ExtensionVersion&) {
  return ReplacementAction::replace;
}

void SystemExtensionActivationCoordinator::needsUserApproval(const ExtensionRequest& request) {
  onMain(request, [this] {
    if (isCheckingProperties_ || !pending_) return;
    // Calls a copy, which stays valid even if the callback causes pending_ to be cleared.
    if (auto callback = pending_->onApprovalRequired) callback();
  });
}

void SystemExtensionActivationCoordinator::finished(const ExtensionRequest& request, int result) {
  onMain(request, [this, result] {
    // A properties request that finishes before its answer settled the check counts as finding no
    // reusable copy.
    if (isCheckingProperties_) {
      submitActivationRequest();
      return;
    }
    using Case = SystemExtensionActivationError::Case;
    if (result == static_cast<int>(RequestResult::completed)) {
      finish(std::nullopt);
    } else if (result == static_cast<int>(RequestResult::willCompleteAfterReboot)) {
      // Reported as an error, so the identifier is not remembered and a later call submits again.
      finish(SystemExtensionActivationError::of(Case::rebootRequired));
    } else {
      finish(SystemExtensionActivationError::of(Case::unknownResult));
    }
  });
}

void SystemExtensionActivationCoordinator::failed(const ExtensionRequest& request, RegistryError error) {
  onMain(request, [this, error = std::move(error)] {
    if (isCheckingProperties_) {
      log().info("stage=properties failed; falling back to activation");
      submitActivationRequest();
      return;
    }
    finish(SystemExtensionActivationError::framework(error));
  });
}

void SystemExtensionActivationCoordinator::finish(std::optional<SystemExtensionActivationError> outcome) {
  if (!pending_) return;
  // Taken out and reset first, so a repeated finish() stops at the guard and the resumed caller
  // can start another activation.
  auto pending = std::move(*pending_);
  pending_.reset();
  // Only success is remembered; after an error the next call goes through the whole sequence
  // again.
  if (!outcome) activatedIdentifiers_.insert(pending.identifier);
  cancelPropertiesTimeout();
  isCheckingProperties_ = false;
  if (submittedRequest_) {
    submittedRequest_->delegate = nullptr;
    submittedRequest_.reset();
  }
  // Last: the resumed caller may release this coordinator.
  pending.continuation.complete(std::move(outcome));
}

}  // namespace app
