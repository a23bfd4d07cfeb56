#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "skarn-lib/common/utils/json_string.h"
#include "skarn-lib/session/session.h"

namespace skarn::session {

// The metadata object the controller and the connection snapshot show for a
// session: network, type, sourceIP, sourcePort, destinationIP,
// destinationPort, host, asn, country, traffic_stats and, when present,
// inboundUser, processPath and process.
nlohmann::json connection_metadata(const Session& session);
// The same object as JSON text appended to `out`, keys in byte order; the
// connections view writes it straight into its answer.
void append_connection_metadata(std::string& out, const Session& session);
void append_connection_metadata(utils::JsonText& out, const Session& session);

// TrafficStats as its serialised structure (durations as {"secs","nanos"}).
nlohmann::json traffic_stats_json(const TrafficStats& stats);

}  // namespace skarn::session
