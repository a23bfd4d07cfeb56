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
#include "skarn-lib/config/internal/listener.h"

// The engine's configured listeners: one entry per listener definition, one
// listener task per entry that runs the protocol handler's TCP and UDP
// listen loops until the manager's token is cancelled.
namespace skarn::app::inbound {

namespace asio = boost::asio;

// What the manager needs of a protocol handler: which sides it serves and
// its listen loops (each binds its socket and accepts until it fails or is
// cancelled; cancelling closes the socket before the loop returns).
struct ListenerHandler {
  bool tcp = false;
  bool udp = false;
  std::function<asio::awaitable<Result<void>>()> listen_tcp;
  std::function<asio::awaitable<Result<void>>()> listen_udp;
  // The handler's replaceable user list (Shadowsocks, AnyTLS, Hysteria2).
  std::shared_ptr<void> users;
};

// Builds the handler of one listener entry; none when it cannot be built
// (the builder logs why).
using HandlerBuilder = std::function<std::optional<ListenerHandler>(const config::InboundOpts&)>;

// The summary of one listener for the controller.
struct InboundEndpoint {
  std::string name;
  std::string kind;  // "http", "socks", "mixed", "tunnel", "shadowsocks", "anytls", "hysteria2"
  std::uint16_t port = 0;
  bool active = false;
  bool operator==(const InboundEndpoint&) const = default;
};

class InboundManager : public std::enable_shared_from_this<InboundManager> {
 public:
  // `shutdown` is the manager's own token (a child of the engine's).
  static std::shared_ptr<InboundManager> create(std::vector<config::InboundOpts> listeners,
                                                HandlerBuilder builder,
                                                runtime::CancellationToken shutdown);

  // The builder may be handed over after creation (before start_listeners).
  void set_builder(HandlerBuilder builder) {
    std::lock_guard lock(mutex_);
    builder_ = std::move(builder);
  }

  // (Re)starts every listener: builds its handler and spawns its task on
  // `executor`. A task already running for an entry is left running (its
  // handle is replaced); callers restarting listeners stop them first.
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
  // Stops every running listener (logging "Shutting down inbound handler:
  // {}" for each), waits until they have released their sockets, then
  // starts every entry again with its current options.
  asio::awaitable<void> restart_listeners(asio::any_io_executor executor);

  // The allow-lan of the first entry; false without listeners.
  bool get_allow_lan() const;
  std::vector<InboundEndpoint> listener_info() const;
  std::size_t running_tasks() const;

 private:
  struct TaskState {
    bool finished = false;
    // The listener's own stop: a child of the manager's token, so a
    // restart can stop the listeners without ending the manager.
    runtime::CancellationToken stop;
  };
  struct Slot {
    config::InboundOpts opts;
    std::shared_ptr<TaskState> task;  // none: failed to build or never started
    std::shared_ptr<void> users;
  };

  InboundManager(std::vector<config::InboundOpts> listeners, HandlerBuilder builder,
                 runtime::CancellationToken shutdown);

  // Runs the listen loops of one listener until both end or the token fires.
  asio::awaitable<void> listener_task(std::string name, std::string ip, std::uint16_t port,
                                      ListenerHandler handler,
                                      std::shared_ptr<TaskState> state);
  void task_finished(const std::shared_ptr<TaskState>& state);

  HandlerBuilder builder_;
  runtime::CancellationToken shutdown_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t running_ = 0;
  std::vector<std::function<void()>> stop_waiters_;
};

using InboundManagerPtr = std::shared_ptr<InboundManager>;

}  // namespace skarn::app::inbound
