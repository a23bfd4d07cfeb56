/*
 * Keeps a table of listener entries and runs one coroutine for each entry whose handler can be
 * built and has a side to listen on. Each task races its listen loops against its own stop token;
 * a restart cancels those tokens, waits until the running count is zero and starts the table
 * again. The table and the finished flags are under mutex_, while failures have a separate lock
 * because a loop can fail while start_listeners still holds the first. A running task keeps the
 * name, address and handler it was started with, whatever happens to its entry.
 */
#include "skarn-lib/app/inbound/inbound_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/proxy/inbound/listener_handover.h"
#include "skarn-lib/proxy/inbound/socket_options.h"
#include "skarn-lib/common/log.h"

namespace skarn::app::inbound {

namespace {

constexpr std::string_view kTarget = "skarn::app::inbound";

// Both the release of a held socket and the address lists handed to callers use this form, so the
// two match.
asio::ip::tcp::endpoint entry_address(const config::InboundOpts& opts) {
  return listen_address(opts.common).tcp();
}

// One listen loop of one handler, with its lines.
asio::awaitable<void> network_listener(std::string name, proxy::inbound::ListenSide side, std::string ip,
                                       std::uint16_t port, proxy::inbound::InboundHandlerPtr handler,
                                       runtime::CancellationToken shutdown,
                                       std::function<void(const SkarnError&)> failed) {
  const bool tcp = side == proxy::inbound::ListenSide::Tcp;
  // A TCP side may bind UDP, as a QUIC server does. This decides only the word in the listening
  // line: the failure line names the side that ran, so such a handler logs "UDP listening at" and,
  // if it fails, "tcp listen failed".
  const bool binds_udp = !tcp || handler->tcp_side_binds_udp();
  // Logged before the listen call, so the line also appears for a listener whose listen call then
  // fails.
  log::info(kTarget, "{} {} listening at: {}:{}", name, binds_udp ? "UDP" : "TCP", ip, port);
  Result<void> result = ok();
  if (tcp) {
    result = co_await handler->listen_tcp();
  } else {
    result = co_await handler->listen_udp();
  }
  // A loop aborted by the shutdown is not a failure.
  if (!result && !shutdown.is_cancelled()) {
    log::error(kTarget, "handler {} {} listen failed: {}", name, tcp ? "tcp" : "udp", result.error().display());
    failed(result.error());
  }
}

}  // namespace

std::shared_ptr<InboundManager> InboundManager::create(std::vector<config::InboundOpts> listeners,
                                                       InboundBuilder builder,
                                                       runtime::CancellationToken shutdown) {
  // listener_task calls shared_from_this, which needs a manager owned by a shared_ptr; the private
  // constructor ensures that. make_shared cannot reach that constructor, hence the plain new.
  return std::shared_ptr<InboundManager>(
      new InboundManager(std::move(listeners), std::move(builder), std::move(shutdown)));
}

InboundManager::InboundManager(std::vector<config::InboundOpts> listeners, InboundBuilder builder,
                               runtime::CancellationToken shutdown)
    : builder_(std::move(builder)), shutdown_(std::move(shutdown)) {
  for (auto& opts : listeners) slots_.push_back(Slot{std::move(opts), nullptr});
}

void InboundManager::start_listeners(asio::any_io_executor executor) {
  // Held through the whole loop, builder calls included, so a builder must not call a method of
  // this manager that takes the same lock.
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    // Dropped first, so an entry that is refused below reads as inactive and its earlier failure
    // is gone from failed_listeners.
    slot.task.reset();
    // Only an accept loop takes a held socket.
    const auto address = entry_address(slot.opts);
    if (!builder_) {
      proxy::inbound::release_held_listener(address);
      continue;
    }
    Result<proxy::inbound::InboundHandlerPtr> built = builder_(slot.opts);
    if (!built) {
      proxy::inbound::release_held_listener(address);
      log::warn(kTarget, "{}", built.error().display());
      continue;
    }
    proxy::inbound::InboundHandlerPtr handler = std::move(built).value();
    // Covers a UDP-only handler and one whose TCP side binds UDP, neither of which has an accept
    // loop to take the socket over. A handler with no side at all is released here too, before it
    // is skipped below.
    if (!handler->handle_tcp() || handler->tcp_side_binds_udp()) proxy::inbound::release_held_listener(address);
    if (!handler->handle_tcp() && !handler->handle_udp()) {
      log::warn(kTarget, "no listener for {}", slot.opts.common.name);
      continue;
    }
    auto state = std::make_shared<TaskState>();
    state->stop = shutdown_.child();
    slot.task = state;
    // Counted before the spawn: the task may start at once on another thread, and wait_stopped
    // must not see zero while it is on its way.
    running_.started();
    asio::co_spawn(executor, listener_task(slot.opts.common.name, slot.opts.common.listen.to_string(),
                                 slot.opts.common.port, std::move(handler), state),
                   asio::detached);
  }
}

