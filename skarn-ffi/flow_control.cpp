// The flow family's control calls: each runs its engine operation on the
// flow engine's own runtime and blocks the calling host thread until done.
#include <chrono>
#include <string>

#include "skarn-ffi/control.h"
#include "skarn-ffi/flow_host.h"
#include "skarn-ffi/include/skarn_flow.h"
#include "skarn-ffi/snapshot_blobs.h"
#include "skarn-ffi/start.h"
#include "skarn-lib/app/control/control_loop.h"
#include "skarn-lib/app/engine/proxy_latency.h"

namespace skarn::ffi::flow {

namespace {

namespace control = app::control;
using Engine = std::shared_ptr<ef::EmbeddedFlowEngine>;

// The common preamble after the caller's own argument checks: the engine
// must be running. Holds the call so destroy lets it finish.
struct Running {
  // A copy of the cell's pointer, so the engine's state stays alive for the call even after the
  // cell is deleted.
  std::shared_ptr<FlowEngineHandle> handle;
  // Declared after handle so that it is destroyed first: HostCall's destructor still locks a mutex
  // that lives in the handle.
  std::unique_ptr<HostCall> call;
};
// Expects a non-null cell, which callers check first. The flag is read twice because destroy
// raises it and later waits for the call count to reach zero. If destroy raises it between the
// first look and the count, the second look sees it, and r's destructor takes the call off the
// count again. Dropping the second look would let a call start work on an engine that is already
// being torn down.
std::optional<Running> running(SkarnFlowEngine* cell) {
  if (cell->handle->shutting_down.load(std::memory_order_acquire)) return std::nullopt;
  Running r{cell->handle, std::make_unique<HostCall>(*cell->handle)};
  if (r.handle->shutting_down.load(std::memory_order_acquire)) return std::nullopt;
  return r;
}

// The engine and both strings are taken by value, so they live in the coroutine frame across each
// suspension. The reference to the components depends on that copy of the engine pointer.
asio::awaitable<std::optional<std::vector<control::LatencyEntry>>> test_group(Engine engine, std::string group,
                                                                              std::string url,
                                                                              std::uint32_t timeout_ms) {
  const auto& c = engine->components();
  auto tester = app::engine::latency_tester_for(c);
  co_return co_await control::run_latency_test(*c.outbounds, *tester, std::move(group), std::move(url), timeout_ms);
}

// Wraps the single entry in a one-element vector, so this function and test_group share a
// signature and latency_call can run either of them. An empty result passes through unchanged.
asio::awaitable<std::optional<std::vector<control::LatencyEntry>>> test_active(Engine engine, std::string group,
                                                                               std::string url,
                                                                               std::uint32_t timeout_ms) {
  const auto& c = engine->components();
  auto tester = app::engine::latency_tester_for(c);
  auto entry = co_await control::run_active_latency_test(*c.outbounds, *tester, std::move(group), std::move(url),
                                                         timeout_ms);
  if (!entry) co_return std::nullopt;
  co_return std::vector<control::LatencyEntry>{std::move(*entry)};
}

asio::awaitable<std::optional<proxy::GroupSnapshot>> snapshot_group(Engine engine, std::string group) {
  co_return co_await control::group_snapshot(engine->components().outbounds.get(), group);
}

// Reports two kinds of refusal, an error or a plain false. The exported select call folds both
// into one status.
asio::awaitable<Result<bool>> select_in_group(Engine engine, std::string group, std::string member) {
  co_return co_await control::select_member(engine->components().outbounds.get(), group, member);
}

asio::awaitable<void> set_mode(Engine engine, std::uint8_t mode) {
  co_await engine->components().routing->set_mode(mode);
}

asio::awaitable<ef::EmbeddedFlowEngine::ResetOutcome> reset(Engine engine, std::uint32_t index) {
  co_return co_await engine->reset_network_state(index);
}

using LatencyRun = asio::awaitable<std::optional<std::vector<control::LatencyEntry>>> (*)(Engine, std::string,
                                                                                           std::string,
                                                                                           std::uint32_t);

// Shared body of the two latency calls, which differ only in the coroutine passed as run. Cheap
// argument checks come before running, so a bad argument is reported as such even while the engine
// shuts down.
std::uint32_t latency_call(SkarnFlowEngine* cell, const char* group, std::size_t group_len, const char* url,
                           std::size_t url_len, std::uint32_t timeout_ms, std::uint8_t* dst, std::size_t capacity,
                           std::size_t* out_len, LatencyRun run) {
  // Callbacks run on the engine's workers, and block_on would make such a worker wait for its own
  // runtime. With worker_threads set to 1, no thread would be left to finish the operation. This
  // return comes before out_len is touched.
  if (inside_callback()) return kStatusInvalidState;
  if (cell == nullptr || out_len == nullptr) {
    if (out_len) *out_len = 0;
    return kStatusInvalidArgument;
  }
  *out_len = 0;
  // From here on a refusal leaves the length at zero, so a host that ignores the status reads an
  // empty result.
  if (!valid_name(group, group_len) || !valid_test_url(url, url_len)) return kStatusInvalidArgument;
  if (timeout_ms < kMinLatencyTimeoutMs || timeout_ms > kMaxLatencyTimeoutMs) return kStatusInvalidArgument;
  auto r = running(cell);
  if (!r) return kStatusCancelled;
  // The names arrive as pointer and length without a promised terminator, so they are copied into
  // owned strings before the coroutine starts.
  auto results = block_on(*r->handle, run(r->handle->engine, std::string(group, group_len),
                                          std::string(url, url_len), timeout_ms));
  // An empty optional means the test could not be run for that group, for example an unknown group
  // name. It is reported as an argument error, not as an empty list.
  if (!results) return kStatusInvalidArgument;
  // The buffer is looked at only after the test has run. A host that first asks for the length
  // with a null buffer therefore runs the whole latency test, and runs it again when it fetches
  // the data.
  return deliver_blob(encode_latency_results(*results), dst, capacity, out_len);
}

// Shared body of the four telemetry calls. version counts from zero, so the v1 export passes 0 and
// v4 passes 3. The snapshot is read on the calling thread without block_on, but the call is still
// counted, which keeps destroy from stopping the workers under it.
std::uint32_t telemetry_call(SkarnFlowEngine* cell, unsigned version, std::uint32_t limit, std::uint8_t* dst,
                             std::size_t capacity, std::size_t* out_len) {
  if (inside_callback()) return kStatusInvalidState;
  if (cell == nullptr || out_len == nullptr) return kStatusInvalidArgument;
  *out_len = 0;
  // Both ends are inclusive: 1 and 128 pass, 0 and 129 are refused.
  if (limit < 1 || limit > 128) return kStatusInvalidArgument;
  auto r = running(cell);
  if (!r) return kStatusCancelled;
  const auto& components = r->handle->engine->components();
  auto snapshot = components.statistics->telemetry(limit);
  // An engine may have no inbound manager; the snapshot then keeps the failed-listener value it
  // came with.
  if (components.inbound_manager) snapshot.failed_listeners = components.inbound_manager->failed_listeners();
  return deliver_blob(encode_telemetry(snapshot, version), dst, capacity, out_len);
}

}  // namespace

}  // namespace skarn::ffi::flow

