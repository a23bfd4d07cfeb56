#pragma once

#include <nlohmann/json_fwd.hpp>

#include "skarn-lib/session/session.h"

namespace skarn::session {

// The metadata object the controller and the connection snapshot show for a
// session: network, type, sourceIP, sourcePort, destinationIP,
// destinationPort, host, asn, country, traffic_stats and, when present,
// inboundUser, processPath and process.
nlohmann::json connection_metadata(const Session& session);

// TrafficStats as its serialised structure (durations as {"secs","nanos"}).
nlohmann::json traffic_stats_json(const TrafficStats& stats);

}  // namespace skarn::session
