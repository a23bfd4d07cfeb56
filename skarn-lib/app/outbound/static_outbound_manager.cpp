/*
 * Keeps a name-to-handler table guarded by a shared mutex, and implements the selector group that
 * the table holds as GLOBAL. A lookup returns a shared handler or null; connecting through a group
 * takes its selected member, connects with it and then adds the group's own name to the chain. The
 * group's mutex guards only the selected index, as its member list is not changed after
 * construction.
 */
#include "skarn-lib/app/outbound/static_outbound_manager.h"

#include <mutex>

#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::outbound {

StaticOutboundManager::StaticOutboundManager(std::vector<proxy::AnyOutboundHandler> extra) {
  std::vector<proxy::AnyOutboundHandler> members = {proxy::direct::DirectHandler::create(),
                                                    proxy::reject::RejectHandler::create("REJECT")};
  for (auto& h : extra) members.push_back(h);
  // Later entries win in the table: an extra named DIRECT takes the built-in's place here, while
  // GLOBAL's list below keeps both.
  for (auto& h : members) handlers_[h->name()] = h;
  handlers_["GLOBAL"] = std::make_shared<SelectorGroup>("GLOBAL", members);
}

proxy::AnyOutboundHandler StaticOutboundManager::get_outbound(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

asio::awaitable<proxy::AnyOutboundHandler> StaticOutboundManager::get_outbound_locked(std::string name) {
  co_return get_outbound(name);
}

void StaticOutboundManager::add(proxy::AnyOutboundHandler handler) {
  std::unique_lock lock(mutex_);
  // The key is read before the move takes effect: both sides are evaluated first, and only the
  // assignment itself empties handler.
  handlers_[handler->name()] = std::move(handler);
}

std::vector<proxy::AnyOutboundHandler> StaticOutboundManager::all_outbounds() const {
  std::shared_lock lock(mutex_);
  std::vector<proxy::AnyOutboundHandler> all;
  all.reserve(handlers_.size());
  for (const auto& [n, h] : handlers_) all.push_back(h);
  return all;
}

asio::awaitable<void> StaticOutboundManager::shutdown() {
  // Works on a copy, so the table's mutex is not held while this coroutine is suspended in
  // stop_background_tasks.
  auto all = all_outbounds();
  for (auto& h : all) co_await h->stop_background_tasks();
  std::unique_lock lock(mutex_);
  handlers_.clear();
}

SelectorGroup::SelectorGroup(std::string name, std::vector<proxy::AnyOutboundHandler> members)
    : name_(std::move(name)), members_(std::move(members)) {}

std::string SelectorGroup::debug_string() const {
  return fmt::format("Selector {{ name: \"{}\" }}", name_);
}

proxy::AnyOutboundHandler SelectorGroup::selected() const {
  std::lock_guard lock(mutex_);
  // select() stores only indexes it has found, so selected_ is in range whenever there is a
  // member; with none, index 0 would be past the end.
  return members_.empty() ? nullptr : members_[selected_];
}

asio::awaitable<bool> SelectorGroup::support_udp() {
  auto s = selected();
  co_return s ? co_await s->support_udp() : false;
}

asio::awaitable<Result<proxy::ChainedStreamPtr>> SelectorGroup::connect_stream(
    const session::Session& session, dns::DnsResolverPtr resolver) {
  auto s = selected();
  if (!s) co_return skarn::io_error(skarn::IoKind::Other, fmt::format("no member in {}", name_));
  auto r = co_await s->connect_stream(session, std::move(resolver));
  // Added after the member has connected, so names run from the inside out: with a selector "pick"
  // inside GLOBAL, "pick" is appended before GLOBAL.
  if (r) (*r)->append_to_chain(name_);
  co_return r;
}

asio::awaitable<Result<proxy::ChainedDatagramPtr>> SelectorGroup::connect_datagram(
    const session::Session& session, dns::DnsResolverPtr resolver) {
  auto s = selected();
  if (!s) co_return skarn::io_error(skarn::IoKind::Other, fmt::format("no member in {}", name_));
  auto r = co_await s->connect_datagram(session, std::move(resolver));
  if (r) (*r)->append_to_chain(name_);
  co_return r;
}

asio::awaitable<proxy::ConnectorType> SelectorGroup::support_connector() {
  co_return proxy::ConnectorType::Tcp;
}

asio::awaitable<std::vector<proxy::AnyOutboundHandler>> SelectorGroup::get_proxies() {
  co_return members_;
}

asio::awaitable<std::vector<std::string>> SelectorGroup::members() {
  std::vector<std::string> names;
  for (auto& m : members_) names.push_back(m->name());
  co_return names;
}

asio::awaitable<proxy::AnyOutboundHandler> SelectorGroup::current() { co_return selected(); }

asio::awaitable<proxy::GroupSnapshot> SelectorGroup::snapshot() {
  proxy::GroupSnapshot snap;
  for (auto& m : members_) snap.members.push_back(m->name());
  if (auto s = selected()) snap.selected = s->name();
  co_return snap;
}

asio::awaitable<Result<void>> SelectorGroup::select(std::string name) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // The first member of that name wins. When none matches, selected_ is left as it was and the
    // caller gets an error.
    if (members_[i]->name() == name) {
      selected_ = i;
      co_return Result<void>();
    }
  }
  co_return SkarnError::operation(fmt::format("proxy {} not found in group {}", name, name_));
}

}  // namespace skarn::app::outbound
