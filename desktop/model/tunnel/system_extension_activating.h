#pragma once

#include <functional>
#include <string>

#include "desktop/model/runtime/task.h"
#include "kit/core/error.h"

namespace app {

// The model's view of provider activation: make a provider ready to run
// (on Linux: installed with its network capability), calling
// `onApprovalRequired` when the system waits for the user.
class SystemExtensionActivating {
 public:
  virtual ~SystemExtensionActivating() = default;
  virtual Task<kit::Result<void>> activate(std::string identifier, std::function<void()> onApprovalRequired) = 0;
};

}  // namespace app
