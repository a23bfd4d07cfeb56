// Manager lookup and observers: the one provider manager the model keeps,
// the observer of its status, and the reload after someone else changed
// the saved configurations.
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

Task<kit::Result<std::shared_ptr<ProviderManager>>> TunnelManager::requireManager() {
  if (!privacyConsentStore_.hasAccepted(kCurrentPrivacyDisclosureVersion)) {
    co_return kit::make_error("privacyConsentRequired", "Accept the privacy disclosure before connecting.");
  }
  if (manager_) {
    log().info("stage=requireManager source=cache");
    co_return manager_;
  }
  log().info("stage=requireManager source=preferences");
  auto loaded = co_await loadOrCreateManager();
  if (!loaded.ok()) co_return std::move(loaded).error();
  attachManager(*loaded);
  observeConfigurationChanges();
  co_return *loaded;
}

void TunnelManager::removeStatusObserver() {
  if (statusObserver_ && statusObserverManager_ && statusObserverManager_->connection()) {
    statusObserverManager_->connection()->statusChanged.remove(*statusObserver_);
  }
  statusObserver_.reset();
  statusObserverManager_.reset();
}

void TunnelManager::attachManager(std::shared_ptr<ProviderManager> manager) {
  removeStatusObserver();
  disconnectErrorLookupID_.reset();
  resetConnectionTracking();
  manager_ = std::move(manager);
  observeStatus();
}

void TunnelManager::releaseManager() {
  removeStatusObserver();
  disconnectErrorLookupID_.reset();
  resetConnectionTracking();
  manager_.reset();
}

void TunnelManager::observeStatus() {
  if (statusObserver_ || !manager_ || !manager_->connection()) return;
  std::weak_ptr<bool> alive = alive_;
  statusObserverManager_ = manager_;
  // Each change only starts main-thread work, which does nothing once the
  // model is gone.
  std::weak_ptr<ProviderManager> observed = manager_;
  // A change posted before the model let go of this manager (a detach, a
  // switch of engines) finds another manager, or none, and is dropped.
  statusObserver_ = manager_->connection()->statusChanged.observe([this, alive, observed] {
    scheduler_.post([this, alive, observed] {
      auto a = alive.lock();
      if (!a || !*a) return;
      auto current = observed.lock();
      if (current && current == manager_) updateState();
    });
  });
}

void TunnelManager::observeConfigurationChanges() {
  if (configurationObserver_) return;
  std::weak_ptr<bool> alive = alive_;
  configurationObserver_ = providerPreferences_->configurationChanged.observe([this, alive] {
    scheduler_.post([this, alive] {
      if (auto a = alive.lock(); a && *a) handleConfigurationChange().detach();
    });
  });
}

Task<void> TunnelManager::handleConfigurationChange() {
  if (isPersistingConfiguration_ || isReloadingConfiguration_ || isSwitchingNetworkEngine_) {
    log().info("stage=configurationChange ignored reason=busyOrReview");
    co_return;
  }
  log().info("stage=configurationChange reload begin");
  isReloadingConfiguration_ = true;
  auto alive = alive_;
  auto found = co_await queryManagers(std::nullopt);
  if (!*alive) co_return;
  if (found.ok() && *found) {
    attachManager(*found);
    updateState();
    log().info("stage=configurationChange reload success");
  } else if (found.ok()) {
    log().info("stage=configurationChange reload result=missing");
    detachManager();
    transition(TunnelState::of(TunnelState::Kind::disconnected));
  } else {
    log().error("stage=configurationChange reload failed error=" + found.error().code + ": " +
                found.error().description);
    detachManager();
    recordFailure(kit::ConnectionFailureContext::networkConfiguration, found.error());
  }
  isReloadingConfiguration_ = false;
}

}  // namespace app