using namespace skarn::ffi;
using namespace skarn::ffi::flow;

extern "C" {

uint32_t skarn_flow_selector_select_v1(SkarnFlowEngine* engine, const char* group, size_t group_len,
                                       const char* member, size_t member_len) {
  return guarded([&]() -> uint32_t {
    if (inside_callback()) return kStatusInvalidState;
    if (engine == nullptr) return kStatusInvalidArgument;
    if (!valid_name(group, group_len) || !valid_name(member, member_len)) return kStatusInvalidArgument;
    auto r = running(engine);
    if (!r) return kStatusCancelled;
    auto selected = block_on(*r->handle, select_in_group(r->handle->engine, std::string(group, group_len),
                                                         std::string(member, member_len)));
    // Only a successful result holding true counts. An error and a false both become an invalid
    // argument, as when GLOBAL is asked to select a member it does not have.
    return selected.ok() && selected.value() ? kStatusSuccess : kStatusInvalidArgument;
  });
}

uint32_t skarn_flow_selector_snapshot_v1(SkarnFlowEngine* engine, const char* group, size_t group_len, uint8_t* dst,
                                         size_t capacity, size_t* out_len) {
  return guarded([&]() -> uint32_t {
    if (inside_callback()) return kStatusInvalidState;
    if (engine == nullptr || out_len == nullptr) return kStatusInvalidArgument;
    *out_len = 0;
    if (!valid_name(group, group_len)) return kStatusInvalidArgument;
    auto r = running(engine);
    if (!r) return kStatusCancelled;
    auto snapshot = block_on(*r->handle, snapshot_group(r->handle->engine, std::string(group, group_len)));
    // No snapshot means the name does not lead to a group that can be shown, which the host sees
    // as an invalid argument.
    if (!snapshot) return kStatusInvalidArgument;
    return deliver_blob(encode_selector_snapshot(snapshot->members, snapshot->selected), dst, capacity, out_len);
  });
}

uint32_t skarn_flow_selector_latency_v1(SkarnFlowEngine* engine, const char* group, size_t group_len, const char* url,
                                        size_t url_len, uint32_t timeout_ms, uint8_t* dst, size_t capacity,
                                        size_t* out_len) {
  return guarded([&] {
    return latency_call(engine, group, group_len, url, url_len, timeout_ms, dst, capacity, out_len, &test_group);
  });
}

uint32_t skarn_flow_selector_active_latency_v1(SkarnFlowEngine* engine, const char* group, size_t group_len,
                                               const char* url, size_t url_len, uint32_t timeout_ms, uint8_t* dst,
                                               size_t capacity, size_t* out_len) {
  return guarded([&] {
    return latency_call(engine, group, group_len, url, url_len, timeout_ms, dst, capacity, out_len, &test_active);
  });
}

uint32_t skarn_flow_engine_set_routing_mode_v1(SkarnFlowEngine* engine, uint32_t mode) {
  return guarded([&]() -> uint32_t {
    if (inside_callback()) return kStatusInvalidState;
    if (engine == nullptr) return kStatusInvalidArgument;
    // Translates the host's numbering: 0 (rule) becomes 1, 1 (global) becomes 0, and 2 (direct)
    // stays 2. Passing the host's number straight on would swap rule and global.
    auto internal = internal_routing_mode(mode);
    if (!internal) return kStatusInvalidArgument;
    auto r = running(engine);
    if (!r) return kStatusCancelled;
    // Blocks until the change has been made, so once the host sees success the routing component
    // has taken the new mode.
    block_on(*r->handle, set_mode(r->handle->engine, *internal));
    return kStatusSuccess;
  });
}

uint32_t skarn_flow_engine_reset_network_state_v1(SkarnFlowEngine* engine, uint32_t interface_index) {
  return guarded([&]() -> uint32_t {
    if (inside_callback()) return kStatusInvalidState;
    if (engine == nullptr) return kStatusInvalidArgument;
    auto r = running(engine);
    if (!r) return kStatusCancelled;
    using Outcome = ef::EmbeddedFlowEngine::ResetOutcome;
    // Pending means another reset is still running and this one did nothing, so the host may try
    // again. A missed deadline and a failure share one status and cannot be told apart by the
    // host.
    switch (block_on(*r->handle, reset(r->handle->engine, interface_index))) {
      case Outcome::Done: return kStatusSuccess;
      case Outcome::InFlight: return kStatusPending;
      case Outcome::Stopped: return kStatusCancelled;
      case Outcome::DeadlineExceeded:
      case Outcome::Failed: return kStatusInvalidState;
    }
    // Reached only if the outcome holds a value outside the listed cases; without it the lambda
    // would run off its end.
    return kStatusInvalidState;
  });
}

uint32_t skarn_flow_close_connections_v1(SkarnFlowEngine* engine, const uint8_t* request, size_t request_len,
                                         uint64_t* closed) {
  return guarded([&]() -> uint32_t {
    if (inside_callback()) return kStatusInvalidState;
    if (engine == nullptr || closed == nullptr) {
      if (closed) *closed = 0;
      return kStatusInvalidArgument;
    }
    *closed = 0;
    // Decoded before the engine is looked at, so a malformed request is an argument error whatever
    // state the engine is in, and closed stays zero.
    auto filter = decode_close_connections_request(request, request_len);
    if (!filter) return kStatusInvalidArgument;
    auto r = running(engine);
    if (!r) return kStatusCancelled;
    // The predicate below borrows the decoded filter, which lives until this lambda returns.
    // Matching runs on the calling thread rather than through block_on.
    const auto& selected = *filter;
    *closed = r->handle->engine->components().statistics->close_matching(
        [&selected](const skarn::app::dispatcher::TrackerInfo& info) { return selected.matches(info); });
    return kStatusSuccess;
  });
}

uint32_t skarn_flow_telemetry_snapshot_v1(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len) {
  return guarded([&] { return telemetry_call(engine, 0, limit, dst, capacity, out_len); });
}
uint32_t skarn_flow_telemetry_snapshot_v2(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len) {
  return guarded([&] { return telemetry_call(engine, 1, limit, dst, capacity, out_len); });
}
uint32_t skarn_flow_telemetry_snapshot_v3(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len) {
  return guarded([&] { return telemetry_call(engine, 2, limit, dst, capacity, out_len); });
}
uint32_t skarn_flow_telemetry_snapshot_v4(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len) {
  return guarded([&] { return telemetry_call(engine, 3, limit, dst, capacity, out_len); });
}

}  // extern "C"
