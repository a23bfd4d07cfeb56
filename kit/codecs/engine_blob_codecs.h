#pragma once

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/diagnostics.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/telemetry.h"

namespace kit {

// Readers of the engine's snapshot blobs, written apart from the engine's
// writers: big-endian, four-byte magic, length-prefixed UTF-8 texts.

// "QVT1" to "QVT4": rates, totals, memory, connections and (QVT3, QVT4)
// the flow table; QVT4 also carries the extra header value and a third
// counter per flow, and, when any is down, the failed listeners.
struct NetworkTelemetryCodec {
  static constexpr std::size_t kMaximumConnections = 128;
  static constexpr std::size_t kMaximumFlows = 256;
  static constexpr std::size_t kMaximumFailedListeners = 16;
  static Result<NetworkTelemetrySnapshot> decode(ByteView bytes);
};

// "QVD1": exactly 104 bytes, twelve 64-bit counters.
Result<DataPlaneDiagnosticSnapshot> decode_data_plane_diagnostics(ByteView bytes);

// "QVS1": the selected index (0xFFFFFFFF for none) and the member names.
Result<ProxySelectionState> decode_selector_snapshot(ByteView bytes);

// "QVL1": member names with a delay, 0xFFFFFFFF for a failed test.
Result<ProxyLatencyState> decode_latency_results(ByteView bytes);

}  // namespace kit
