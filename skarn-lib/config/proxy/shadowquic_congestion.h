#pragma once

#include <cstdint>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"
#include "skarn-lib/proxy/shadowquic/options.h"

// The "congestion-control" value of a ShadowQUIC entry and the Brutal
// settings it may carry.
namespace skarn::config::proxy {

// "bbr", "cubic", "new-reno", "bbr3" (or the index 0 to 4), or a one-key
// mapping {brutal: settings}, the settings as a mapping or a sequence.
Result<skarn::proxy::shadowquic::CongestionControl> read_congestion_control(
    const yaml::Node& node, const yaml::Path& path);

// The Brutal "bandwidth" in bits per second: an integer, a float (rounded),
// or a text with a binary K, M or G suffix ("30M" is 31457280).
Result<uint64_t> read_brutal_bandwidth(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config::proxy
