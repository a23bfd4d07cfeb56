#pragma once

#include <string>

#include "desktop/model/runtime/task.h"
#include "desktop/model/tunnel/provider_message_client.h"

namespace app {

class TunnelManager;

// What one recovery step did for a failing automatic group.
enum class RouteRecoveryOutcome {
  // Nothing applies to the group (no child group, and the application
  // does not pick its member): the pass just probes again.
  notApplicable,
  // A step ran to its end, whatever it found; the group gets no second
  // one in this pass.
  taken,
  // The provider request was cancelled: the whole pass ends.
  cancelled,
};

// The one repair a route-health pass tries for a group whose probe keeps
// failing, before it counts the group as failed:
// - a group whose route runs through an automatic child group has the
//   child's members measured again, and the figures go to the latency
//   index (the child rescan);
// - otherwise, a group whose member the application picks gets a new
//   member picked now (the explicit reselection); a change of member is
//   recorded as an automatic switch away from an unresponsive member,
//   which may close the connections still running through the old one.
// Failures end in the one line "stage=automaticRouteHealth recoveryScan
// unavailable" and still count as a step taken. Runs on the main thread,
// with the pass's provider client.
Task<RouteRecoveryOutcome> runRouteRecoveryStep(TunnelManager& model, std::string group,
                                                ProviderMessageClient& client);

}  // namespace app
