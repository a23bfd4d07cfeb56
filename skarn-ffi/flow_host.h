#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "skarn-ffi/flow_records.h"
#include "skarn-lib/app/embedded_flow/embedded_flow_engine.h"
#include "skarn-lib/common/runtime/cancellation_token.h"

// The host-facing state of the flow family: the engine handle behind a
// host's engine pointer and the shared state behind a flow pointer.
namespace skarn::ffi::flow {

namespace asio = boost::asio;
namespace ef = app::embedded_flow;

// The calling thread's depth of host callbacks; calls that would block on
// the engine refuse while it is not 0.
bool inside_callback();
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Counts a flow's running operation tasks. Closing it (the flow was
// cancelled) lets wait() return once none is left.
class OperationTracker {
 public:
  void enter();
  void leave();
  void close();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

struct FlowState;

struct FlowEngineHandle {
  explicit FlowEngineHandle(unsigned threads);
  ~FlowEngineHandle();

  // Ends the worker threads (idempotent); the caller is not one of them.
  void stop_workers();
  bool on_worker_thread() const;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<ef::EmbeddedFlowEngine> engine;
  std::atomic<std::uint64_t> next_flow_id{1};
  std::mutex registry_mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<FlowState>> registry;
  std::atomic<bool> shutting_down{false};

  // Host calls that wait on the runtime; destroy lets them finish before
  // the workers stop.
  std::mutex calls_mutex;
  std::condition_variable calls_idle;
  std::size_t calls = 0;
};

// Counts one blocking host call on the engine's runtime.
class HostCall {
 public:
  explicit HostCall(FlowEngineHandle& handle);
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

 private:
  FlowEngineHandle& handle_;
};

// Runs `work` on a strand of the engine's runtime and blocks the calling
// host thread until it has finished.
template <typename T>
T block_on(FlowEngineHandle& handle, asio::awaitable<T> work) {
  std::promise<void> promise;
  auto done = promise.get_future();
  std::optional<T> result;
  // Through a void coroutine, so T need not be default-constructible.
  auto body = [&result, &work]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); };
  asio::co_spawn(asio::make_strand(handle.ioc), std::move(body), [&promise](std::exception_ptr failure) {
    if (failure) {
      promise.set_exception(failure);
    } else {
      promise.set_value();
    }
  });
  done.get();
  return std::move(*result);
}

inline void block_on(FlowEngineHandle& handle, asio::awaitable<void> work) {
  std::promise<void> promise;
  auto done = promise.get_future();
  asio::co_spawn(asio::make_strand(handle.ioc), std::move(work), [&promise](std::exception_ptr failure) {
    if (failure) {
      promise.set_exception(failure);
    } else {
      promise.set_value();
    }
  });
  done.get();
}

// Runs an export's body; nothing escapes the C interface (255 instead).
template <typename Body>
std::uint32_t guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return 255;
  }
}

// The host side of an active TCP flow. Read tasks own from_engine,
// pending and eof; write tasks own to_engine (dropped by finish write).
struct TcpHostSide {
  std::shared_ptr<ef::ChunkPipe> from_engine;
  std::shared_ptr<ef::ChunkPipe> to_engine;
  std::vector<std::uint8_t> pending;
  std::size_t pending_at = 0;
  bool eof = false;
  std::size_t max_chunk = 0;
};

struct UdpHostSide {
  std::shared_ptr<ef::DatagramPipe> from_engine;
  std::shared_ptr<ef::DatagramPipe> to_engine;
  std::size_t max_payload = 0;
};

enum class FlowKind { Tcp, Udp };

struct FlowPhase {
  enum class Stage { Created, Active, Closed };
  Stage stage = Stage::Created;
  FlowKind kind = FlowKind::Tcp;
  std::optional<session::SocketAddr> local;
  std::optional<session::SocksAddr> remote;
  std::optional<session::SourceApp> source_app;
  std::shared_ptr<TcpHostSide> tcp;
  std::shared_ptr<UdpHostSide> udp;
};

struct FlowState {
  std::weak_ptr<FlowEngineHandle> engine;
  runtime::CancellationToken token;
  OperationTracker tracker;
  std::uint64_t id = 0;

  std::mutex phase_mutex;
  FlowPhase phase;

  std::mutex activation_mutex;
  bool activated = false;
  std::uint64_t session_id = 0;

  std::mutex flags_mutex;
  bool open = true;
  bool read_pending = false;
  bool write_pending = false;

  std::mutex cancel_mutex;
  std::shared_ptr<ef::TaskDone> cancel_task;

  // Open false, token fired, tracker closed: pending operations complete
  // with 8, new ones are refused.
  void mark_cancelled();
  // Drops the channels and the cancel task (while the runtime still exists).
  void close_phase();
};

}  // namespace skarn::ffi::flow

// What the host's pointers point to.
struct SkarnFlowEngine {
  std::shared_ptr<skarn::ffi::flow::FlowEngineHandle> handle;
};
struct SkarnFlow {
  std::shared_ptr<skarn::ffi::flow::FlowState> state;
};
