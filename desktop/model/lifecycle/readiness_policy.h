#pragma once

#include "kit/policies/proxy_connection_readiness_policy.h"

namespace app {

// The framework's policy under the name the main window's pages call it by.
using ProxyConnectionReadinessPolicy = kit::ProxyConnectionReadinessPolicy;

}  // namespace app
