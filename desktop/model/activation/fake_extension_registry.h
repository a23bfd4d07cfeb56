#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/model/activation/extension_registry.h"

namespace app {

// A registry the tests script: it keeps every submitted request and
// answers only when told, calling the request's delegate synchronously
// (nothing when the submitter has cleared it). `onSubmit`, when set, may
// answer at once.
class FakeExtensionRegistry final : public ExtensionRegistry {
 public:
  std::vector<std::shared_ptr<ExtensionRequest>> requests;
  std::function<void(FakeExtensionRegistry&, const std::shared_ptr<ExtensionRequest>&)> onSubmit;

  void submit(std::shared_ptr<ExtensionRequest> request) override {
    requests.push_back(request);
    if (onSubmit) onSubmit(*this, request);
  }
  std::function<void(std::shared_ptr<ExtensionRequest>)> submitter() {
    return [this](std::shared_ptr<ExtensionRequest> request) { submit(std::move(request)); };
  }

  std::size_t count(ExtensionRequest::Kind kind) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r->kind == kind ? 1 : 0;
    return n;
  }
  // The last request of `kind`, or null.
  std::shared_ptr<ExtensionRequest> last(ExtensionRequest::Kind kind) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if ((*it)->kind == kind) return *it;
    return nullptr;
  }

  static void answerProperties(const std::shared_ptr<ExtensionRequest>& r, std::vector<ExtensionInstallation> copies) {
    if (r && r->delegate) r->delegate->foundProperties(*r, std::move(copies));
  }
  static void askApproval(const std::shared_ptr<ExtensionRequest>& r) {
    if (r && r->delegate) r->delegate->needsUserApproval(*r);
  }
  static void finish(const std::shared_ptr<ExtensionRequest>& r, int result) {
    if (r && r->delegate) r->delegate->finished(*r, result);
  }
  static void fail(const std::shared_ptr<ExtensionRequest>& r, RegistryError error) {
    if (r && r->delegate) r->delegate->failed(*r, std::move(error));
  }
  static std::optional<ReplacementAction> askReplacement(const std::shared_ptr<ExtensionRequest>& r,
                                                         const ExtensionVersion& existing,
                                                         const ExtensionVersion& replacement) {
    if (!r || !r->delegate) return std::nullopt;
    return r->delegate->replacementAction(*r, existing, replacement);
  }
};

}  // namespace app
