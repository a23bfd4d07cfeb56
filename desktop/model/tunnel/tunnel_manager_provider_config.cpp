// Provider start and provider configuration: the settings written into the
// saved configuration and checked after the save, the start with the
// launch snapshot, the wait for a status, and the loopback-proxy setters.
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/runtime/sleep.h"
#include "kit/codecs/provider_configuration.h"

namespace app {

// Works out what the provider should be told for one engine. The user's stored settings are not
// altered, so their choices survive a switch of engine or of LAN access.
kit::LocalProxySettings TunnelManager::localProxySettingsFor(kit::NetworkEngineMode engine) const {
  if (engine == kit::NetworkEngineMode::transparent) {
    // The transparent-proxy provider runs no loopback proxy.
    return kit::LocalProxySettings{1, false, 7890, 7891, false};
  }
  // For tun, loopback on with LAN on gives loopback off, and loopback on with LAN off stays on;
  // the remaining fields pass through unchanged.
  auto settings = localProxySettings_;
  // With LAN access on, the ports belong to the application's LAN proxy
  // server and the provider's loopback proxy stays off.
  settings.loopbackProxyEnabled = localProxySettings_.loopbackProxyEnabled && !localProxySettings_.allowLAN;
  return settings;
}

// Loads the saved configuration, compares, writes, saves, loads again and checks the result.
// Success means that nothing needed saving or that the reloaded settings matched. The caller's
// manager is changed in place.
Task<kit::Result<void>> TunnelManager::persistProviderConfiguration(kit::RoutingMode routingMode,
                                                                   kit::LocalProxySettings localProxy,
                                                                   std::shared_ptr<ProviderManager> manager) {
  // While this is set, handleConfigurationChange ignores notifications, so the save below does not
  // set off a reload that would replace the attached manager.
  isPersistingConfiguration_ = true;
  // Clears the flag on each way out of the coroutine. The flag is a reference into the model, so
  // the shared alive value is checked first in case the model went away during a wait.
  struct Clear {
    bool& flag;
    std::shared_ptr<bool> alive;
    ~Clear() {
      if (*alive) flag = false;
    }
  } clear{isPersistingConfiguration_, alive_};

  log().info("stage=persistConfiguration reloadBeforeSave begin");
  // The comparison and the edit must start from what is saved now, not from what this object held
  // earlier.
  auto reloaded = co_await manager->loadFromPreferences();
  if (!reloaded.ok()) co_return std::move(reloaded).error();
  log().info("stage=persistConfiguration reloadBeforeSave success");

  if (!manager->protocolConfiguration || !manager->protocolConfiguration->isTunnelProviderProtocol) {
    log().error("stage=persistConfiguration failed reason=invalidProtocol");
    co_return tunnel_errors::invalidProtocolConfiguration();
  }
  const bool ipv6 = activeProfileIPv6.value_or(false);
  // This refers into the manager's own configuration. It has to be read before the edited copy is
  // assigned back, since after that it no longer shows the old settings.
  const auto& current = manager->protocolConfiguration->providerConfiguration;
  if (!kit::TunnelProviderConfigurationCodec::requiresPersistence(routingMode, localProxy, ipv6, current,
                                                                  manager->isEnabled)) {
    log().info("stage=persistConfiguration skipped reason=unchanged");
    co_return kit::ok();
  }
  auto copy = *manager->protocolConfiguration;
  copy.providerConfiguration = kit::TunnelProviderConfigurationCodec::setting(routingMode, localProxy, ipv6, current);
  manager->protocolConfiguration = std::move(copy);
  manager->isEnabled = true;

  log().info("stage=persistConfiguration save begin");
  auto saved = co_await manager->saveToPreferences();
  if (!saved.ok()) co_return std::move(saved).error();
  log().info("stage=persistConfiguration save success");

  log().info("stage=persistConfiguration reloadAfterSave begin");
  // Without this second load the check below would only compare the values just set in memory with
  // themselves.
  auto again = co_await manager->loadFromPreferences();
  if (!again.ok()) co_return std::move(again).error();
  log().info("stage=persistConfiguration reloadAfterSave success");

  const auto& stored = manager->protocolConfiguration;
  // The order of the tests matters: stored is checked before it is dereferenced, and the block
  // below dereferences the provider configuration only after isPrimaryConfiguration has accepted
  // it.
  bool holds = manager->isEnabled && stored && stored->isTunnelProviderProtocol &&
               kit::TunnelProviderConfigurationCodec::isPrimaryConfiguration(stored->providerConfiguration);
  if (holds) {
    const auto& bytes = *stored->providerConfiguration;
    auto storedMode = kit::TunnelProviderConfigurationCodec::routingMode(bytes);
    if (!storedMode.ok()) co_return std::move(storedMode).error();
    auto storedProxy = kit::TunnelProviderConfigurationCodec::localProxySettings(bytes);
    if (!storedProxy.ok()) co_return std::move(storedProxy).error();
    holds = *storedMode == routingMode && *storedProxy == localProxy;
  }
  if (!holds) {
    log().error("stage=persistConfiguration failed reason=verification");
    co_return tunnel_errors::configurationDidNotPersist();
  }
  log().info("stage=persistConfiguration verification success");
  co_return kit::ok();
}

// A missing payload, manager or connection is answered as cancelled. The launch snapshot travels
// in the start options, while the saved configuration is a separate argument that may be absent.
kit::Result<void> TunnelManager::startProviderTunnel(const std::optional<kit::Bytes>& payload) {
  if (!payload || !manager_ || !manager_->connection()) return tunnel_errors::cancelled();
  kit::StartOptions options{{std::string(kit::ProviderLaunchSnapshotCodec::startOptionsKey), *payload}};
  std::optional<kit::Bytes> configuration;
  if (manager_->protocolConfiguration) configuration = manager_->protocolConfiguration->providerConfiguration;
  return manager_->connection()->startTunnel(options, configuration);
}

// Polls instead of observing. With a timeout of 250 ms it looks at about 0, 100 and 200 ms and
// gives up at 300; a zero timeout returns false without looking.
Task<bool> TunnelManager::waitForProviderStatus(ProviderStatus status, Duration timeout) {
  auto alive = alive_;
  const auto deadline = scheduler_.now() + timeout;
  while (scheduler_.now() < deadline) {
    // The manager is read afresh in each round because it can be replaced or released during the
    // sleep.
    if (manager_ && manager_->connection() && manager_->connection()->status() == status) co_return true;
    bool slept = co_await sleep_for(scheduler_, 100ms);
    // Must come before the loop condition, which uses scheduler_, a member of the model.
    if (!slept || !*alive) co_return false;
  }
  co_return false;
}

// Edits a copy, validates it, saves it and only then adopts it, so a rejected value or failed save
// leaves the current settings in force. A refusal because of a running connection still returns
// ok; the reason is only in the message.
kit::Result<void> TunnelManager::applyLocalProxyChange(const std::function<void(kit::LocalProxySettings&)>& change) {
  // Cleared first so that a refusal or an error set below is not hidden by
  // localProxySettingsMessage.
  localProxyMessageDescribesSettings_ = false;
  if (!canChangeNetworkEngine()) {
    localProxySettingsMessage_ = "Disconnect before changing the local proxy.";
    emit preferencesChanged();
    return kit::ok();
  }
  auto copy = localProxySettings_;
  change(copy);
  auto validated = copy.validated();
  kit::Result<void> saved = validated.ok() ? localProxySettingsStore_.save(*validated) : kit::Result<void>(validated.error());
  if (!saved.ok()) {
    localProxySettingsMessage_ = saved.error().description;
    emit preferencesChanged();
    return saved;
  }
  localProxySettings_ = *validated;
  localProxyMessageDescribesSettings_ = true;
  // LAN access is tested first because it turns the provider's loopback proxy off, even when both
  // switches are on.
  if (localProxySettings_.allowLAN) {
    localProxySettingsMessage_ = "LAN shared proxy is active.";
  } else if (localProxySettings_.loopbackProxyEnabled) {
    localProxySettingsMessage_ = "The loopback proxy will start with the next TUN connection.";
  } else {
    localProxySettingsMessage_ = "The loopback proxy is off.";
  }
  emit preferencesChanged();
  return kit::ok();
}

std::optional<std::string> TunnelManager::localProxySettingsMessage() const {
  // A listener failure contradicts text such as "is active", so descriptions of the settings are
  // withheld then; refusals and save errors are still returned.
  if (localProxyMessageDescribesSettings_ && listenerFailure()) return std::nullopt;
  return localProxySettingsMessage_;
}

// This setter and the ones below drop the result because the outcome reaches observers through the
// message and preferencesChanged.
void TunnelManager::setLocalProxyEnabled(bool enabled) {
  (void)applyLocalProxyChange([enabled](kit::LocalProxySettings& s) { s.loopbackProxyEnabled = enabled; });
}
void TunnelManager::setLocalProxyAllowsLAN(bool allows) {
  (void)applyLocalProxyChange([allows](kit::LocalProxySettings& s) { s.allowLAN = allows; });
}
void TunnelManager::setLocalProxyMixedPort(std::uint16_t port) {
  (void)applyLocalProxyChange([port](kit::LocalProxySettings& s) { s.mixedPort = port; });
}
void TunnelManager::setLocalProxySOCKSPort(std::uint16_t port) {
  (void)applyLocalProxyChange([port](kit::LocalProxySettings& s) { s.socksPort = port; });
}

}  // namespace app
