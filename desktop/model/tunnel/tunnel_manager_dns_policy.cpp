// The TUN-mode DNS overrides of the active profile: published from each
// catalog projection, saved per profile away from the main thread, and
// read by the next tun connection's preparation.
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/tunnel/dns_runtime_policy_defaults.h"

namespace app {

// The policy is published even when an error comes with it. The error text sets both the message
// and its error mark; no text clears both.
void TunnelManager::publishDNSRuntimePolicy(kit::DNSRuntimePolicy policy, std::optional<std::string> errorDescription) {
  dnsRuntimePolicy = policy;
  dnsRuntimePolicyMessageIsError_ = errorDescription.has_value();
  dnsRuntimePolicyMessage_ = std::move(errorDescription);
  emit dnsRuntimePolicyChanged();
}

Task<void> TunnelManager::loadDNSRuntimePolicy() {
  // Without a profile or the runtime services nothing is published, so the policy shown before
  // stays.
  if (!activeProfile_ || !runtimeResources_) co_return;
  auto alive = alive_;
  // The closure takes its own copies of the text and summary, so the work off the main thread does
  // not read the manager's members.
  auto load = [services = runtimeResources_, yaml = activeProfile_->yaml, summary = activeProfileSummary_] {
    return stored_dns_runtime_policy(*services, yaml, summary);
  };
  auto loading = offMain(std::move(load));
  auto loaded = co_await loading;
  if (!*alive) co_return;
  publishDNSRuntimePolicy(loaded.policy, std::move(loaded.errorDescription));
}

Task<void> TunnelManager::setDNSRuntimePolicy(kit::DNSRuntimePolicy policy) {
  if (!canEditDNSRuntimePolicy() || !activeProfile_ || !runtimeResources_) co_return;
  auto alive = alive_;
  // Set before the first suspension and announced on both signals, so the gates are asked again
  // while the save runs.
  setOperation(&OperationFlags::isUpdatingDNSRuntimePolicy, true);
  emit dnsRuntimePolicyChanged();
  emit connectionGatesChanged();
  // The profile's own text, before its overrides, finds its policy.
  auto save = [services = runtimeResources_, policy, yaml = activeProfile_->yaml] {
    return services->saveDNSRuntimePolicy(policy, yaml);
  };
  auto saving = offMain(std::move(save));
  auto saved = co_await saving;
  if (!*alive) co_return;
  setOperation(&OperationFlags::isUpdatingDNSRuntimePolicy, false);
  // The published policy changes only after a successful save. On failure the old one stays beside
  // the error text.
  if (saved.ok()) {
    dnsRuntimePolicy = policy;
    // An inherited policy carries no overrides, so its message points to the profile instead.
    // Either way the running connection is left alone.
    dnsRuntimePolicyMessage_ = policy.is_inherited()
                                   ? "DNS behavior will follow the active profile on the next TUN connection."
                                   : "DNS overrides will apply on the next TUN connection.";
    dnsRuntimePolicyMessageIsError_ = false;
  } else {
    log().error("stage=dnsRuntimePolicy saveFailed error=" + saved.error().code);
    dnsRuntimePolicyMessage_ = saved.error().description;
    dnsRuntimePolicyMessageIsError_ = true;
  }
  emit dnsRuntimePolicyChanged();
  // The flag was cleared above, so controls closed for the save can open again, whether it
  // succeeded or not.
  emit connectionGatesChanged();
}

}  // namespace app
