/*
 * Turns one question to the registry into an outcome a coroutine can await. run() makes a
 * properties request with the probe as its delegate, starts the time limit and then submits;
 * answers and failures are posted through the scheduler before they reach finish(), which
 * completes the waiting coroutine. Whichever of answer, failure or time limit comes first empties
 * continuation_, so the later ones find nothing to do.
 */
#include "desktop/model/activation/status_probe.h"

#include "desktop/model/activation/activation_policy.h"

namespace app {

SystemExtensionStatusProbe::SystemExtensionStatusProbe(Scheduler& scheduler, SubmitRequest submitRequest,
                                                       ExpectedBuild expectedBuild, std::string identifier)
    : scheduler_(scheduler),
      submitRequest_(std::move(submitRequest)),
      expectedBuild_(std::move(expectedBuild)),
      identifier_(std::move(identifier)) {}

SystemExtensionStatusProbe::~SystemExtensionStatusProbe() {
  *alive_ = false;
  // The registry may still hold the request after the probe is gone, so the pointer back to this
  // object has to be cleared here.
  if (request_) request_->delegate = nullptr;
}

Task<NetworkExtensionProbe> SystemExtensionStatusProbe::run(Duration timeout) {
  OneShot<NetworkExtensionProbe> continuation;
  continuation_ = continuation;
  request_ = ExtensionRequest::make(ExtensionRequest::Kind::properties, identifier_);
  request_->delegate = this;
  std::weak_ptr<bool> weak = alive_;
  scheduler_.schedule(timeout, [this, weak] {
    if (auto alive = weak.lock(); alive && *alive) finish(NetworkExtensionProbe::noAnswer);
  });
  if (submitRequest_) {
    auto request = request_;
    submitRequest_(std::move(request));
  }
  auto wait = continuation.wait();
  co_return co_await wait;
}

void SystemExtensionStatusProbe::onMain(std::function<void()> fn) {
  std::weak_ptr<bool> weak = alive_;
  scheduler_.post([weak, fn = std::move(fn)] {
    if (auto alive = weak.lock(); alive && *alive) fn();
  });
}

void SystemExtensionStatusProbe::foundProperties(const ExtensionRequest&, std::vector<ExtensionInstallation> copies) {
  onMain([this, copies = std::move(copies)] {
    auto expected = expectedBuild_ ? expectedBuild_(identifier_) : std::nullopt;
    finish(classifyInstallations(copies, expected));
  });
}

ReplacementAction SystemExtensionStatusProbe::replacementAction(const ExtensionRequest&, const ExtensionVersion&,
                                                                const ExtensionVersion&) {
  return ReplacementAction::cancel;
}

void SystemExtensionStatusProbe::failed(const ExtensionRequest&, RegistryError) {
  onMain([this] { finish(NetworkExtensionProbe::noAnswer); });
}

void SystemExtensionStatusProbe::finish(NetworkExtensionProbe outcome) {
  if (!continuation_) return;
  // The continuation leaves the member before it is completed, so a second outcome stops at the
  // check above. No member is touched after complete(), which may let the waiting code carry on.
  auto continuation = std::move(*continuation_);
  continuation_.reset();
  if (request_) {
    request_->delegate = nullptr;
    request_.reset();
  }
  continuation.complete(outcome);
}

}  // namespace app
