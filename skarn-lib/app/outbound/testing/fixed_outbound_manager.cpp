/*
 * Builds selectors and an outbound table from fixed handler lists, for use in tests. make_selector
 * wraps the members in a single provider and names the first as the initial choice; the manager's
 * constructor uses it for GLOBAL, over the same handlers that it files by name. Lookups share the
 * mutex, while add and shutdown take it alone.
 */
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"

#include <mutex>

#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::outbound::testing {

std::shared_ptr<proxy::group::Selector> make_selector(std::string name, std::vector<proxy::AnyOutboundHandler> members) {
  std::optional<std::string> first;
  // Taken before members is moved into the provider. An empty list leaves first unset, so the
  // selector starts without a named choice.
  if (!members.empty()) first = members.front()->name();
  // The provider gets a copy of name, as the options below take the string itself.
  std::vector<proxy::ProxyProviderPtr> providers = {std::make_shared<FixedProvider>(name, std::move(members))};
  proxy::group::SelectorOptions options{std::move(name), true, std::nullopt, std::nullopt};
  return std::make_shared<proxy::group::Selector>(std::move(options), std::move(providers), std::move(first));
}

FixedOutboundManager::FixedOutboundManager(std::vector<proxy::AnyOutboundHandler> extra) {
  std::vector<proxy::AnyOutboundHandler> members = {proxy::direct::DirectHandler::create(),
                                                    proxy::reject::RejectHandler::create("REJECT")};
  for (auto& handler : extra) members.push_back(handler);
  for (auto& handler : members) handlers_[handler->name()] = handler;
  handlers_["GLOBAL"] = make_selector("GLOBAL", members);
}

proxy::AnyOutboundHandler FixedOutboundManager::get_outbound(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

asio::awaitable<proxy::AnyOutboundHandler> FixedOutboundManager::get_outbound_locked(std::string name) {
  co_return get_outbound(name);
}

void FixedOutboundManager::add(proxy::AnyOutboundHandler handler) {
  std::unique_lock lock(mutex_);
  handlers_[handler->name()] = std::move(handler);
}

std::vector<proxy::AnyOutboundHandler> FixedOutboundManager::all_outbounds() const {
  std::shared_lock lock(mutex_);
  std::vector<proxy::AnyOutboundHandler> all;
  all.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) all.push_back(handler);
  return all;
}

asio::awaitable<void> FixedOutboundManager::shutdown() {
  // Stopping goes over a snapshot, so no lock is held across co_await; the table is emptied only
  // after the last handler has stopped.
  auto all = all_outbounds();
  for (auto& handler : all) co_await handler->stop_background_tasks();
  std::unique_lock lock(mutex_);
  handlers_.clear();
}

}  // namespace skarn::app::outbound::testing
