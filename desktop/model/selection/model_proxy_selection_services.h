#pragma once

#include "desktop/model/tunnel/proxy_selection_services.h"

namespace app {

class TunnelManager;

// The connection lifecycle's view of the selection feature: automatic
// route selection and member switches go to the model's selection(),
// latency answers into latency()'s index, and the stored selections to the
// model's runtime resources (verified ones: what the next connection starts
// with; user ones: a failover group's preferred member). The store calls
// touch only the runtime resources, which may be called from a pool thread.
class ModelProxySelectionServices final : public ProxySelectionServices {
 public:
  explicit ModelProxySelectionServices(TunnelManager& model) : model_(model) {}

  Task<kit::Result<kit::ProxySelectionState>> runAutomaticRouteSelection(const kit::ProxyGroupConfigurationSummary& group,
                                                                         ProviderMessageClient& client,
                                                                         std::optional<std::string> preferred) override;
  void recordLatencyMeasurements(const kit::ProxyLatencyState& state, const std::string& group) override;
  Task<void> requestProxySelection(std::string group, std::string member) override;
  kit::Result<void> recordVerifiedSelection(const kit::ProxySelectionState& state, const std::string& group,
                                            const std::string& profileYAML) override;
  kit::Result<void> recordUserSelection(const std::string& group, const std::string& member,
                                        const std::vector<std::string>& allowedMembers,
                                        const std::string& profileYAML) override;
  kit::Result<kit::ProxySelections> userSelections(const std::string& profileYAML) override;

 private:
  TunnelManager& model_;
};

}  // namespace app
