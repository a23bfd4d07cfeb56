#pragma once

#include "kit/codecs/launch_snapshot.h"
#include "kit/core/app_group.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/routing_mode.h"

namespace kit {

// The launch snapshot a provider's profile reload starts from, alike for
// both providers. An empty payload reloads the stored active profile in
// `storedMode`, with its routing resources (none when they cannot be
// read), the stored bypass policy (the empty one when it cannot be read),
// the inherited DNS policy and no selections. Any other payload is a
// ReloadProfilePayload: its profile, routing mode, bypass and DNS policies
// and selections, with the routing resources of its profile, which must be
// readable. The version is the current one; the caller adds what it keeps
// of the running launch (fake-IP cache key, diagnostic level) and
// validates it.
Result<ProviderLaunchSnapshot> reload_launch_snapshot(const AppGroupRoot& root, const Bytes& payload,
                                                      RoutingMode storedMode);

}  // namespace kit
