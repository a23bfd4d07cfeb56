/*
 * Declares a table of outbound handlers looked up by name, and a group that forwards connections
 * to one chosen member. The table is filled in its constructor, with the group as its GLOBAL
 * entry, and can grow through add(); both share the handlers by pointer. Each class has its own
 * mutex, so choosing a member does not block lookups in the table.
 */
#pragma once

#include <map>
#include <shared_mutex>
#include <vector>

#include "skarn-lib/app/outbound/outbound_manager.h"

namespace skarn::app::outbound {

// A fixed table of handlers: DIRECT, REJECT, the ones given, and "GLOBAL",
// a selector over all of them (DIRECT first, selected at the start).
class StaticOutboundManager final : public OutboundManager {
 public:
  explicit StaticOutboundManager(std::vector<proxy::AnyOutboundHandler> extra = {});
  static std::shared_ptr<StaticOutboundManager> create(std::vector<proxy::AnyOutboundHandler> extra = {}) {
    return std::make_shared<StaticOutboundManager>(std::move(extra));
  }

  proxy::AnyOutboundHandler get_outbound(const std::string& name) const override;
  // No lock is left held for the caller, in spite of the name: it awaits nothing and gives the
  // result of get_outbound.
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound_locked(std::string name) override;
  std::vector<proxy::AnyOutboundHandler> all_outbounds() const override;
  asio::awaitable<void> shutdown() override;

  // Registers (or replaces) a handler under its name.
  void add(proxy::AnyOutboundHandler handler);

 private:
  mutable std::shared_mutex mutex_;
  // Sorted by name, so all_outbounds() lists the handlers in name order and not in the order of
  // registration.
  std::map<std::string, proxy::AnyOutboundHandler> handlers_;
};

// A hand-selected group: connects through its selected member.
class SelectorGroup final : public proxy::GroupOutboundHandler {
 public:
  SelectorGroup(std::string name, std::vector<proxy::AnyOutboundHandler> members);

  std::string debug_string() const override;
  std::string name() const override { return name_; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Selector; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                                  dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<proxy::ConnectorType> support_connector() override;

  asio::awaitable<std::vector<proxy::AnyOutboundHandler>> get_proxies() override;
  asio::awaitable<std::vector<std::string>> members() override;
  asio::awaitable<proxy::AnyOutboundHandler> current() override;
  asio::awaitable<proxy::GroupSnapshot> snapshot() override;
  asio::awaitable<Result<void>> select(std::string name) override;

 private:
  // Null for a group without members; callers check before they use it.
  proxy::AnyOutboundHandler selected() const;

  std::string name_;
  std::vector<proxy::AnyOutboundHandler> members_;
  mutable std::mutex mutex_;
  // Index into members_, starting at the first; read and written under mutex_.
  std::size_t selected_ = 0;
};

}  // namespace skarn::app::outbound
