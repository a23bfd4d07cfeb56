#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "skarn-lib/app/embedded_flow/flow_endpoints.h"
#include "skarn-lib/app/embedded_flow/flow_limits.h"
#include "skarn-lib/app/engine/runtime_components.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/internal_config.h"

// The engine a transparent-proxy host drives one flow at a time: the core
// components on a multi-threaded runtime, and for each activated flow a
// relay task that hands the flow's engine side to the dispatcher.
namespace skarn::app::embedded_flow {

// Marks a task's end so others can await it from any thread.
class TaskDone {
 public:
  explicit TaskDone(asio::any_io_executor executor) : channel_(std::move(executor), 0) {}
  void set() {
    done_.store(true, std::memory_order_release);
    channel_.close();
  }
  bool is_set() const { return done_.load(std::memory_order_acquire); }
  // Completes once set() has run (at once when it has).
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::atomic<bool> done_{false};
};

// The host's ends of an activated flow's channels.
struct TcpHostEnds {
  std::shared_ptr<ChunkPipe> to_engine;
  std::shared_ptr<ChunkPipe> from_engine;
};
struct UdpHostEnds {
  std::shared_ptr<DatagramPipe> to_engine;
  std::shared_ptr<DatagramPipe> from_engine;
};

class EmbeddedFlowEngine : public std::enable_shared_from_this<EmbeddedFlowEngine> {
 public:
  // Validates the limits, refuses DHCP nameservers ("DHCP nameservers are
  // unavailable for transparent-proxy flows"), stores the default outbound
  // interface and starts the core components in flow-only mode. `executor`
  // is the multi-threaded runtime's; each relay gets a strand of it.
  static asio::awaitable<Result<std::shared_ptr<EmbeddedFlowEngine>>> create(
      config::InternalConfig config, std::filesystem::path working_dir, FlowLimits limits,
      asio::any_io_executor executor);

  // Starts the relay of a new session; none once shutting down. The
  // session's `network` decides TCP or UDP.
  std::optional<std::uint64_t> activate_tcp(session::Session session, TcpHostEnds& host);
  std::optional<std::uint64_t> activate_udp(session::Session session, UdpHostEnds& host);
  // A TCP session over the host's own connected socket, relayed like a
  // listener's connection (in the kernel when the outbound is a plain
  // socket too): the bytes never pass through the host's threads. The
  // socket is the engine's from here on, also when no session starts.
  // Gives the session's id and its end marker.
  struct SocketSession {
    std::uint64_t id = 0;
    std::shared_ptr<TaskDone> done;
  };
  std::optional<SocketSession> activate_tcp_socket(session::Session session, int socket_fd);

  // Ends one session's relay and waits for it; false (nothing changes) for
  // an id not in the table.
  asio::awaitable<bool> close_session(std::uint64_t session_id);
  // Cancels every relay, waits for them, releases the components.
  asio::awaitable<void> shutdown();

  enum class ResetOutcome { Done, InFlight, DeadlineExceeded, Stopped, Failed };
  // One reset at a time (a second is refused, not queued), within 2 s.
  // `interface_index` 0 lets the engine choose.
  asio::awaitable<ResetOutcome> reset_network_state(std::uint32_t interface_index);

  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  const FlowLimits& limits() const { return limits_; }
  // Kept until the engine is freed; shutdown() only stops them.
  const engine::RuntimeComponents& components() const { return components_; }
  const asio::any_io_executor& executor() const { return executor_; }

  EmbeddedFlowEngine(engine::RuntimeComponents components, FlowLimits limits, asio::any_io_executor executor)
      : components_(std::move(components)), limits_(limits), executor_(std::move(executor)) {}

 private:
  struct ActiveSession {
    runtime::CancellationToken token;
    std::shared_ptr<TaskDone> done;
  };
  // Registers a session and returns its token and end marker; none once
  // shutting down.
  std::optional<std::pair<std::uint64_t, ActiveSession>> open_session();

  engine::RuntimeComponents components_;
  FlowLimits limits_;
  asio::any_io_executor executor_;
  runtime::CancellationToken root_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> reset_busy_{false};
  std::mutex sessions_mutex_;
  std::uint64_t next_session_id_ = 1;
  std::map<std::uint64_t, ActiveSession> sessions_;
};

}  // namespace skarn::app::embedded_flow
