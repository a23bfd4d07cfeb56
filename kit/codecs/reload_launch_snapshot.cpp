/*
 * Builds the snapshot for a profile reload from one of two sources: the stored active profile when
 * the payload is empty, or the decoded payload otherwise. Both paths set the profile text before
 * asking for routing resources, because the resources are looked up for that text.
 */
#include "kit/codecs/reload_launch_snapshot.h"

#include "kit/codecs/reload_payload.h"
#include "kit/core/profile_key_store.h"
#include "kit/stores/active_profile_store.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/runtime_policy_stores.h"

namespace kit {

Result<ProviderLaunchSnapshot> reload_launch_snapshot(const AppGroupRoot& root, const Bytes& payload,
                                                      RoutingMode storedMode) {
  ProviderLaunchSnapshot s;
  RoutingResourceStore resources(root);
  if (payload.empty()) {
    auto keys = DataProtectionProfileKeyStore::standard(root);
    KIT_TRY(auto store, ActiveProfileStore::applicationGroup(root, std::move(keys)));
    KIT_TRY(auto profile, store.loadValidated());
    s.profileText = profile.yaml;
    s.routingMode = storedMode;
    // A failed lookup becomes an empty set here, so the stored profile can still reload, while the
    // payload path below returns the error instead.
    s.routingResources = resources.launchResourceSnapshot(s.profileText, now_date()).value_or({});
    s.bypassPolicy = BypassPolicyStore::applicationGroup(root).load().value_or(BypassPolicy::empty());
    s.dnsPolicy = DNSRuntimePolicy::inherited();
  } else {
    KIT_TRY(auto decoded, ReloadProfilePayloadCodec::decode(payload));
    s.profileText = decoded.profileText;
    s.routingMode = decoded.routingMode;
    s.bypassPolicy = decoded.bypassPolicy;
    s.dnsPolicy = decoded.dnsPolicy;
    s.savedSelections = decoded.savedSelections;
    KIT_TRY(s.routingResources, resources.launchResourceSnapshot(s.profileText, now_date()));
  }
  s.version = ProviderLaunchSnapshot::kCurrentVersion;
  return s;
}

}  // namespace kit
