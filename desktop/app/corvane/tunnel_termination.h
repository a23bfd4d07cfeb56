#pragma once

#include <functional>

#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/shell/termination_model.h"

namespace app {

// The application model as the delegate sees it.
class TunnelTermination final : public TerminationModel {
 public:
  using AfterPrepare = std::function<Task<void>(TunnelManager&)>;
  using LinkHandler = std::function<void(const std::string&)>;

  TunnelTermination(TunnelManager& tunnel, AfterPrepare afterPrepare, LinkHandler links)
      : tunnel_(tunnel), afterPrepare_(std::move(afterPrepare)), links_(std::move(links)) {}

  Task<void> prepare() override;
  bool isProviderActive() const override;
  // The traffic ledger keeps no unsaved samples of its own yet: a
  // disconnect saves what the session counted.
  bool hasUnsavedTrafficSamples() const override { return false; }
  bool hasPendingStatisticsWrites() const override { return false; }
  void prepareForApplicationTermination() override { tunnel_.prepareForApplicationTermination(); }
  Task<bool> disconnectForApplicationTermination() override { return tunnel_.disconnectForApplicationTermination(); }
  void handleExternalURL(const std::string& url) override {
    if (links_) links_(url);
  }

 private:
  TunnelManager& tunnel_;
  AfterPrepare afterPrepare_;
  LinkHandler links_;
};

}  // namespace app
