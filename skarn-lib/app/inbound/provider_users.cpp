#include "skarn-lib/app/inbound/provider_users.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "skarn-lib/common/log.h"

namespace skarn::app::inbound {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kLog = "skarn::app::inbound";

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

InboundUserList::InboundUserList(std::vector<config::InboundUser> users)
    : users_(std::make_shared<const std::vector<config::InboundUser>>(std::move(users))) {}

std::shared_ptr<const std::vector<config::InboundUser>> InboundUserList::snapshot() const {
  std::shared_lock lock(mutex_);
  return users_;
}

uint64_t InboundUserList::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

void InboundUserList::replace(std::vector<config::InboundUser> users) {
  auto fresh = std::make_shared<const std::vector<config::InboundUser>>(std::move(users));
  {
    std::unique_lock lock(mutex_);
    users_ = fresh;
    ++version_;
  }
  if (hook_) hook_(*fresh);
}

asio::awaitable<void> run_provider_listener(std::string name, std::function<asio::awaitable<void>()> serve,
                                            runtime::CancellationToken engine, runtime::CancellationToken abort) {
  auto ended = co_await (serve() || engine.cancelled() || abort.cancelled());
  switch (ended.index()) {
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
                                     BuildListener build)
    : executor_(std::move(executor)), engine_(std::move(engine)), build_(std::move(build)), lock_(executor_, 1) {
  lock_.try_send(boost::system::error_code());
}

asio::awaitable<void> ProviderListeners::lock() {
  co_await lock_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void ProviderListeners::unlock() { lock_.try_send(boost::system::error_code()); }

asio::awaitable<void> ProviderListeners::apply_provider_users(std::string provider,
                                                              std::vector<config::InboundOpts> listeners) {
  co_await lock();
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
    old.erase(same);
    const auto* users = users_of(def);
    if (users && running.users) {
      running.users->replace(*users);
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
    co_await asio::post(executor_, asio::use_awaitable);
    for (config::InboundOpts& def : to_start) {
      log::info(kLog, "inbound provider {}: starting listener '{}'", provider, def.common.name);
      Result<BuiltListener> built = build_(def);
      if (!built.ok()) continue;  // the builder reported it
      runtime::CancellationToken abort;
      asio::co_spawn(executor_, run_provider_listener(def.common.name, built->serve, engine_, abort), asio::detached);
      kept.push_back(Running{std::move(def), abort, built->users});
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

}  // namespace skarn::app::inbound
