#pragma once

#include <mutex>
#include <string>

#include "kit/codecs/provider_message.h"
#include "kit/values/date.h"
#include "kit/values/diagnostics.h"

namespace kit {

// The provider's counters of its message channel and reloads, safe to use
// from the provider's queues at once; `snapshot` is what the diagnostics
// request answers.
class ProviderDiagnosticAccumulator {
 public:
  enum class Counter { responseEncoding, reloadFailure, coreStartFailure, networkSettingsFailure, networkRecovery };

  ProviderDiagnosticAccumulator(Date startedAt, std::string engineMode);

  void recordServed();
  void record(ProxySelectionProviderFailure failure);
  void record(Counter counter);
  ProviderDiagnosticSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  ProviderDiagnosticSnapshot counters_;
};

}  // namespace kit
