#pragma once

#include <string>

#include "desktop/model/runtime/task.h"

namespace app {

// What the application delegate needs of the application model to end
// the process in order: whether work is pending, the synchronous
// preparation, and the disconnect that answers whether the tunnel stopped.
class TerminationModel {
 public:
  virtual ~TerminationModel() = default;
  virtual Task<void> prepare() = 0;
  // The provider's connection is above disconnected.
  virtual bool isProviderActive() const = 0;
  virtual bool hasUnsavedTrafficSamples() const = 0;
  virtual bool hasPendingStatisticsWrites() const = 0;
  virtual void prepareForApplicationTermination() = 0;
  virtual Task<bool> disconnectForApplicationTermination() = 0;
  virtual void handleExternalURL(const std::string& url) = 0;
};

}  // namespace app
