// The flow family's engine: creation, teardown and the host-side state
// every flow call shares.
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include "skarn-ffi/flow_host.h"
#include "skarn-ffi/flow_profile.h"
#include "skarn-ffi/include/skarn_flow.h"
#include "skarn-ffi/snapshot_blobs.h"
#include "skarn-lib/common/encoding/percent.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/config/load_config.h"

namespace skarn::ffi::flow {

namespace {

constexpr std::string_view kFlowEngineLog = "skarn::ffi::flow";
constexpr std::size_t kMaxRuntimeDir = 4096;
// 8 MiB, or 8388608 bytes. A profile of exactly that size is accepted and one byte more is
// refused.
constexpr std::size_t kMaxProfile = 8u << 20;

// Kept per thread, so a callback on one worker does not make calls from other host threads look
// nested. A depth rather than a flag lets scopes nest.
thread_local unsigned callback_depth = 0;

struct Settings {
  unsigned threads = 2;
  ef::FlowLimits limits;
};

// A null record means the defaults, two workers and the FlowLimits values. An empty optional means
// the record was refused.
std::optional<Settings> read_settings(const SkarnFlowSettings* record) {
  Settings out;
  if (record == nullptr) return out;
  // The host states the size of the record it filled in. Any difference means another layout, so
  // the fields after it are not read.
  if (record->size != sizeof(SkarnFlowSettings)) return std::nullopt;
  if (record->worker_threads < 1 || record->worker_threads > 8) return std::nullopt;
  if (record->queue_depth < 1 || record->queue_depth > 64) return std::nullopt;
  if (record->max_tcp_chunk_size < 1 || record->max_tcp_chunk_size > (1u << 20)) return std::nullopt;
  if (record->max_udp_payload_size < 1 || record->max_udp_payload_size > ef::FlowLimits::kMaxUdpPayload) {
    return std::nullopt;
  }
  out.threads = record->worker_threads;
  out.limits.queue_depth = record->queue_depth;
  out.limits.max_tcp_chunk_size = record->max_tcp_chunk_size;
  out.limits.max_udp_payload_size = record->max_udp_payload_size;
  return out;
}

// The order of the checks decides which status a host sees when several things are wrong. Lengths
// come before pointers, and the profile's encoding before the directory: a non-UTF-8 profile
// beside a relative directory answers invalid profile.
std::uint32_t create_engine(const std::uint8_t* profile, std::size_t profile_len, const std::uint8_t* runtime_dir,
                            std::size_t runtime_dir_len, const SkarnFlowSettings* settings,
                            SkarnFlowEngine** out_engine) {
  if (runtime_dir_len < 1 || runtime_dir_len > kMaxRuntimeDir) return kStatusInvalidArgument;
  if (profile_len < 1 || profile_len > kMaxProfile) return kStatusInvalidArgument;
  if (out_engine == nullptr) return kStatusInvalidArgument;
  *out_engine = nullptr;
  if (profile == nullptr) return kStatusInvalidArgument;
  std::string text(reinterpret_cast<const char*>(profile), profile_len);
  if (!encoding::is_valid_utf8(text)) return kStatusInvalidProfile;
  if (runtime_dir == nullptr) return kStatusInvalidArgument;
  std::string dir(reinterpret_cast<const char*>(runtime_dir), runtime_dir_len);
  // Reading the first character relies on the length check above, which rules out an empty
  // directory.
  if (!encoding::is_valid_utf8(dir) || dir.find('\0') != std::string::npos || dir.front() != '/') {
    return kStatusInvalidArgument;
  }
  auto chosen = read_settings(settings);
  if (!chosen) return kStatusInvalidArgument;

  auto loaded = config::load_config(config::ConfigSource::text(std::move(text)));
  if (!loaded) {
    log::debug(kFlowEngineLog, "flow engine profile refused: {}", loaded.error().display());
    return kStatusInvalidProfile;
  }
  config::InternalConfig config = std::move(loaded).value();
  // Runs before the check, so check_flow_profile judges the reshaped config and not the profile as
  // written.
  reshape_for_flow_engine(config);
  if (auto refused = check_flow_profile(config); !refused) {
    log::debug(kFlowEngineLog, "flow engine profile refused: {}", refused.error().display());
    return kStatusFeatureUnavailable;
  }
  std::error_code ec;
  // Resolves symbolic links and fails if the path does not exist. Provider paths are then resolved
  // against this real location.
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return kStatusFeatureUnavailable;
  if (auto resolved = resolve_provider_paths(config, canonical); !resolved) {
    log::debug(kFlowEngineLog, "flow engine profile refused: {}", resolved.error().display());
    return kStatusFeatureUnavailable;
  }

  std::shared_ptr<FlowEngineHandle> handle;
  try {
    handle = std::make_shared<FlowEngineHandle>(chosen->threads);
  } catch (...) {
    return kStatusStartupFailed;
  }
  // Startup runs on the new workers while the host thread waits here, so the handle and its
  // threads must exist first.
  auto started = block_on(*handle, ef::EmbeddedFlowEngine::create(std::move(config), canonical, chosen->limits,
                                                                   handle->ioc.get_executor()));
  if (!started) {
    log::warn(kFlowEngineLog, "flow engine failed to start: {}", started.error().display());
    handle->stop_workers();
    return kStatusStartupFailed;
  }
  handle->engine = std::move(started).value();
  *out_engine = new SkarnFlowEngine{std::move(handle)};
  return kStatusSuccess;
}

// Teardown in a fixed order: refuse new calls, cancel the flows, shut the engine down, wait for
// each flow's callbacks, wait for calls still running, then stop the workers. The workers go last
// because the earlier waits need them to make progress.
std::uint32_t destroy_engine(SkarnFlowEngine* cell) {
  if (cell == nullptr) return kStatusSuccess;
  if (inside_callback()) return kStatusInvalidState;
  auto handle = cell->handle;
  std::vector<std::shared_ptr<FlowState>> flows;
  {
    // The flag is raised and the registry emptied under one lock, so whoever takes the lock next
    // sees both.
    std::lock_guard lock(handle->registry_mutex);
    handle->shutting_down.store(true, std::memory_order_release);
    for (auto& [id, weak] : handle->registry) {
      // The registry holds weak pointers. Entries already gone are skipped, and the strong copies
      // keep the rest alive through the waits below.
      if (auto flow = weak.lock()) flows.push_back(std::move(flow));
    }
    handle->registry.clear();
  }
  for (auto& flow : flows) flow->mark_cancelled();
  block_on(*handle, handle->engine->shutdown());
  for (auto& flow : flows) {
    std::shared_ptr<ef::TaskDone> cancel_task;
    {
      std::lock_guard lock(flow->cancel_mutex);
      // Only the pointer is copied under the lock. Waiting with it held would stall whoever needs
      // cancel_mutex meanwhile.
      cancel_task = flow->cancel_task;
    }
    if (cancel_task) block_on(*handle, cancel_task->wait());
    // Returns because mark_cancelled has closed the tracker; on an open tracker this wait would
    // not end.
    flow->tracker.wait();
    flow->close_phase();
  }
  {
    std::unique_lock lock(handle->calls_mutex);
    // Calls that got past the shutting-down check may still sit in block_on and need the workers,
    // so they must leave first.
    handle->calls_idle.wait(lock, [&] { return handle->calls == 0; });
  }
  handle->stop_workers();
  delete cell;
  return kStatusSuccess;
}

}  // namespace

bool inside_callback() { return callback_depth != 0; }

CallbackScope::CallbackScope() {
  // Stops at the maximum instead of wrapping to zero, where inside_callback would wrongly answer
  // false.
  if (callback_depth != std::numeric_limits<unsigned>::max()) ++callback_depth;
}
CallbackScope::~CallbackScope() {
  if (callback_depth != 0) --callback_depth;
}

void OperationTracker::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}
void OperationTracker::leave() {
  std::lock_guard lock(mutex_);
  if (running_ != 0) --running_;
  if (running_ == 0) idle_.notify_all();
}
void OperationTracker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  idle_.notify_all();
}
void OperationTracker::wait() {
  std::unique_lock lock(mutex_);
  // Idle alone is not enough: before close, the count may touch zero between two operations. Both
  // conditions together mark the end.
  idle_.wait(lock, [&] { return closed_ && running_ == 0; });
}

