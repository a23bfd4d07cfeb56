/*
 * Reconciles each provider's delivered listener definitions with the listeners already running for
 * it. Running listeners are owned by their detached tasks, while the registry keeps a weak
 * pointer, a cancellation token and a shared flag that tells when the task has ended. A
 * one-message channel serves as an awaitable mutex around the registry, so a delivery can suspend
 * midway without readers seeing it half done. A shared task count outlives registry entries, which
 * lets shutdown wait for removed listeners too.
 */
#include "skarn-lib/app/inbound/provider_users.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "skarn-lib/common/log.h"

namespace skarn::app::inbound {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kLog = "skarn::app::inbound";

// The result points into `opts`, so it is valid only until that definition is moved or destroyed.
// Null means the kind has no user list, which differs from an empty list.
const std::vector<config::InboundUser>* users_of(const config::InboundOpts& opts) {
  if (auto* ss = std::get_if<config::inbound::Shadowsocks>(&opts.kind)) return &ss->users;
  if (auto* anytls = std::get_if<config::inbound::AnyTls>(&opts.kind)) return &anytls->users;
  if (auto* hy2 = std::get_if<config::inbound::Hysteria2>(&opts.kind)) return &hy2->users;
  return nullptr;
}

std::string_view users_label(const config::InboundOpts& opts) {
  if (std::holds_alternative<config::inbound::AnyTls>(opts.kind)) return "anytls user list";
  if (std::holds_alternative<config::inbound::Hysteria2>(opts.kind)) return "hysteria2 user list";
  return "user list";
}

}  // namespace

asio::awaitable<void> ProviderListeners::run_listener(std::string name, proxy::inbound::InboundHandlerPtr listener,
                                                      runtime::CancellationToken engine,
                                                      runtime::CancellationToken abort,
                                                      std::shared_ptr<runtime::TaskCount> serving,
                                                      std::shared_ptr<std::atomic<bool>> ended) {
  // Counted until the task ends, also when its frame is destroyed with the loop.
  struct Done {
    std::shared_ptr<runtime::TaskCount> serving;
    std::shared_ptr<std::atomic<bool>> ended;
    ~Done() {
      // The release store pairs with the acquire load in endpoints().
      ended->store(true, std::memory_order_release);
      serving->finished();
    }
  } done{serving, ended};
  // Each side's outcome is the listener's own business: it ends the same.
  const std::function<asio::awaitable<void>(proxy::inbound::ListenSide)> side =
      [&listener](proxy::inbound::ListenSide which) -> asio::awaitable<void> {
    if (which == proxy::inbound::ListenSide::Tcp) {
      (void)co_await listener->listen_tcp();
    } else {
      (void)co_await listener->listen_udp();
    }
  };
  // The first operand to finish cancels the others, and the index below follows operand order: 0
  // for the listen sides, 1 for the engine, 2 for the abort.
  auto outcome = co_await (proxy::inbound::run_listen_sides(*listener, side) || engine.cancelled() || abort.cancelled());
  switch (outcome.index()) {
    case 0:
      log::warn(kLog, "Provider inbound {} exited", name);
      break;
    case 1:
      log::info(kLog, "Provider inbound {} closed", name);
      break;
    default:
      break;  // removed by a delivery: stopped without a line
  }
}

ProviderListeners::ProviderListeners(asio::any_io_executor executor, runtime::CancellationToken engine,
                                     InboundBuilder build)
    : executor_(std::move(executor)),
      engine_(std::move(engine)),
      build_(std::move(build)),
      serving_(std::make_shared<runtime::TaskCount>()),
      lock_(executor_, 1) {
  // The buffered message is the lock's single token; without it the first lock() would wait
  // forever.
  lock_.try_send(boost::system::error_code());
}

