#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/model/activation/extension_registry.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"

namespace app {

// Asks the registry once what is installed for one provider and classifies
// the answer, never installing anything. A failed request, or none within
// the time limit, is `noAnswer`; the first outcome wins and a late answer
// changes nothing. One run per probe; main thread only.
class SystemExtensionStatusProbe final : private ExtensionRequestDelegate {
 public:
  using SubmitRequest = std::function<void(std::shared_ptr<ExtensionRequest>)>;
  using ExpectedBuild = std::function<std::optional<std::string>(const std::string&)>;

  SystemExtensionStatusProbe(Scheduler& scheduler, SubmitRequest submitRequest, ExpectedBuild expectedBuild,
                             std::string identifier);
  ~SystemExtensionStatusProbe() override;
  SystemExtensionStatusProbe(const SystemExtensionStatusProbe&) = delete;
  SystemExtensionStatusProbe& operator=(const SystemExtensionStatusProbe&) = delete;

  Task<NetworkExtensionProbe> run(Duration timeout);

 private:
  void finish(NetworkExtensionProbe outcome);
  void onMain(std::function<void()> fn);

  void foundProperties(const ExtensionRequest& request, std::vector<ExtensionInstallation> copies) override;
  ReplacementAction replacementAction(const ExtensionRequest& request, const ExtensionVersion& existing,
                                      const ExtensionVersion& replacement) override;
  void needsUserApproval(const ExtensionRequest&) override {}
  void finished(const ExtensionRequest&, int) override {}
  void failed(const ExtensionRequest& request, RegistryError error) override;

  Scheduler& scheduler_;
  SubmitRequest submitRequest_;
  ExpectedBuild expectedBuild_;
  std::optional<OneShot<NetworkExtensionProbe>> continuation_;
  std::shared_ptr<ExtensionRequest> request_;
  std::string identifier_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