FlowEngineHandle::FlowEngineHandle(unsigned threads) {
  // Keeps run from returning while no operation is pending; otherwise the workers would exit at
  // once.
  work.emplace(ioc.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vesk-flow");
      ioc.run();
    });
  }
}

FlowEngineHandle::~FlowEngineHandle() { stop_workers(); }

bool FlowEngineHandle::on_worker_thread() const {
  for (const auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) return true;
  }
  return false;
}

// May run twice, once explicitly and once from the destructor: the second pass finds no workers
// left.
void FlowEngineHandle::stop_workers() {
  work.reset();
  ioc.stop();
  const bool on_worker = on_worker_thread();
  for (auto& t : workers) {
    if (!t.joinable()) continue;
    // The last reference may go on a worker (a host call made inside a
    // callback): that thread cannot join itself.
    if (on_worker) {
      t.detach();
    } else {
      t.join();
    }
  }
  workers.clear();
}

HostCall::HostCall(FlowEngineHandle& handle) : handle_(handle) {
  std::lock_guard lock(handle_.calls_mutex);
  ++handle_.calls;
}
HostCall::~HostCall() {
  std::lock_guard lock(handle_.calls_mutex);
  if (--handle_.calls == 0) handle_.calls_idle.notify_all();
}

// Each lock is released before the next step, so none is held while the token's cancellation runs.
void FlowState::mark_cancelled() {
  {
    std::lock_guard lock(flags_mutex);
    open = false;
  }
  token.cancel();
  tracker.close();
}

void FlowState::close_phase() {
  {
    std::lock_guard lock(phase_mutex);
    // Assigning a fresh phase first drops whatever the old one held, then marks it closed.
    phase = FlowPhase{};
    phase.stage = FlowPhase::Stage::Closed;
  }
  std::lock_guard lock(cancel_mutex);
  cancel_task.reset();
}

}  // namespace skarn::ffi::flow

using namespace skarn::ffi;

extern "C" {

uint32_t skarn_flow_engine_create(const uint8_t* profile, size_t profile_len, const uint8_t* runtime_dir,
                                  size_t runtime_dir_len, const SkarnFlowSettings* settings,
                                  SkarnFlowEngine** out_engine) {
  // An exception must not cross into C callers, so it becomes a status here.
  try {
    return flow::create_engine(profile, profile_len, runtime_dir, runtime_dir_len, settings, out_engine);
  } catch (...) {
    return kStatusStartupFailed;
  }
}

uint32_t skarn_flow_engine_destroy(SkarnFlowEngine* engine) {
  try {
    return flow::destroy_engine(engine);
  } catch (...) {
    return kStatusInternal;
  }
}

}  // extern "C"
