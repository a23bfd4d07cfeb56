#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/model/runtime/task.h"
#include "kit/core/error.h"
#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"

namespace app {

class ProviderMessageClient;

// What the connection lifecycle asks of the proxy-selection feature: the
// automatic choice of a group's member, the latency index, a member switch
// asked for by the user, and the selection stores. The store calls block
// and run on a pool thread; the others run on the main thread.
class ProxySelectionServices {
 public:
  virtual ~ProxySelectionServices() = default;

  // Measures the group's members through `client`, selects the fastest
  // that answered (the preferred member first among equals) and answers
  // the group's new state.
  virtual Task<kit::Result<kit::ProxySelectionState>> runAutomaticRouteSelection(
      const kit::ProxyGroupConfigurationSummary& group, ProviderMessageClient& client,
      std::optional<std::string> preferred) = 0;
  virtual void recordLatencyMeasurements(const kit::ProxyLatencyState& state, const std::string& group) = 0;
  // Selects the member in the running provider; its outcome is the
  // feature's own.
  virtual Task<void> requestProxySelection(std::string group, std::string member) = 0;

  virtual kit::Result<void> recordVerifiedSelection(const kit::ProxySelectionState& state, const std::string& group,
                                                    const std::string& profileYAML) = 0;
  virtual kit::Result<void> recordUserSelection(const std::string& group, const std::string& member,
                                                const std::vector<std::string>& allowedMembers,
                                                const std::string& profileYAML) = 0;
  virtual kit::Result<kit::ProxySelections> userSelections(const std::string& profileYAML) = 0;
};

}  // namespace app