asio::awaitable<void> ProviderListeners::lock() {
  co_await lock_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void ProviderListeners::unlock() { lock_.try_send(boost::system::error_code()); }

// Example: with a:1000 and b:2000 running, a delivery of a:1000 and b:2001 keeps a, cancels the
// old b and starts a new one.
asio::awaitable<void> ProviderListeners::apply_provider_users(std::string provider,
                                                              std::vector<config::InboundOpts> listeners) {
  co_await lock();
  // The provider has no registry entry from here until the end, a gap the lock hides from the
  // readers.
  std::vector<Running> old = std::move(registry_[provider]);
  registry_.erase(provider);
  std::vector<Running> kept;
  std::vector<config::InboundOpts> to_start;

  for (config::InboundOpts& def : listeners) {
    auto same = std::find_if(old.begin(), old.end(),
                             [&](const Running& r) { return r.definition.common == def.common; });
    if (same == old.end()) {
      to_start.push_back(std::move(def));
      continue;
    }
    Running running = std::move(*same);
    // A matched entry leaves `old`, so it can't match twice and whatever remains there afterwards
    // has vanished from the delivery.
    old.erase(same);
    const auto* users = users_of(def);
    // The list comes from the new definition but the flag from the running listener, so a kind
    // change can't hand users to a listener that takes none. An ended listener yields a null
    // pointer and is skipped.
    if (users && running.users_replaceable) {
      if (auto live = running.listener.lock()) live->set_users(*users);
      log::info(kLog, "inbound provider {}: {} updated in place ({} users)", provider, users_label(def),
                users->size());
    }
    // Options other than the users are not applied to a running listener.
    running.definition = std::move(def);
    kept.push_back(std::move(running));
  }

  for (Running& gone : old) {
    log::info(kLog, "inbound provider {}: removing listener '{}'", provider, gone.definition.common.name);
    gone.abort.cancel();
  }

  if (!to_start.empty()) {
    // Lets work already queued on the executor run after the cancellations before new listeners
    // are built.
    co_await asio::post(executor_, asio::use_awaitable);
    for (config::InboundOpts& def : to_start) {
      log::info(kLog, "inbound provider {}: starting listener '{}'", provider, def.common.name);
      Result<proxy::inbound::InboundHandlerPtr> built = build_(def);
      if (!built.ok()) {
        log::warn(kLog, "{}", built.error().display());
        // A refused definition isn't registered, so the next delivery tries it again.
        continue;
      }
      proxy::inbound::InboundHandlerPtr listener = std::move(built).value();
      runtime::CancellationToken abort;
      Running running{{}, abort, listener, listener->users_replaceable(), std::make_shared<std::atomic<bool>>(false)};
      // Counted before the spawn, so wait_stopped() can't see an idle moment in between.
      serving_->started();
      asio::co_spawn(executor_,
                     run_listener(def.common.name, std::move(listener), engine_, abort, serving_, running.ended),
                     asio::detached);
      // Moved only now because the build and the task's name needed `def` intact.
      running.definition = std::move(def);
      kept.push_back(std::move(running));
    }
  }
  registry_[provider] = std::move(kept);
  unlock();
}

asio::awaitable<std::vector<std::string>> ProviderListeners::listener_names(std::string provider) {
  co_await lock();
  std::vector<std::string> names;
  if (auto it = registry_.find(provider); it != registry_.end()) {
    for (const Running& r : it->second) names.push_back(r.definition.common.name);
  }
  unlock();
  co_return names;
}

asio::awaitable<std::vector<InboundEndpoint>> ProviderListeners::endpoints() {
  co_await lock();
  std::vector<InboundEndpoint> out;
  for (const auto& [provider, listeners] : registry_) {
    for (const Running& r : listeners) {
      out.push_back(InboundEndpoint{r.definition.common.name, std::string(r.definition.type_name()),
                                    r.definition.common.port, !r.ended->load(std::memory_order_acquire)});
    }
  }
  unlock();
  co_return out;
}

// Takes no lock, and also waits for cancelled listeners that have already left the registry.
asio::awaitable<void> ProviderListeners::wait_stopped() const { co_await serving_->idle(); }

}  // namespace skarn::app::inbound
