#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-ffi/blob_writer.h"
#include "skarn-lib/app/control/engine_control_command.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"

// The binary records of the C interface: the snapshot blobs the engine
// writes ("QVS1", "QVL1", "QVD1", "QVT1".."QVT4") and the close request it
// reads ("QVC1"), with the status codes every blob export answers.
namespace skarn::ffi {

// The unsigned 32-bit answer of every control and flow export.
enum FlowStatus : std::uint32_t {
  kStatusSuccess = 0,
  kStatusInvalidArgument = 1,
  kStatusInvalidProfile = 2,
  kStatusFeatureUnavailable = 3,
  kStatusInvalidState = 4,
  kStatusPending = 5,
  kStatusLimitExceeded = 6,
  kStatusClosed = 7,
  kStatusCancelled = 8,
  kStatusStartupFailed = 9,
  kStatusInternal = 255,
};

// The static text of a status; "unknown flow engine status" for any other.
const char* flow_status_message(std::uint32_t status);

inline constexpr std::size_t kMaxBlobBytes = 1u << 20;
inline constexpr std::size_t kMaxBlobNames = 4096;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxTelemetryFailedListeners = 16;

// Writers answer none when a bound is breached (status 6); a blob is whole
// or absent.

// "QVS1": the selected member's index (first byte-equal name; 0xFFFFFFFF for
// none or a name not listed), then the members.
std::optional<Blob> encode_selector_snapshot(const std::vector<std::string>& members,
                                             const std::optional<std::string>& selected);
// "QVL1": one record per result, 0xFFFFFFFF for a failed test.
std::optional<Blob> encode_latency_results(const std::vector<app::control::LatencyEntry>& results);
// "QVD1": always 104 bytes.
Blob encode_diagnostics(const std::uint64_t (&counters)[12]);
// The process-wide counters, read one by one.
Blob diagnostics_snapshot();

// "QVT1".."QVT4" for version 0..3. Version 1 and up add the source
// application's two texts to each connection; version 2 and 3 add the flow
// section; version 3 adds, after the connection records, the flow table's
// activity counter and, per flow, its activity number as a third counter,
// so a reader can tell which flows moved since the counter it saw last.
// Flow entries are (upload, download[, activity number], signing
// identifier, executable path, chain), the flow key's stored order.
// Version 3 then lists the listeners that are down with an error, when
// there are any (at most kMaxTelemetryFailedListeners): a count, then per
// listener its port (u16), error number (u32) and the texts name, listen
// address and reason.
std::optional<Blob> encode_telemetry(const app::dispatcher::TelemetrySnapshot& snapshot,
                                     unsigned version);

// The chain as telemetry shows it: last hop appended first, " → " between.
std::string chain_text(const std::vector<std::string>& chain);
// NUL becomes U+FFFD, then the text is cut to at most `limit` bytes at a
// character boundary.
std::string clean_text(std::string_view text, std::size_t limit);

// "QVC1" to the filter it asks for; none (status 1) when malformed.
std::optional<app::control::ConnectionFilter> decode_close_connections_request(
    const std::uint8_t* data, std::size_t size);

// The output-buffer convention of every blob export, after the caller
// checked `out_len` and zeroed it: the size is reported, capacity 0 is a
// size query, a null destination with capacity answers 1, too small 6.
std::uint32_t deliver_blob(const Blob& blob, std::uint8_t* dst, std::size_t capacity,
                           std::size_t* out_len);
// A writer's answer: none (a bound breached) is 6.
std::uint32_t deliver_blob(const std::optional<Blob>& blob, std::uint8_t* dst, std::size_t capacity,
                           std::size_t* out_len);

}  // namespace skarn::ffi
