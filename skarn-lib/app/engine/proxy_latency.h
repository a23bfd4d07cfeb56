#pragma once

#include <memory>

#include "skarn-lib/app/control/control_targets.h"
#include "skarn-lib/app/engine/runtime_components.h"

namespace skarn::app::engine {

// The host's latency requests for this component set, measured and recorded
// by its outbound manager's proxy manager (a fresh one when the manager
// keeps no records).
std::shared_ptr<control::LatencyTester> latency_tester_for(const RuntimeComponents& components);

}  // namespace skarn::app::engine
