#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/common/runtime/task_count.h"
#include "skarn-lib/app/inbound/failed_listener.h"
#include "skarn-lib/app/inbound/inbound_endpoint.h"
#include "skarn-lib/app/inbound/inbound_factories.h"
#include "skarn-lib/config/internal/listener.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"

// The engine's configured listeners: one entry per listener definition, one
// listener task per entry that runs its inbound's TCP and UDP listen loops
// until the manager's token is cancelled.
namespace skarn::app::inbound {

namespace asio = boost::asio;

class InboundManager : public std::enable_shared_from_this<InboundManager> {
 public:
  // `shutdown` is the manager's own token (a child of the engine's).
  static std::shared_ptr<InboundManager> create(std::vector<config::InboundOpts> listeners,
                                                InboundBuilder builder,
                                                runtime::CancellationToken shutdown);

  // The builder may be handed over after creation (before start_listeners).
  void set_builder(InboundBuilder builder) {
    std::lock_guard lock(mutex_);
    builder_ = std::move(builder);
  }

  // (Re)starts every listener: builds its inbound and spawns its task on
  // `executor`. A task already running for an entry is left running (its
  // handle is replaced); callers restarting listeners stop them first. An
  // entry that will not listen on TCP ends the hold on its address.
  void start_listeners(asio::any_io_executor executor);

  // Cancels the token, so every listener task ends.
  void stop() { shutdown_.cancel(); }
  // Completes once every listener task has ended and released its sockets.
  asio::awaitable<void> wait_stopped();
  const runtime::CancellationToken& token() const { return shutdown_; }

  // Changes the listener entries in place, in table order, under the
  // table's lock: `change` answers whether it changed the entry. True when
  // any entry changed. Running listeners keep their old options until
  // restart_listeners.
  bool update_listeners(const std::function<bool(config::InboundOpts&)>& change);
  // Every listener entry's options, in table order.
  std::vector<config::InboundOpts> listener_options() const;
  // The address each entry listens on, in table order: what a reload holds
  // (proxy::inbound::ListenerHold) so the ports it keeps never close.
  std::vector<asio::ip::tcp::endpoint> listen_addresses() const;
  // Those of the entries that accept on a TCP socket: every kind but
  // Hysteria2, whose endpoint is UDP.
  std::vector<asio::ip::tcp::endpoint> tcp_listen_addresses() const;
  // Stops every running listener (logging "Shutting down inbound handler:
  // {}" for each), waits until they have released their sockets, then
  // starts every entry again with its current options.
  asio::awaitable<void> restart_listeners(asio::any_io_executor executor);

  // The allow-lan of the first entry; false without listeners.
  bool get_allow_lan() const;
  std::vector<InboundEndpoint> listener_info() const;
  std::size_t running_tasks() const;
  // The entries whose last start ended in a listen error, in table order;
  // a restart clears an entry until it fails again.
  std::vector<FailedListener> failed_listeners() const;

 private:
  struct Failure {
    int error_number = 0;
    std::string reason;
  };
  struct TaskState {
    bool finished = false;
    std::optional<Failure> failure;  // under failure_mutex_
    // The listener's own stop: a child of the manager's token, so a
    // restart can stop the listeners without ending the manager.
    runtime::CancellationToken stop;
  };
  struct Slot {
    config::InboundOpts opts;
    std::shared_ptr<TaskState> task;  // none: failed to build or never started
  };

  InboundManager(std::vector<config::InboundOpts> listeners, InboundBuilder builder,
                 runtime::CancellationToken shutdown);

  // Runs the listen loops of one listener until both end or the token fires.
  asio::awaitable<void> listener_task(std::string name, std::string ip, std::uint16_t port,
                                      proxy::inbound::InboundHandlerPtr handler,
                                      std::shared_ptr<TaskState> state);
  void task_finished(const std::shared_ptr<TaskState>& state);

  InboundBuilder builder_;
  runtime::CancellationToken shutdown_;
  mutable std::mutex mutex_;
  // Guards each task's failure; taken after mutex_ when both are held.
  mutable std::mutex failure_mutex_;
  std::vector<Slot> slots_;
  runtime::TaskCount running_;
};

using InboundManagerPtr = std::shared_ptr<InboundManager>;

}  // namespace skarn::app::inbound
