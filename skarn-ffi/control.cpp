// The packet family's control calls: each checks its arguments, puts one
// command on the running engine's control queue without waiting, and
// blocks this host thread until the answer or the kind's deadline.
#include "skarn-ffi/control.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "skarn-ffi/include/skarn.h"
#include "skarn-ffi/snapshot_blobs.h"
#include "skarn-ffi/start.h"
#include "skarn-lib/app/control/control_request.h"
#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/common/encoding/percent.h"

namespace skarn::ffi {

namespace {

namespace control = app::control;
using std::chrono::milliseconds;

// The answer time allowed for commands other than a network reset. The latency calls add it on top
// of their test time, so a slow test does not use up the engine's own share.
constexpr milliseconds kCommandWait{2000};
// A network reset has its own, longer deadline.
constexpr milliseconds kResetWait{5000};

// The null and size tests come first because the view below may only be built over a real buffer.
// Lengths are explicit, so a NUL inside the text does not end it: "GL\0BAL" passed with size 6 is
// seen whole and refused.
bool valid_text(const char* data, std::size_t size, std::size_t limit) {
  if (data == nullptr || size == 0 || size > limit) return false;
  std::string_view text(data, size);
  return text.find('\0') == std::string_view::npos && encoding::is_valid_utf8(text);
}

// a * n + b, or the longest wait when that does not fit.
milliseconds saturating_wait(milliseconds a, std::int64_t n, milliseconds b) {
  // Both tests run before the arithmetic they protect, because signed overflow is undefined. They
  // expect a and n to be non-negative, and n != 0 also guards the division. For a = 30000, n = 8,
  // b = 2000 the result is 242000 ms.
  constexpr std::int64_t kMax = milliseconds::max().count();
  std::int64_t base = a.count();
  if (n != 0 && base > kMax / n) return milliseconds::max();
  std::int64_t product = base * n;
  if (product > kMax - b.count()) return milliseconds::max();
  return milliseconds(product + b.count());
}

// The running engine's queue, or null (no engine, or it has stopped).
std::shared_ptr<control::ControlQueue> control_sender() {
  // The guard lives only as long as this function, so ask() waits without holding it. The returned
  // shared_ptr keeps the queue object alive for the whole request, even if the engine lets go of
  // it meanwhile.
  auto guard = app::engine::lock_engine_control();
  // A poisoned control state counts as no engine, so callers answer 4 instead of using it.
  if (guard.poisoned) return nullptr;
  return guard.control.sender;
}

// Sends the command `make` builds and waits; none for every failure that
// answers 4 (no engine, queue refused, no answer in time).
template <typename T, typename Make>
std::optional<T> ask(Make&& make, milliseconds wait) {
  // T may itself be an optional or a Result. None from here means that no answer came; a refusal
  // by the engine arrives inside T, and callers must test the two separately.
  auto queue = control_sender();
  if (!queue) return std::nullopt;
  auto outcome = control::request<T>(*queue, std::forward<Make>(make), wait);
  // Any other alternative of the outcome becomes none, so the reason is not passed on to the
  // caller.
  if (auto* value = std::get_if<T>(&outcome)) return std::move(*value);
  return std::nullopt;
}

// The shared body of both latency exports. Command picks what is tested, Answer is what the engine
// replies with, and `records` turns that answer into the list the encoder takes. *out_len is
// zeroed before the other checks, so every later failure leaves it at 0.
template <typename Command, typename Answer>
std::uint32_t latency_call(const char* group, std::size_t group_len, const char* url, std::size_t url_len,
                           std::uint32_t timeout_ms, std::uint8_t* dst, std::size_t capacity,
                           std::size_t* out_len, milliseconds wait,
                           std::vector<control::LatencyEntry> (*records)(Answer&&)) {
  if (out_len == nullptr) return kStatusInvalidArgument;
  *out_len = 0;
  if (timeout_ms < kMinLatencyTimeoutMs || timeout_ms > kMaxLatencyTimeoutMs) return kStatusInvalidArgument;
  if (!valid_name(group, group_len) || !valid_test_url(url, url_len)) return kStatusInvalidArgument;
  // Copied so the command can own its strings: the request may outlast this call when the wait
  // runs out, while the caller's buffers need not.
  std::string group_name(group, group_len);
  std::string test_url(url, url_len);
  auto answer = ask<std::optional<Answer>>(
      [&](control::Reply<std::optional<Answer>> reply) {
        // This moves the captured strings away, so the builder can produce only one usable
        // command.
        return control::EngineControlCommand(
            Command{std::move(group_name), std::move(test_url), timeout_ms, std::move(reply)});
      },
      wait);
  // The outer none is a missing answer (4); the inner none is the engine's reply that it has no
  // such group (1).
  if (!answer) return kStatusInvalidState;
  if (!*answer) return kStatusInvalidArgument;
  // The blob is complete before the capacity is considered, so a call that only asks for the size
  // still runs the whole latency test, and the filling call runs it again.
  return deliver_blob(encode_latency_results(records(std::move(**answer))), dst, capacity, out_len);
}

std::vector<control::LatencyEntry> all_records(std::vector<control::LatencyEntry>&& list) {
  return std::move(list);
}
// The active test gives a single entry; wrapping it lets both latency calls share one encoder.
std::vector<control::LatencyEntry> one_record(control::LatencyEntry&& entry) {
  return {std::move(entry)};
}

// `version` counts from 0, so the v1 export passes 0 and v4 passes 3. The command is the same for
// all of them; only the encoding differs.
std::uint32_t telemetry_call(unsigned version, std::uint32_t limit, std::uint8_t* dst,
                             std::size_t capacity, std::size_t* out_len) {
  if (out_len == nullptr) return kStatusInvalidArgument;
  // Checked before *out_len is zeroed, unlike in the other calls: a limit of 0 or 129 leaves the
  // caller's length as it was.
  if (limit < 1 || limit > 128) return kStatusInvalidArgument;
  *out_len = 0;
  auto snapshot = ask<app::dispatcher::TelemetrySnapshot>(
      [&](control::Reply<app::dispatcher::TelemetrySnapshot> reply) {
        return control::EngineControlCommand(control::GetTelemetry{limit, std::move(reply)});
      },
      kCommandWait);
  if (!snapshot) return kStatusInvalidState;
  return deliver_blob(encode_telemetry(*snapshot, version), dst, capacity, out_len);
}

// With no index the command carries nullopt instead of an interface. A reset that failed and one
// that was never answered both return the same status.
std::uint32_t reset_call(std::optional<std::uint32_t> interface_index) {
  auto result = ask<Result<void>>(
      [&](control::Reply<Result<void>> reply) {
        return control::EngineControlCommand(control::ResetNetwork{interface_index, std::move(reply)});
      },
      kResetWait);
  return result && result->ok() ? kStatusSuccess : kStatusInvalidState;
}

}  // namespace

bool valid_name(const char* data, std::size_t size) { return valid_text(data, size, kMaxNameBytes); }

bool valid_test_url(const char* data, std::size_t size) {
  if (!valid_text(data, size, kMaxUrlBytes)) return false;
  std::string_view url(data, size);
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace skarn::ffi

using namespace skarn::ffi;
namespace control = skarn::app::control;

extern "C" {

// An unknown mode is refused before the engine is looked for. An answer of false counts as an
// invalid state, just like no answer.
uint32_t skarn_packet_set_routing_mode_v1(uint32_t mode) {
  auto internal = internal_routing_mode(mode);
  if (!internal) return kStatusInvalidArgument;
  auto done = ask<bool>(
      [&](control::Reply<bool> reply) {
        return control::EngineControlCommand(control::SetRoutingMode{*internal, std::move(reply)});
      },
      kCommandWait);
  return done && *done ? kStatusSuccess : kStatusInvalidState;
}

uint32_t skarn_packet_selector_snapshot_v1(const char* group, size_t group_len, uint8_t* dst,
                                           size_t capacity, size_t* out_len) {
  if (out_len == nullptr) return kStatusInvalidArgument;
  *out_len = 0;
  if (!valid_name(group, group_len)) return kStatusInvalidArgument;
  std::string name(group, group_len);
  using Answer = std::optional<skarn::proxy::GroupSnapshot>;
  auto answer = ask<Answer>(
      [&](control::Reply<Answer> reply) {
        return control::EngineControlCommand(control::GetGroupSnapshot{std::move(name), std::move(reply)});
      },
      kCommandWait);
  // No answer is a state error, while an answer without a snapshot means the group name was wrong.
  if (!answer) return kStatusInvalidState;
  if (!*answer) return kStatusInvalidArgument;
  return deliver_blob(encode_selector_snapshot((*answer)->members, (*answer)->selected), dst, capacity, out_len);
}

uint32_t skarn_packet_selector_select_v1(const char* group, size_t group_len, const char* member,
                                         size_t member_len) {
  if (!valid_name(group, group_len) || !valid_name(member, member_len)) return kStatusInvalidArgument;
  std::string group_name(group, group_len);
  std::string member_name(member, member_len);
  auto answer = ask<skarn::Result<bool>>(
      [&](control::Reply<skarn::Result<bool>> reply) {
        return control::EngineControlCommand(
            control::SelectMember{std::move(group_name), std::move(member_name), std::move(reply)});
      },
      kCommandWait);
  // Three outcomes are kept apart: no answer or an error result gives invalid state, false gives
  // invalid argument, and true gives success.
  if (!answer || !answer->ok()) return kStatusInvalidState;
  return answer->value() ? kStatusSuccess : kStatusInvalidArgument;
}

uint32_t skarn_packet_selector_latency_v1(const char* group, size_t group_len, const char* url,
                                          size_t url_len, uint32_t timeout_ms, uint8_t* dst,
                                          size_t capacity, size_t* out_len) {
  // Every member may be tested in turn: eight test times, plus the usual wait.
  auto wait = saturating_wait(milliseconds(timeout_ms), 8, kCommandWait);
  // The wait is worked out before timeout_ms is checked, which is why it saturates. At the largest
  // accepted timeout, 30000, this thread can block for 242000 ms.
  return latency_call<control::TestLatency, std::vector<control::LatencyEntry>>(
      group, group_len, url, url_len, timeout_ms, dst, capacity, out_len, wait, &all_records);
}

uint32_t skarn_packet_selector_active_latency_v1(const char* group, size_t group_len, const char* url,
                                                 size_t url_len, uint32_t timeout_ms, uint8_t* dst,
                                                 size_t capacity, size_t* out_len) {
  // Only the member in use is tested, so one test time is enough: a timeout of 5000 waits at most
  // 7000 ms.
  auto wait = saturating_wait(milliseconds(timeout_ms), 1, kCommandWait);
  return latency_call<control::TestActiveLatency, control::LatencyEntry>(
      group, group_len, url, url_len, timeout_ms, dst, capacity, out_len, wait, &one_record);
}

uint32_t skarn_packet_telemetry_snapshot_v1(uint32_t limit, uint8_t* dst, size_t capacity, size_t* out_len) {
  return telemetry_call(0, limit, dst, capacity, out_len);
}
uint32_t skarn_packet_telemetry_snapshot_v2(uint32_t limit, uint8_t* dst, size_t capacity, size_t* out_len) {
  return telemetry_call(1, limit, dst, capacity, out_len);
}
uint32_t skarn_packet_telemetry_snapshot_v3(uint32_t limit, uint8_t* dst, size_t capacity, size_t* out_len) {
  return telemetry_call(2, limit, dst, capacity, out_len);
}
uint32_t skarn_packet_telemetry_snapshot_v4(uint32_t limit, uint8_t* dst, size_t capacity, size_t* out_len) {
  return telemetry_call(3, limit, dst, capacity, out_len);
}

// Sends no command, so it works with no engine running and does not wait for an answer.
uint32_t skarn_packet_diagnostics_snapshot_v1(uint8_t* dst, size_t capacity, size_t* out_len) {
  if (out_len == nullptr) return kStatusInvalidArgument;
  *out_len = 0;
  return deliver_blob(diagnostics_snapshot(), dst, capacity, out_len);
}

uint32_t skarn_flow_diagnostics_snapshot_v1(uint8_t* dst, size_t capacity, size_t* out_len) {
  return skarn_packet_diagnostics_snapshot_v1(dst, capacity, out_len);
}

uint32_t skarn_packet_reset_network_state_v1(void) { return reset_call(std::nullopt); }

// Index 0 names no interface and answers invalid state, not invalid argument as other bad
// arguments do.
uint32_t skarn_packet_reset_network_state_on_interface_v1(uint32_t interface_index) {
  if (interface_index == 0) return kStatusInvalidState;
  return reset_call(interface_index);
}

uint32_t skarn_packet_close_connections_v1(const uint8_t* request, size_t request_len, uint64_t* closed) {
  // Zeroed first, so each later failure reports 0 closed connections.
  if (closed == nullptr) return kStatusInvalidArgument;
  *closed = 0;
  auto filter = decode_close_connections_request(request, request_len);
  if (!filter) return kStatusInvalidArgument;
  auto count = ask<std::uint64_t>(
      [&](control::Reply<std::uint64_t> reply) {
        return control::EngineControlCommand(control::CloseConnections{std::move(*filter), std::move(reply)});
      },
      kCommandWait);
  // Zero matches is still an answer: the call succeeds with *closed at 0.
  if (!count) return kStatusInvalidState;
  *closed = *count;
  return kStatusSuccess;
}

const char* skarn_flow_status_message(uint32_t status) { return flow_status_message(status); }

}  // extern "C"
