/*
 * Refuses a flow by having it claim and close itself.
 */
#include "transparent-proxy/proxy_flow.h"

namespace corvane::transparent {

bool claim_and_close_synchronously(ProxyFlow& flow) { return flow.claimAndClose(); }

}  // namespace corvane::transparent