asio::awaitable<void> InboundManager::listener_task(std::string name, std::string ip,
                                                    std::uint16_t port,
                                                    proxy::inbound::InboundHandlerPtr handler,
                                                    std::shared_ptr<TaskState> state) {
  using namespace asio::experimental::awaitable_operators;
  // Keeps the manager alive for as long as the task exists. It is declared before done and so
  // destroyed after it, because done still calls the manager through a plain pointer.
  auto self = shared_from_this();
  // Finishes the bookkeeping however the task ends (also when its frame is
  // destroyed with the loop).
  struct Done {
    InboundManager* manager;
    std::shared_ptr<TaskState> state;
    ~Done() { manager->task_finished(state); }
  } done{this, state};

  const runtime::CancellationToken& stop = state->stop;
  const std::function<void(const SkarnError&)> failed = [this, state](const SkarnError& error) {
    // The error number, however the socket layer wrapped it.
    const std::error_condition condition = error.io_code().default_error_condition();
    // A system error such as EADDRINUSE maps to the generic category and keeps its number. Any
    // other category is recorded as 0, and the reason text has to tell it.
    const int error_number = condition.category() == std::generic_category() ? condition.value() : 0;
    // Not the table's lock: a loop that fails before its first suspension
    // runs inside start_listeners, which holds that one.
    std::lock_guard lock(failure_mutex_);
    if (state->failure) return;  // the first side's failure is the one the user sees
    state->failure = Failure{error_number, error.display()};
  };
  // Captures by reference: the name, handler, token and callback live in this coroutine's frame,
  // so the loops must end before it does.
  const std::function<asio::awaitable<void>(proxy::inbound::ListenSide)> side = [&](proxy::inbound::ListenSide which) {
    return network_listener(name, which, ip, port, handler, stop, failed);
  };
  auto loops = [&]() { return proxy::inbound::run_listen_sides(*handler, side); };
  // The first side to complete cancels the other, and the index tells which it was: 0 for the
  // listen loops, 1 for the stop token.
  auto outcome = co_await (loops() || stop.cancelled());
  if (outcome.index() == 1) {
    log::info(kTarget, "Inbound handler {} is closed", name);
  } else {
    log::warn(kTarget, "Inbound handler {} has exited", name);
  }
}

void InboundManager::task_finished(const std::shared_ptr<TaskState>& state) {
  {
    std::lock_guard lock(mutex_);
    if (state->finished) return;
    state->finished = true;
  }
  // Lowered only after the flag is set and the lock released, so whoever wakes from wait_stopped
  // finds the listener inactive. The early return above keeps one task from being counted down
  // twice.
  running_.finished();
}

asio::awaitable<void> InboundManager::wait_stopped() { co_await running_.idle(); }

bool InboundManager::update_listeners(const std::function<bool(config::InboundOpts&)>& change) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  // The call stands on the left so that it runs for each entry; with changed first, || would skip
  // the entries after the first change.
  for (auto& slot : slots_) changed = change(slot.opts) || changed;
  return changed;
}

std::vector<config::InboundOpts> InboundManager::listener_options() const {
  std::lock_guard lock(mutex_);
  std::vector<config::InboundOpts> out;
  out.reserve(slots_.size());
  for (const auto& slot : slots_) out.push_back(slot.opts);
  return out;
}

asio::awaitable<void> InboundManager::restart_listeners(asio::any_io_executor executor) {
  {
    // This scope must close before the wait below, since each ending task takes the same lock in
    // task_finished.
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
      // A listener that failed still has its handle and gets the line too; only entries without a
      // task are passed over.
      if (!slot.task) continue;
      log::warn(kTarget, "Shutting down inbound handler: {}", slot.opts.common.name);
      slot.task->stop.cancel();
    }
  }
  // The new listeners may bind the ports the old ones hold.
  co_await wait_stopped();
  start_listeners(std::move(executor));
}

std::vector<asio::ip::tcp::endpoint> InboundManager::listen_addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(slots_.size());
  for (const auto& slot : slots_) out.push_back(entry_address(slot.opts));
  return out;
}

std::vector<asio::ip::tcp::endpoint> InboundManager::tcp_listen_addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& slot : slots_) {
    // Judged by the configured kind and not by a handler, so entries that were never built are
    // answered for as well.
    if (!std::holds_alternative<config::inbound::Hysteria2>(slot.opts.kind)) out.push_back(entry_address(slot.opts));
  }
  return out;
}

bool InboundManager::get_allow_lan() const {
  std::lock_guard lock(mutex_);
  return slots_.empty() ? false : slots_.front().opts.common.allow_lan;
}

std::vector<InboundEndpoint> InboundManager::listener_info() const {
  std::lock_guard lock(mutex_);
  std::vector<InboundEndpoint> out;
  for (const auto& slot : slots_) {
    // Active from the spawn on, which may be shortly before the port is bound.
    out.push_back(InboundEndpoint{slot.opts.common.name, std::string(slot.opts.type_name()),
                                  slot.opts.common.port, slot.task && !slot.task->finished});
  }
  return out;
}

std::vector<FailedListener> InboundManager::failed_listeners() const {
  std::lock_guard lock(mutex_);
  // The order matters: a loop failing inside start_listeners takes this lock while its thread
  // holds mutex_, so taking them the other way round could deadlock.
  std::lock_guard failures(failure_mutex_);
  std::vector<FailedListener> out;
  for (const auto& slot : slots_) {
    // An entry the builder refused has no task and is not listed here; its reason goes only to the
    // log.
    if (!slot.task || !slot.task->failure) continue;
    const auto& common = slot.opts.common;
    out.push_back(FailedListener{common.name, common.listen.to_string(), common.port, slot.task->failure->error_number,
                                 slot.task->failure->reason});
  }
  return out;
}

std::size_t InboundManager::running_tasks() const { return running_.running(); }

}  // namespace skarn::app::inbound
